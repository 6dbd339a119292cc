/*
 * Supplies a short piece as a sorted list of notes, and two synthesized instrument samples as
 * 16-bit stereo WAV images in memory. Both synthesizers compute float samples, pass them through
 * encodeWav16 and return the bytes with the MIDI key the sample was tuned to. The piece is
 * composed on first use and kept for the life of the program. Nothing depends on the clock or on
 * random state. Writing a WAV image to disk is a separate step that leaves the temporary file to
 * the caller.
 */
#include "BuiltinMusic.h"

#include "platform/WritableFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvanel_demo
{
namespace
{

constexpr double twoPi = 6.283185307179586476925286766559;

// Equal temperament around note 69 at 440 Hz: note 60 gives about 261.63 Hz and note 36 about
// 65.41 Hz.
double midiFrequency(int note)
{
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// Chord of one stretch of the piece: its triad from the bottom, and the bass
// root.
struct ChordSpan
{
    double startBeat;
    double lengthBeats;
    int triad[3];
    int bassRoot;
};

// Appends melody, chords and bass one after another and sorts at the end, so the order of the
// blocks matters only for notes that start together. Melody rows are note, start beat and length
// in beats.
std::vector<PieceNote> composePiece()
{
    std::vector<PieceNote> notes;

    // Melody: eight bars in C major over C, G, Am, F, C, G, F-G, C.
    static const double melody[][3] = {
        {76, 0, 1},    {79, 1, 1},      {84, 2, 1.5},    {83, 3.5, 0.5},              // C
        {79, 4, 1},    {74, 5, 1},      {71, 6, 1},      {74, 7, 1},                  // G
        {72, 8, 1.5},  {76, 9.5, 0.5},  {81, 10, 1},     {79, 11, 1},                 // Am
        {77, 12, 1},   {76, 13, 1},     {74, 14, 2},                                  // F
        {76, 16, 0.5}, {77, 16.5, 0.5}, {79, 17, 1},     {84, 18, 1},    {79, 19, 1}, // C
        {81, 20, 1},   {79, 21, 0.5},   {77, 21.5, 0.5}, {76, 22, 1},    {74, 23, 1}, // G
        {72, 24, 1},   {76, 25, 1},     {74, 26, 1},     {71, 27, 1},                 // F G
        {72, 28, 4},                                                                  // C
    };
    for (const auto& m : melody)
        notes.push_back({Part::melody, int(m[0]), 0.8f, m[1], m[2]});

    // The spans join without gaps from beat 0 to 28; the last bar is added separately below.
    static const ChordSpan chords[] = {
        {0, 4, {60, 64, 67}, 36},  {4, 4, {55, 59, 62}, 43},  {8, 4, {57, 60, 64}, 45},
        {12, 4, {53, 57, 60}, 41}, {16, 4, {60, 64, 67}, 36}, {20, 4, {55, 59, 62}, 43},
        {24, 2, {53, 57, 60}, 41}, {26, 2, {55, 59, 62}, 43},
    };
    // Chords as eighth-note arpeggios; bass on the root with an octave jump.
    static const int arpeggio[8] = {0, 1, 2, 1, 0, 1, 2, 1};
    for (const ChordSpan& c : chords)
    {
        // A four-beat span gives eight eighths, so {60, 64, 67} plays 60 64 67 64 twice; a
        // two-beat span plays the figure once.
        const int eighths = int(c.lengthBeats * 2);
        for (int i = 0; i < eighths; ++i)
            notes.push_back({Part::chords, c.triad[arpeggio[i % 8]], i % 2 == 0 ? 0.42f : 0.32f,
                             c.startBeat + i * 0.5, 0.5});
        // This pattern fills exactly four beats (1 + 0.5 + 0.5 + 1 + 1). A two-beat span needs the
        // shorter one, or its bass would run into the next chord.
        if (c.lengthBeats >= 4)
        {
            notes.push_back({Part::bass, c.bassRoot, 0.75f, c.startBeat, 1});
            notes.push_back({Part::bass, c.bassRoot, 0.55f, c.startBeat + 1, 0.5});
            notes.push_back({Part::bass, c.bassRoot + 12, 0.6f, c.startBeat + 1.5, 0.5});
            notes.push_back({Part::bass, c.bassRoot, 0.7f, c.startBeat + 2, 1});
            notes.push_back({Part::bass, c.bassRoot + 7, 0.6f, c.startBeat + 3, 1});
        }
        else
        {
            notes.push_back({Part::bass, c.bassRoot, 0.75f, c.startBeat, 1});
            notes.push_back({Part::bass, c.bassRoot + 12, 0.6f, c.startBeat + 1, 1});
        }
    }

    // Final bar: a held C major chord over the low C.
    for (int n : {60, 64, 67})
        notes.push_back({Part::chords, n, 0.4f, 28, 4});
    notes.push_back({Part::bass, 36, 0.8f, 28, 4});

    // Stable, so notes on the same beat stay in the order melody, chords, bass.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const PieceNote& a, const PieceNote& b) { return a.startBeat < b.startBeat; });
    return notes;
}

void putLe16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
}

// Low half first: 0x00010002 becomes the bytes 02 00 01 00.
void putLe32(std::vector<uint8_t>& out, uint32_t v)
{
    putLe16(out, v & 0xFFFF);
    putLe16(out, v >> 16);
}

void putTag(std::vector<uint8_t>& out, const char* tag)
{
    // Byte by byte: GCC 12 at -O3 reports a false overflow for a range insert
    // into a vector that has only been reserved.
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(tag[i]));
}

} // namespace

const std::vector<PieceNote>& builtinPiece()
{
    static const std::vector<PieceNote> piece = composePiece();
    return piece;
}

// Must agree with composePiece, whose last notes start at beat 28 and last 4.
double builtinPieceBeats()
{
    return 32.0;
}

// Interleaves left and right as four bytes a frame behind a 44-byte header. When the channels
// differ in length, the tail of the longer one is dropped.
std::vector<uint8_t> encodeWav16(const std::vector<float>& left, const std::vector<float>& right,
                                 int sampleRate)
{
    const std::size_t frames = std::min(left.size(), right.size());
    const uint32_t dataBytes = uint32_t(frames * 4);
    std::vector<uint8_t> out;
    out.reserve(44 + dataBytes);
    putTag(out, "RIFF");
    // The RIFF size leaves out its own tag and size field, hence 44 - 8 = 36 bytes of header plus
    // the data.
    putLe32(out, 36 + dataBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    putLe32(out, 16);
    putLe16(out, 1); // PCM
    putLe16(out, 2);
    putLe32(out, uint32_t(sampleRate));
    putLe32(out, uint32_t(sampleRate) * 4);
    putLe16(out, 4);
    putLe16(out, 16);
    putTag(out, "data");
    putLe32(out, dataBytes);
    auto sample16 = [](float v)
    {
        // Clipping comes before the conversion, since a value beyond full scale would not fit in
        // 16 bits. Full scale maps to 32767 and -32767.
        const float clipped = std::max(-1.0f, std::min(1.0f, v));
        return uint32_t(uint16_t(int16_t(std::lround(clipped * 32767.0f))));
    };
    for (std::size_t i = 0; i < frames; ++i)
    {
        putLe16(out, sample16(left[i]));
        putLe16(out, sample16(right[i]));
    }
    return out;
}

// Phase modulation with the modulator at the carrier's own frequency. Both sides share the
// modulator, envelope and tine, and differ only in carrier pitch.
SynthSample synthesizeElectricPiano(int sampleRate)
{
    const int rootKey = 60;
    const double f = midiFrequency(rootKey);
    const double seconds = 3.0;
    const std::size_t frames = std::size_t(seconds * sampleRate);
    std::vector<float> left(frames), right(frames);
    const double fadeStart = seconds - 0.08;
    for (std::size_t i = 0; i < frames; ++i)
    {
        const double t = double(i) / sampleRate;
        // Bright at the strike, mellow as it rings: the FM index decays.
        const double index = 1.6 * std::exp(-t / 0.25) + 0.25;
        // A 4 ms ramp from zero, 192 samples at 48000 Hz, avoids a click at the start.
        const double attack = std::min(1.0, t / 0.004);
        double env = attack * std::exp(-t / 1.1);
        // After three seconds the decay alone still leaves about 6.5 % of the level, so the last
        // 80 ms are faded linearly to avoid a click at the end.
        if (t > fadeStart)
            env *= std::max(0.0, (seconds - t) / (seconds - fadeStart));
        const double mod = std::sin(twoPi * f * t);
        // A faint tine an octave and a fifth above, which dies quickly.
        const double tine = 0.12 * std::exp(-t / 0.08) * std::sin(twoPi * 3.0 * f * t);
        const double l = std::sin(twoPi * f * t + index * mod) + tine;
        // The right side is detuned by two cents for a little width.
        const double r = std::sin(twoPi * f * 1.001156 * t + index * mod) + tine;
        // Carrier plus tine stays within 1.12, so 0.45 keeps the peak near 0.5 and the encoder
        // never clips it.
        left[i] = float(0.45 * env * l);
        right[i] = float(0.45 * env * r);
    }
    return {encodeWav16(left, right, sampleRate), rootKey};
}

SynthSample synthesizePluckedBass(int sampleRate)
{
    const int rootKey = 36;
    const double f = midiFrequency(rootKey);
    const double seconds = 2.5;
    const std::size_t frames = std::size_t(seconds * sampleRate);
    // The delay line holds one cycle, rounded to whole samples: 48000 / 65.41 gives 734. The
    // minimum of 2 keeps the current and next positions distinct.
    const std::size_t period = std::max<std::size_t>(2, std::size_t(std::lround(sampleRate / f)));

    // Karplus-Strong: a burst of noise circulating through an averaging
    // delay line, which sounds like a plucked string.
    std::vector<double> line(period);
    // A fixed seed makes the pluck the same on each run.
    uint32_t seed = 0x2545F491u;
    for (double& v : line)
    {
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits of the seed are scaled to the range from -1 up to, but not including,
        // 1.
        v = double(seed >> 8) / double(1u << 24) * 2.0 - 1.0;
    }
    // Soften the excitation so the pluck is round rather than buzzy.
    for (int pass = 0; pass < 3; ++pass)
        for (std::size_t i = 1; i < period; ++i)
            line[i] = 0.5 * (line[i] + line[i - 1]);

    std::vector<float> mono(frames);
    std::size_t pos = 0;
    double peak = 0;
    for (std::size_t i = 0; i < frames; ++i)
    {
        const std::size_t next = (pos + 1) % period;
        const double out = line[pos];
        // Each pass averages neighbouring samples, which damps high harmonics faster than low
        // ones, and 0.996 adds a small loss so that the whole tone dies away. The old value must
        // be read out before this overwrites it.
        line[pos] = 0.996 * 0.5 * (line[pos] + line[next]);
        pos = next;
        mono[i] = float(out);
        peak = std::max(peak, std::fabs(out));
    }
    // The peak is known only after the whole string has been rendered, so scaling to 0.6 takes a
    // second pass. A silent line gets a scale of zero instead of a division by zero.
    const double scale = peak > 0 ? 0.6 / peak : 0.0;
    const std::size_t fade = std::size_t(0.08 * sampleRate);
    for (std::size_t i = 0; i < frames; ++i)
    {
        double v = mono[i] * scale;
        if (i + fade > frames)
            v *= double(frames - i) / double(fade);
        mono[i] = float(v);
    }
    return {encodeWav16(mono, mono, sampleRate), rootKey};
}

// Sets path only on success, and the caller then has to remove the file. On failure error holds
// the reason and a partly written file is deleted.
bool writeTemporaryWav(const std::vector<uint8_t>& bytes, std::string& path, std::string& error)
{
    const std::string prefix = platform::temporaryFolder() + "/orvanel-demo-";
    std::string name;
    std::FILE* file = platform::createUniqueFile(prefix, name, ".wav");
    if (file == nullptr)
    {
        error = "Cannot create a temporary file " + prefix + "XXXXXX.wav: " + std::strerror(errno) + ".";
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Saved at once because fclose may change errno. The file is closed even after a short write,
    // and the message then gives the write's reason, not the close's.
    const int reason = errno;
    if (std::fclose(file) != 0 || !written)
    {
        error =
            "Cannot write the temporary file " + name + ": " + std::strerror(written ? errno : reason) + ".";
        platform::removeFile(name.c_str());
        return false;
    }
    path = name;
    return true;
}

} // namespace orvanel_demo

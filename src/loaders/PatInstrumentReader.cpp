/*
 * Turns a GF1 patch held in memory into an instrument description. The parse walks the chain of
 * waveform headers and records where the data of each one lies; each waveform then becomes a
 * converted sample with a region template, each of the 128 keys is given one waveform, and runs of
 * keys with the same choice become the final regions. The conversion relies on the data ranges the
 * parse accepted. The result is built in a local and moved out at the end, so a failed read leaves
 * the caller's description as it was.
 */
#include "loaders/PatInstrumentReader.h"

#include "loaders/FileBytes.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{
constexpr uint64_t fileHeaderSize = 129;
constexpr uint64_t instrumentHeaderSize = 63;
constexpr uint64_t layerHeaderSize = 47;
constexpr uint64_t waveHeaderSize = 96;
constexpr uint64_t firstWaveOffset = fileHeaderSize + instrumentHeaderSize + layerHeaderSize; // 239
constexpr uint64_t waveformCountOffset = 85;
// Byte 6 of the layer header: 129 + 63 + 6.
constexpr uint64_t layerWaveCountOffset = 198;

// The GF1 data as floats: 16-bit points are little-endian; unsigned data
// is centred on half scale.
// The wave as 16-bit points (8-bit ones times 256: exactly their level);
// null when memory is short.
SampleBufferPtr convertWave(ByteView bytes, const PatWaveInfo& wave, int32_t rate)
{
    const bool isUnsigned = (wave.modes & patModeUnsigned) != 0;
    const bool wide = (wave.modes & patMode16Bit) != 0;
    // An odd last byte of 16-bit data is left out: 7 bytes give 3 points. The parse has made sure
    // that there is at least one point.
    const int64_t count = static_cast<int64_t>(wide ? wave.dataBytes / 2 : wave.dataBytes);
    std::string ignored;
    SampleBufferPtr buffer = OrvanelSampleBuffer::makeInMemory(SampleFormat::Int16, 1, count, rate, ignored);
    if (!buffer)
        return nullptr;
    int16_t* out = reinterpret_cast<int16_t*>(buffer->writableFrameData());
    for (int64_t i = 0; i < count; ++i)
    {
        int32_t s;
        if (wide)
        {
            const uint16_t v = bytes.u16(wave.dataOffset + 2 * static_cast<uint64_t>(i));
            // Unsigned 0, 32768 and 65535 become -32768, 0 and 32767; signed data keeps its bit
            // pattern.
            s = isUnsigned ? static_cast<int32_t>(v) - 32768 : static_cast<int16_t>(v);
        }
        else
        {
            const uint8_t v = bytes.u8(wave.dataOffset + static_cast<uint64_t>(i));
            // The extremes still fit 16 bits: -128 becomes -32768 and 127 becomes 32512.
            s = (isUnsigned ? static_cast<int32_t>(v) - 128 : static_cast<int8_t>(v)) * 256;
        }
        out[i] = static_cast<int16_t>(s);
    }
    return buffer;
}

double hertz(uint32_t thousandths) noexcept
{
    return static_cast<double>(thousandths) / 1000.0;
}

// Key 69 gives 440000 and key 81 gives 880000, the unit of the header's frequency fields, so the
// two can be compared directly.
double keyFrequencyMilliHertz(int key) noexcept
{
    return 440000.0 * std::pow(2.0, (key - 69) / 12.0);
}

// The root frequency as a fractional key; values up to 20000 are taken as
// hertz (some patches store them so), as the single-sample reader does.
double exactRootKey(uint32_t rootFrequency) noexcept
{
    // Both 440000 and 440 come out as key 69. A value of 8 or less, zero included, gives key 60,
    // which also keeps zero away from the logarithm. The result is fractional and not limited to
    // 0..127; the caller does that for the integer key.
    double hz = static_cast<double>(rootFrequency);
    if (hz > 20000.0)
        hz /= 1000.0;
    if (hz <= 8.0)
        return 60.0;
    return 12.0 * std::log2(hz / 440.0) + 69.0;
}

// The six-point envelope in the model's stages: attack to point 0, decay
// through points 1 and 2 to the sustain level, release through points 3 to
// 5. Without the sustain flag the level does not hold at point 2: the
// decay runs on to point 5 while the key is down.
InstrumentEnvelope envelopeOf(const PatWaveInfo& wave)
{
    InstrumentEnvelope e;
    e.timing = EnvelopeTiming::StageLength;
    e.releaseRangeDb = 40.0;
    if ((wave.modes & patModeEnvelope) == 0)
    {
        e.release = 0.03; // no envelope: the sample as it is, with a click-free end
        return e;
    }
    const uint8_t* rate = wave.envelopeRates;
    const uint8_t* level = wave.envelopeOffsets;
    // A first level of 0 would make the sustain division below divide by zero, so full scale
    // stands in for it.
    const double peak = level[0] > 0 ? level[0] : 255.0;
    double stage[6];
    int from = 0;
    for (int i = 0; i < 6; ++i)
    {
        // Each stage runs from the level the one before it reached, the first from 0, so the order
        // of the loop matters.
        stage[i] = patEnvelopeSeconds(rate[i], from, level[i]);
        from = level[i];
    }
    e.attack = stage[0];
    const bool sustains = (wave.modes & patModeSustain) != 0;
    e.decay = stage[1] + stage[2] + (sustains ? 0.0 : stage[3] + stage[4] + stage[5]);
    // Sustain is relative to the level at point 0: levels of 240 there and 120 at point 2 give
    // 0.5. Later points may lie above point 0, hence the cap at 1.
    e.sustain = std::min(1.0, (sustains ? level[2] : level[5]) / peak);
    e.release = stage[3] + stage[4] + stage[5];
    if (e.release < 0.001)
        e.release = 0.001;
    return e;
}

// Loop points in frames from byte offsets and sixteenths, clamped to the
// frames present.
void setLoop(const PatWaveInfo& wave, int64_t frames, InstrumentRegion& r)
{
    if ((wave.modes & patModeLooping) == 0)
        return;
    const double bytesPerFrame = (wave.modes & patMode16Bit) ? 2.0 : 1.0;
    double start = (wave.loopStartBytes + (wave.fractions & 0x0F) / 16.0) / bytesPerFrame;
    double end = (wave.loopEndBytes + (wave.fractions >> 4) / 16.0) / bytesPerFrame;
    const double limit = static_cast<double>(frames);
    // Clamping both ends lets the next test drop a loop that lies wholly past the data: with 1000
    // frames, a loop from 1200 to 1500 becomes 1000 to 1000 and the region stays without one.
    start = std::min(std::max(start, 0.0), limit);
    end = std::min(std::max(end, 0.0), limit);
    if (!(start < end))
        return;
    r.loopMode = InstrumentLoopMode::Continuous;
    r.loopStart = start;
    r.loopEnd = end;
    r.loopBidirectional = (wave.modes & patModeBidirectional) != 0;
}

std::string withoutExtension(const std::string& name)
{
    // Only the last extension goes, so "a.b.pat" gives "a.b"; a name whose only dot comes first is
    // kept whole, as cutting it would leave nothing.
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string fileName(const std::string& path)
{
    // Either kind of slash separates, whatever the platform; a path that ends in one gives an
    // empty name.
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(last + 1);
}
} // namespace

bool parsePatWaves(ByteView bytes, std::vector<PatWaveInfo>& waves, std::string& error)
{
    waves.clear();
    // 295 bytes reach through the mode byte of the first waveform header (239 + 55 = 294), which
    // also covers the two count fields read below. A file of 295 to 334 bytes passes here and
    // fails as an incomplete header in the loop, since a whole header needs 335.
    if (bytes.size < 295 || !bytes.matches(0, "GF1PATCH", 8))
    {
        error = "PAT is not a Gravis UltraSound GF1 patch.";
        return false;
    }
    const uint16_t declared = bytes.u16(waveformCountOffset);
    if (declared == 0)
    {
        error = "PAT has no waveform records.";
        return false;
    }
    // The first layer's own count; old patches leave it 0.
    const uint8_t inLayer = bytes.u8(layerWaveCountOffset);
    // The layer's count wins even when it is larger than the declared one; the bounds tests in the
    // loop end the walk when the bytes run out.
    const unsigned count = inLayer != 0 ? inLayer : declared;
    uint64_t at = firstWaveOffset;
    for (unsigned i = 0; i < count; ++i)
    {
        if (!bytes.contains(at, waveHeaderSize))
        {
            if (i == 0)
            {
                error = "PAT waveform header is incomplete.";
                return false;
            }
            break;
        }
        PatWaveInfo w;
        w.fractions = bytes.u8(at + 7);
        w.dataBytes = bytes.u32(at + 8);
        w.loopStartBytes = bytes.u32(at + 12);
        w.loopEndBytes = bytes.u32(at + 16);
        w.sampleRate = bytes.u16(at + 20);
        w.lowFrequency = bytes.u32(at + 22);
        w.highFrequency = bytes.u32(at + 26);
        w.rootFrequency = bytes.u32(at + 30);
        w.balance = bytes.u8(at + 36);
        for (int k = 0; k < 6; ++k)
        {
            w.envelopeRates[k] = bytes.u8(at + 37 + k);
            w.envelopeOffsets[k] = bytes.u8(at + 43 + k);
        }
        w.tremoloDepth = bytes.u8(at + 51);
        w.vibratoDepth = bytes.u8(at + 54);
        w.modes = bytes.u8(at + 55);
        w.scaleFrequency = bytes.u16(at + 56);
        w.scaleFactor = bytes.u16(at + 58);
        w.dataOffset = at + waveHeaderSize;
        const uint64_t frameBytes = (w.modes & patMode16Bit) ? 2 : 1;
        // Keeps the rule convertWave depends on: a waveform in the list has at least one whole
        // frame, and its data lies inside bytes. A 16-bit waveform of 1 byte fails here.
        if (w.dataBytes < frameBytes || !bytes.contains(w.dataOffset, w.dataBytes))
        {
            if (i == 0)
            {
                error = "PAT waveform sample data is incomplete.";
                return false;
            }
            break; // the waveforms before it are whole
        }
        waves.push_back(w);
        // The next header follows the data directly: a first waveform of 1000 bytes has its data
        // at 335 and the next header at 1335.
        at = w.dataOffset + w.dataBytes;
    }
    // Reached with at least one waveform in the list, since a failure at the first one has already
    // returned false.
    return true;
}

double patEnvelopeSeconds(uint8_t rate, int fromLevel, int toLevel) noexcept
{
    const int increment = rate & 0x3F;
    // The increment alone decides, so 0x40 is as instant as 0; this also keeps the division below
    // from a zero speed.
    if (increment == 0 || fromLevel == toLevel)
        return 0.0;
    // Each step up in the top two bits is 8 times slower: the shift is 9 for range 0 and 0 for
    // range 3. Rate 0x3F gives 63 * 512 = 32256, about 1.5 ms from 0 to 255, while 0xC1 gives 1,
    // about 47 s.
    const double perTick = static_cast<double>(increment << (3 * (3 - (rate >> 6))));
    // TiMidity adds perTick << 9 to a level scaled by 2^22 at every sample
    // of 44.1 kHz.
    const double levelsPerSecond = perTick * 44100.0 / 8192.0;
    return std::abs(toLevel - fromLevel) / levelsPerSecond;
}

bool readPatInstrumentBytes(ByteView bytes, const std::string& file, InstrumentDescription& out,
                            std::string& error)
{
    std::vector<PatWaveInfo> waves;
    if (!parsePatWaves(bytes, waves, error))
    {
        error = file + ": " + error;
        return false;
    }
    const std::string name = withoutExtension(file);
    InstrumentDescription result;
    result.name = name;
    std::vector<InstrumentRegion> perWave;
    bool vibrato = false, tremolo = false;
    for (size_t i = 0; i < waves.size(); ++i)
    {
        const PatWaveInfo& w = waves[i];
        auto sample = std::make_shared<InstrumentSample>();
        sample->name = name + " #" + std::to_string(i + 1);
        sample->sampleRate = w.sampleRate == 0 ? 44100.0 : w.sampleRate;
        sample->data = convertWave(bytes, w, static_cast<int32_t>(sample->sampleRate));
        // Lack of memory leaves by exception, not by false and a message, so callers must expect
        // both; out is still untouched then.
        if (!sample->data)
            throw std::bad_alloc();

        InstrumentRegion r;
        const double exact = exactRootKey(w.rootFrequency);
        r.rootKey = static_cast<int>(std::lround(std::min(127.0, std::max(0.0, exact))));
        // A factor of 1024 gives 100 cents per key and 512 gives 50; larger factors stop at 200.
        r.keytrackCents = std::min<double>(w.scaleFactor, 2048.0) / 1024.0 * 100.0;
        const double pivot = std::min<double>(w.scaleFrequency, 127.0);
        // Keys sound (key - pivot) * keytrack cents from the pivot's pitch,
        // and the pivot (pivot - exact) semitones above the recording.
        r.tuneCents = (r.rootKey - pivot) * r.keytrackCents + 100.0 * (pivot - exact);
        r.reverse = (w.modes & patModeReverse) != 0;
        setLoop(w, sample->frameCount(), r);
        r.volumeEnvelope = envelopeOf(w);
        const double balance = std::min<double>(w.balance, 15.0);
        // Balance 0 gives -0.9375, 7 gives -0.0625, 8 gives 0.0625 and 15 gives 0.9375.
        r.pan = std::max(-1.0, std::min(1.0, (balance * 8.0 + 4.0 - 64.0) / 64.0));
        r.loVelocity = 0;
        vibrato = vibrato || w.vibratoDepth != 0;
        tremolo = tremolo || w.tremoloDepth != 0;
        r.sample = std::move(sample);
        perWave.push_back(std::move(r));
    }
    // Each key plays the first waveform whose range holds its frequency,
    // else the one with the nearest root frequency; runs of keys playing
    // one waveform become one region.
    std::vector<int> waveOfKey(128);
    for (int key = 0; key < 128; ++key)
    {
        const double f = keyFrequencyMilliHertz(key);
        int chosen = -1;
        // Both ends of a range belong to it, and where ranges overlap the earlier waveform in the
        // file wins.
        for (size_t i = 0; i < waves.size() && chosen < 0; ++i)
            if (waves[i].lowFrequency <= f && f <= waves[i].highFrequency)
                chosen = static_cast<int>(i);
        if (chosen < 0)
        {
            double best = 0.0;
            for (size_t i = 0; i < waves.size(); ++i)
            {
                // Distance is in octaves, so it is judged by pitch and not by hertz. The floor
                // keeps a root frequency of 0 away from the logarithm.
                const double distance = std::abs(std::log2(f / 1000.0) -
                                                 std::log2(std::max(hertz(waves[i].rootFrequency), 1e-3)));
                // The first waveform is taken whatever its distance, so each key ends with a valid
                // index; on a tie the earlier one stays.
                if (chosen < 0 || distance < best)
                {
                    chosen = static_cast<int>(i);
                    best = distance;
                }
            }
        }
        waveOfKey[static_cast<size_t>(key)] = chosen;
    }
    for (int key = 0; key < 128;)
    {
        int last = key;
        while (last + 1 < 128 &&
               waveOfKey[static_cast<size_t>(last + 1)] == waveOfKey[static_cast<size_t>(key)])
            ++last;
        // Copied, not moved: a waveform can win several separate runs of keys, and each run needs
        // the template intact.
        InstrumentRegion r = perWave[static_cast<size_t>(waveOfKey[static_cast<size_t>(key)])];
        r.loKey = key;
        r.hiKey = last;
        result.regions.push_back(std::move(r));
        key = last + 1;
    }
    // Named once per instrument if any parsed waveform has a depth other than 0, even one that no
    // key chose.
    if (tremolo)
        result.unsupportedOpcodes.push_back("tremolo");
    if (vibrato)
        result.unsupportedOpcodes.push_back("vibrato");
    out = std::move(result);
    return true;
}

bool readPatInstrument(const char* path, InstrumentDescription& out, std::string& error)
{
    const std::string file = fileName(path != nullptr ? path : "");
    std::vector<uint8_t> bytes;
    // The null test must come first, as the next one reads the path's first character.
    if (path == nullptr || path[0] == '\0' || !readWholeFile(path, bytes))
    {
        error = file + ": Instrument file could not be opened.";
        return false;
    }
    // The view refers to the local vector, which outlives the call; the samples are converted into
    // buffers of their own.
    return readPatInstrumentBytes(ByteView(bytes), file, out, error);
}

// The whole-instrument GF1 patch reader on patches assembled here: waves
// over frequency ranges, tuning, loops, data formats, envelope, balance,
// and patches that lie about their sizes.
#include "loaders/PatInstrumentReader.h"
#include "LoaderFixtures.h"
#include "SampleBuffers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace fixtures;

namespace
{
// A test describes each wave with this struct, waveHeader and patch turn the descriptions into the
// bytes of a GF1 file, and read passes those bytes to the reader and returns the instrument for
// checking. The defaults give an unlooped wave without an envelope that covers the whole keyboard,
// so a test sets just the fields it is about. Lengths and loop points can be made to disagree with
// the data on purpose.
struct Wave
{
    Bytes data;
    uint8_t modes = 0x01; // 16-bit signed
    // The range is in Hz and waveHeader multiplies it by 1000, while the root is already in
    // thousandths: 261626 is middle C.
    uint32_t lowHz = 0, highHz = 20000, rootMilliHz = 261626;
    // A loop from frame 2 to frame 8 of 16-bit data is written as 4 and 16.
    uint32_t loopStart = 0, loopEnd = 0; // bytes
    // The low four bits add sixteenths to the loop start and the high four bits to the loop end.
    uint8_t fractions = 0;
    uint16_t rate = 22050;
    uint8_t balance = 7;
    // 63 is the largest increment in the fastest range, so these stages are as short as the format
    // allows.
    uint8_t rates[6] = {63, 63, 63, 63, 63, 63};
    uint8_t offsets[6] = {255, 255, 255, 0, 0, 0};
    // A factor of 1024 means 100 cents a key, with key 60 as the pivot.
    uint16_t scaleFrequency = 60, scaleFactor = 1024;
    // Negative means the true size of data; another value is written as it stands, so that a
    // header can lie.
    int64_t declaredLength = -1;
};

// Fields go in byte by byte, low byte first, so the result does not depend on the machine's byte
// order. Bytes that no field sets stay zero.
Bytes waveHeader(const Wave& w)
{
    Bytes h(96, 0);
    auto at32 = [&h](size_t o, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            h[o + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto at16 = [&h](size_t o, uint16_t v)
    {
        h[o] = static_cast<uint8_t>(v);
        h[o + 1] = static_cast<uint8_t>(v >> 8);
    };
    std::memcpy(h.data(), "wave", 4);
    h[7] = w.fractions;
    at32(8, w.declaredLength < 0 ? static_cast<uint32_t>(w.data.size())
                                 : static_cast<uint32_t>(w.declaredLength));
    at32(12, w.loopStart);
    at32(16, w.loopEnd);
    at16(20, w.rate);
    at32(22, w.lowHz * 1000);
    at32(26, w.highHz * 1000);
    at32(30, w.rootMilliHz);
    h[36] = w.balance;
    for (int i = 0; i < 6; ++i)
    {
        h[37 + i] = w.rates[i];
        h[43 + i] = w.offsets[i];
    }
    h[55] = w.modes;
    at16(56, w.scaleFrequency);
    at16(58, w.scaleFactor);
    return h;
}

// A patch of one instrument and one layer holding waves.
Bytes patch(const std::vector<Wave>& waves)
{
    // The 239 bytes are the file header of 129, the instrument header of 63 and the layer header
    // of 47. The first wave header therefore starts at 239 and its data at 335.
    Bytes b(239, 0);
    // The signature has zero bytes inside it, so it is copied by its length of 22 and not as a C
    // string.
    std::memcpy(b.data(), "GF1PATCH110\0ID#000002\0", 22);
    b[82] = 1;
    b[85] = static_cast<uint8_t>(waves.size());
    b[151] = 1;
    // The wave count stands in the file header and again in the layer header; each is filled from
    // a single byte here, so a patch can hold at most 255 waves.
    b[198] = static_cast<uint8_t>(waves.size());
    for (const Wave& w : waves)
    {
        append(b, waveHeader(w));
        append(b, w.data);
    }
    return b;
}

// The waves of a test are told apart by their number of frames, so the values matter little; up to
// 327 frames they stay positive as signed 16-bit numbers.
Bytes ramp16(size_t frames)
{
    Bytes b;
    for (size_t i = 0; i < frames; ++i)
        put16(b, static_cast<uint16_t>(i * 100));
    return b;
}

InstrumentDescription read(const Bytes& file)
{
    InstrumentDescription d;
    std::string error;
    // A function that returns a value cannot use ASSERT, so a failed read is recorded and the test
    // runs on with whatever d holds.
    EXPECT_TRUE(readPatInstrumentBytes(ByteView(file), "Test.pat", d, error)) << error;
    return d;
}

// The region key plays, or null.
const InstrumentRegion* regionFor(const InstrumentDescription& d, int key)
{
    // The pointer leads into d.regions, so the description must outlive it. If regions overlapped,
    // the first would win.
    for (const InstrumentRegion& r : d.regions)
        if (key >= r.loKey && key <= r.hiKey)
            return &r;
    return nullptr;
}

// Equal temperament with key 69 at 440 Hz, which puts key 60 at about 261.626 Hz.
double frequency(int key)
{
    return 440.0 * std::pow(2.0, (key - 69) / 12.0);
}
} // namespace

TEST(PatInstrument, EachKeyPlaysTheWaveOfItsFrequencyRange)
{
    // Ranges as freepats writes them: they touch; a gap between 400 and
    // 1000 Hz, and a last wave listed before a lower one.
    Wave low, mid, high, first;
    low.data = ramp16(100);
    low.lowHz = 8, low.highHz = 200, low.rootMilliHz = 110000;
    mid.data = ramp16(200);
    mid.lowHz = 200, mid.highHz = 400, mid.rootMilliHz = 261626;
    high.data = ramp16(300);
    high.lowHz = 1000, high.highHz = 13000, high.rootMilliHz = 1760000;
    // The waves are given out of order, so the result cannot depend on a list sorted by frequency.
    const InstrumentDescription d = read(patch({mid, high, low}));
    EXPECT_EQ(d.name, "Test");
    for (int key = 0; key < 128; ++key)
    {
        const InstrumentRegion* r = regionFor(d, key);
        ASSERT_NE(r, nullptr) << key;
        const double hz = frequency(key);
        int64_t expected = 0;
        // Key 55 at 196 Hz is the last of the low wave. Keys 68 to 83 fall in the gap, and the
        // roots are equally far at about 679 Hz, so 68 to 76 take the middle wave and 77 to 83 the
        // high one.
        if (hz >= 200 && hz <= 400)
            expected = 200;
        else if (hz >= 1000 && hz <= 13000)
            expected = 300;
        else if (hz >= 8 && hz <= 200)
            expected = 100;
        else if (hz < 8)
            expected = 100;
        else if (hz > 13000)
            expected = 300;
        else // in the gap: the nearest root (261.6 or 1760 Hz, in octaves)
            expected = std::abs(std::log2(hz / 261.626)) < std::abs(std::log2(hz / 1760.0)) ? 200 : 300;
        EXPECT_EQ(r->sample->frameCount(), expected) << key;
    }
    // Neighbouring keys of one wave make one region; no key twice.
    size_t covered = 0;
    for (const InstrumentRegion& r : d.regions)
        covered += static_cast<size_t>(r.hiKey - r.loKey + 1);
    // Every key was found above, so a sum of exactly 128 also proves that no two regions overlap.
    EXPECT_EQ(covered, 128u);
    EXPECT_LE(d.regions.size(), 4u);
    EXPECT_EQ(regionFor(d, 0)->sample, regionFor(d, 40)->sample); // shared, not copied
}

TEST(PatInstrument, TunesFromRootFrequencyAndScaleTuning)
{
    struct Case
    {
        uint32_t rootMilliHz;
        uint16_t scaleFrequency, scaleFactor;
    };
    // The last root, 440, is too small for thousandths of a hertz and must be read as 440 Hz, the
    // same pitch as 440000.
    const Case cases[] = {
        {440000, 60, 1024}, {261626, 60, 1024}, {450000, 60, 1024}, {415305, 64, 1024},
        {261626, 60, 512},  {440000, 64, 2048}, {440000, 72, 0},    {440, 60, 1024},
    };
    for (const Case& c : cases)
    {
        Wave w;
        w.data = ramp16(10);
        w.rootMilliHz = c.rootMilliHz;
        w.scaleFrequency = c.scaleFrequency;
        w.scaleFactor = c.scaleFactor;
        const InstrumentDescription d = read(patch({w}));
        ASSERT_FALSE(d.regions.empty());
        const InstrumentRegion& r = *regionFor(d, 60);
        // This repeats the rule for the root's unit: above 20000 it is in thousandths, otherwise
        // in whole hertz.
        const double rootHz = c.rootMilliHz > 20000 ? c.rootMilliHz / 1000.0 : c.rootMilliHz;
        const double keytrack = c.scaleFactor / 1024.0 * 100.0;
        EXPECT_DOUBLE_EQ(r.keytrackCents, keytrack);
        for (int key : {0, 30, 60, 64, 72, 100, 127})
        {
            // Cents above the recording, as the model computes them, against
            // TiMidity's rule: the pivot key sounds at its own frequency and
            // other keys keytrack cents a key away from it.
            const double model = (key - r.rootKey) * r.keytrackCents + r.transpose * 100 + r.tuneCents +
                                 r.pitchCorrectionCents;
            // With root 440000, pivot 72 and factor 0, each key gets 1200 * log2(523.25 / 440) =
            // 300 cents. With root 261626, pivot 60 and factor 512, key 72 lies 12 * 50 = 600
            // cents up.
            const double wanted = 1200.0 * std::log2(frequency(c.scaleFrequency) / rootHz) +
                                  (key - c.scaleFrequency) * keytrack;
            EXPECT_NEAR(model, wanted, 1e-6) << c.rootMilliHz << " key " << key;
        }
    }
}

TEST(PatInstrument, ReadsLoopsAndDataFormats)
{
    struct Case
    {
        const char* name;
        uint8_t modes;
        Bytes data;
        uint32_t loopStart, loopEnd;
        uint8_t fractions;
        InstrumentLoopMode mode;
        double start, end;
        float first, second;
    };
    using M = InstrumentLoopMode;
    // The first two values are the signed extremes, -1 and just under 1. Read as unsigned, the
    // same bytes lie at the centre and one step below it, so a wrong sign flag cannot go
    // unnoticed.
    const Bytes bytes16 = samples16({0x8000, 0x7FFF, 0x0000, 0x4000, 1, 2, 3, 4, 5, 6});
    const Bytes bytes8 = {0x80, 0x7F, 0x00, 0x40, 1, 2, 3, 4, 5, 6};
    // All the data sets but the last have ten frames. A loop end of 400 bytes is frame 200 and is
    // cut to 10, while a start of 100 bytes is frame 50, past the data, so that loop is dropped.
    // In the last case five bytes make two whole frames and the odd byte is ignored.
    const Case cases[] = {
        {"16-bit signed, unlooped", 0x01, bytes16, 2, 10, 0, M::NoLoop, 0, 0, -1.0f, 32767.0f / 32768},
        {"16-bit unsigned", 0x03, bytes16, 0, 0, 0, M::NoLoop, 0, 0, 0.0f, 32767.0f / 32768 - 1.0f},
        {"8-bit signed", 0x00, bytes8, 0, 0, 0, M::NoLoop, 0, 0, -1.0f, 127.0f / 128},
        {"8-bit unsigned", 0x02, bytes8, 0, 0, 0, M::NoLoop, 0, 0, 0.0f, -1.0f / 128},
        {"16-bit loop in bytes", 0x05, bytes16, 4, 16, 0, M::Continuous, 2, 8, -1.0f, 32767.0f / 32768},
        {"fractional points", 0x05, bytes16, 4, 16, 0x84, M::Continuous, 2 + 0.25 / 2, 8 + 0.5 / 2, -1.0f,
         32767.0f / 32768},
        {"8-bit fractional", 0x04, bytes8, 1, 7, 0xF1, M::Continuous, 1 + 1.0 / 16, 7 + 15.0 / 16, -1.0f,
         127.0f / 128},
        {"loop end past the data clamped", 0x05, bytes16, 4, 400, 0, M::Continuous, 2, 10, -1.0f,
         32767.0f / 32768},
        {"loop past the data dropped", 0x05, bytes16, 100, 400, 0, M::NoLoop, 0, 0, -1.0f, 32767.0f / 32768},
        {"empty loop dropped", 0x05, bytes16, 8, 8, 0, M::NoLoop, 0, 0, -1.0f, 32767.0f / 32768},
        {"reversed loop points dropped", 0x05, bytes16, 12, 4, 0, M::NoLoop, 0, 0, -1.0f, 32767.0f / 32768},
        {"odd byte count in 16-bit", 0x01, Bytes{0x00, 0x80, 0xFF, 0x7F, 0x11}, 0, 0, 0, M::NoLoop, 0, 0,
         -1.0f, 32767.0f / 32768},
    };
    for (const Case& c : cases)
    {
        Wave w;
        w.data = c.data;
        w.modes = c.modes;
        w.loopStart = c.loopStart;
        w.loopEnd = c.loopEnd;
        w.fractions = c.fractions;
        const InstrumentDescription d = read(patch({w}));
        ASSERT_EQ(d.regions.size(), 1u) << c.name;
        const InstrumentRegion& r = d.regions[0];
        EXPECT_EQ(r.loopMode, c.mode) << c.name;
        // The loop points of an unlooped region are not compared, so the zeros in those cases are
        // placeholders.
        if (c.mode != M::NoLoop)
        {
            EXPECT_DOUBLE_EQ(r.loopStart, c.start) << c.name;
            EXPECT_DOUBLE_EQ(r.loopEnd, c.end) << c.name;
        }
        EXPECT_LE(r.loopEnd, static_cast<double>(r.sample->frameCount())) << c.name;
        // Exact comparison works because the divisors are powers of two, so the expected values
        // have no rounding.
        EXPECT_EQ(leftOf(*r.sample)[0], c.first) << c.name;
        EXPECT_EQ(leftOf(*r.sample)[1], c.second) << c.name;
        EXPECT_FALSE(r.sample->isStereo());
    }

    Wave both;
    both.data = bytes16;
    // The bits are 16-bit data, loop, back-and-forth loop and reversed playback.
    both.modes = 0x01 | 0x04 | 0x08 | 0x10;
    both.loopStart = 2;
    both.loopEnd = 10;
    // The region is copied because the description it comes from is a temporary.
    const InstrumentRegion r = read(patch({both})).regions[0];
    EXPECT_TRUE(r.loopBidirectional);
    EXPECT_TRUE(r.reverse);
    EXPECT_EQ(r.sample->sampleRate, 22050.0);
}

TEST(PatInstrument, MapsTheSixPointEnvelopeAndBalance)
{
    // Rate byte: range in the top two bits, increment in the low six;
    // TiMidity moves increment << (3 * (3 - range)) / 8192 levels per
    // sample of 44.1 kHz.
    EXPECT_DOUBLE_EQ(patEnvelopeSeconds(0x3F, 0, 255), 255.0 / (63.0 * 512 * 44100 / 8192));
    // Range 3 shifts by nothing, so increment 1 moves 44100 / 8192, about 5.4 levels a second, and
    // 255 levels take about 47 seconds. A falling stage counts its distance as positive.
    EXPECT_DOUBLE_EQ(patEnvelopeSeconds(0xC1, 255, 0), 255.0 / (44100.0 / 8192));
    // 0x48 is range 1 with increment 8: 8 << 6 = 512, or 2756.25 levels a second, so 100 levels
    // take about 0.036 seconds.
    EXPECT_DOUBLE_EQ(patEnvelopeSeconds(0x48, 100, 200), 100.0 / (8.0 * 64 * 44100 / 8192));
    // An increment of zero would never arrive and would divide by zero, so the stage takes no
    // time, whatever the range.
    EXPECT_EQ(patEnvelopeSeconds(0x00, 0, 255), 0.0);
    EXPECT_EQ(patEnvelopeSeconds(0xC0, 0, 255), 0.0);
    EXPECT_EQ(patEnvelopeSeconds(0x3F, 9, 9), 0.0);

    Wave w;
    w.data = ramp16(50);
    w.modes = 0x01 | 0x20 | 0x40; // sustain, envelope
    // Each rate has its own range or increment, so a stage computed from the wrong point would
    // give a different length.
    const uint8_t rates[6] = {0x3F, 0x80 | 10, 0x40 | 5, 0xC0 | 20, 0xC0 | 30, 0x3F};
    const uint8_t offsets[6] = {250, 200, 125, 100, 20, 0};
    std::memcpy(w.rates, rates, 6);
    std::memcpy(w.offsets, offsets, 6);
    w.balance = 0;
    const InstrumentRegion sustained = read(patch({w})).regions[0];
    // The envelope is compared again further down, so sustained must stay alive and unchanged.
    const InstrumentEnvelope& e = sustained.volumeEnvelope;
    EXPECT_EQ(e.timing, EnvelopeTiming::StageLength);
    EXPECT_DOUBLE_EQ(e.attack, patEnvelopeSeconds(rates[0], 0, 250));
    EXPECT_DOUBLE_EQ(e.decay,
                     patEnvelopeSeconds(rates[1], 250, 200) + patEnvelopeSeconds(rates[2], 200, 125));
    // The first point, 250, is the peak and counts as full level, so the third point, 125, gives a
    // sustain of 0.5. The first point ends the attack, the next two make the decay and the last
    // three the release.
    EXPECT_DOUBLE_EQ(e.sustain, 125.0 / 250.0);
    EXPECT_DOUBLE_EQ(e.release, patEnvelopeSeconds(rates[3], 125, 100) +
                                    patEnvelopeSeconds(rates[4], 100, 20) +
                                    patEnvelopeSeconds(rates[5], 20, 0));
    EXPECT_DOUBLE_EQ(sustained.pan, -15.0 / 16.0);

    // Without the sustain bit the three release stages join the decay, and the level ends at the
    // last point, 0.
    w.modes = 0x01 | 0x40; // envelope without sustain: it runs on to the last point
    w.balance = 15;
    const InstrumentRegion decaying = read(patch({w})).regions[0];
    EXPECT_DOUBLE_EQ(decaying.volumeEnvelope.decay, e.decay + e.release);
    EXPECT_DOUBLE_EQ(decaying.volumeEnvelope.sustain, 0.0);
    EXPECT_DOUBLE_EQ(decaying.pan, 15.0 / 16.0);

    // The rates and offsets are still in the header, so this shows that they are ignored when the
    // envelope bit is off. The release must still be longer than zero.
    w.modes = 0x01; // no envelope: the sample as it is
    w.balance = 200;
    const InstrumentRegion plain = read(patch({w})).regions[0];
    EXPECT_EQ(plain.volumeEnvelope.attack, 0.0);
    EXPECT_EQ(plain.volumeEnvelope.sustain, 1.0);
    EXPECT_GT(plain.volumeEnvelope.release, 0.0);
    EXPECT_DOUBLE_EQ(plain.pan, 15.0 / 16.0); // balance past 15 taken as 15
}

TEST(PatInstrument, StaysInsideTheBytesItHas)
{
    Wave good;
    good.data = ramp16(20);
    Wave lying = good;
    // The header claims 1 GiB while the file holds 40 bytes of data for the wave.
    lying.declaredLength = 1 << 30;
    Wave empty = good;
    empty.data.clear();
    Wave oneByte16 = good;
    // One byte is less than a single 16-bit frame, so the wave counts as having no data.
    oneByte16.data = {1};

    // A later wave running past the file ends the list; the ones before stay.
    const InstrumentDescription d = read(patch({good, lying}));
    ASSERT_FALSE(d.regions.empty());
    for (const InstrumentRegion& r : d.regions)
        EXPECT_EQ(r.sample->frameCount(), 20);
    Bytes cutHeader = patch({good, good});
    // This takes off the 40 data bytes of the second wave and 60 of its 96 header bytes, which
    // leaves 36.
    cutHeader.resize(cutHeader.size() - 40 - 60); // into the second header
    EXPECT_EQ(read(cutHeader).regions.size(), 1u);

    Bytes noWaves = patch({good});
    // Just the count in the file header is cleared; the layer still claims one wave.
    noWaves[85] = 0;
    Bytes headerCut = patch({good});
    // The first wave header runs from 239 to 335, so 300 cuts it in the middle.
    headerCut.resize(300);
    struct Case
    {
        const char* name;
        Bytes file;
        const char* message;
    };
    // The rule differs for the first wave: with nothing read before it, bad data there is an error
    // and does not merely end the list.
    const Case cases[] = {
        {"not a patch", Bytes(400, 0), "Test.pat: PAT is not a Gravis UltraSound GF1 patch."},
        {"no waveforms", noWaves, "Test.pat: PAT has no waveform records."},
        {"header cut", headerCut, "Test.pat: PAT waveform header is incomplete."},
        {"first wave lies", patch({lying}), "Test.pat: PAT waveform sample data is incomplete."},
        {"first wave empty", patch({empty}), "Test.pat: PAT waveform sample data is incomplete."},
        {"one byte of 16-bit data", patch({oneByte16}), "Test.pat: PAT waveform sample data is incomplete."},
    };
    for (const Case& c : cases)
    {
        InstrumentDescription out;
        out.name = "untouched";
        std::string error;
        EXPECT_FALSE(readPatInstrumentBytes(ByteView(c.file), "Test.pat", out, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        // A failed read must leave the caller's description as it was, so the old name has to
        // survive.
        EXPECT_EQ(out.name, "untouched") << c.name;
    }
}

// Samples kept at their source precision render exactly as their float
// twins: a 16- or 24-bit frame converts to the same float the readers used
// to store, so every kernel path (AVX2 windows, four-lane gathers, the
// checked loop, the instrument voices, the clips) gives the same bits.

#include "SampleBuffers.h"
#include "SamplerBlock.h"

#include "render/AudioClipStore.h"
#include "render/instrument/InstrumentVoicePool.h"
#include "render/sampler/NativeSampler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Renders the same audio twice, once from 16-bit, 24-bit or float storage and once from a float
// copy, and demands equal output from sampler voices, instrument voices and clips. layouts()
// builds these pairs from two repeatable channels, and a test sends both members of a pair through
// one render routine, so a difference can only come from how the frames are stored. The last test
// renders nothing and checks the buffers themselves: frame size, zero padding, copies and refused
// arguments.
constexpr int32_t rate = 48000;
constexpr int frames = 6000;

// Deterministic 24-bit points; the 16-bit ones are their top 16 bits.
std::vector<int32_t> points24(uint32_t seed)
{
    std::vector<int32_t> out(frames);
    uint32_t state = seed * 2654435761u + 7u;
    for (int32_t& v : out)
    {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state, 0..16777215, move down to the full signed range: state 0
        // gives -8388608 and state 0xFFFFFFFF gives 8388607.
        v = static_cast<int32_t>(state >> 8) - (1 << 23);
    }
    return out;
}

// Packs the points as interleaved three-byte frames, low byte first. An empty right makes the
// buffer mono, and right is then never indexed; a channel that is used needs `frames` entries.
SampleBufferPtr int24Buffer(const std::vector<int32_t>& left, const std::vector<int32_t>& right)
{
    const int32_t channels = right.empty() ? 1 : 2;
    std::string error;
    SampleBufferPtr b = OrvanelSampleBuffer::makeInMemory(SampleFormat::Int24, channels, frames, rate, error);
    uint8_t* out = b->writableFrameData();
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const uint32_t v =
                static_cast<uint32_t>(c == 0 ? left[static_cast<size_t>(i)] : right[static_cast<size_t>(i)]);
            // Byte offset of one channel in one frame: frame 2, right channel of a stereo buffer
            // is (2 * 2 + 1) * 3 = 15, so bytes 15 to 17.
            uint8_t* p = out + (static_cast<size_t>(i) * channels + c) * 3;
            // Going through uint32_t keeps the two's complement bits, so -2 (0xFFFFFFFE) is stored
            // as FE FF FF. The fourth byte is dropped, and a reader has to extend the sign from
            // the third.
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
            p[2] = static_cast<uint8_t>(v >> 16);
        }
    return b;
}

struct Layout
{
    const char* name;
    SampleBufferPtr buffer; // at source precision
    SampleBufferPtr twin;   // the same frames as two float channels (how every sample was kept before)
    SampleBufferPtr floats; // the same frames as floats, channel for channel (instrument samples)
};

std::vector<Layout> layouts()
{
    const std::vector<int32_t> a = points24(1), b = points24(2);
    std::vector<int16_t> a16(frames), b16(frames);
    std::vector<float> a16f(frames), b16f(frames), a24f(frames), b24f(frames);
    for (int i = 0; i < frames; ++i)
    {
        const size_t k = static_cast<size_t>(i);
        // Dropping the low 8 bits takes -8388608 to -32768 and 8388607 to 32767, so the result
        // fits int16_t.
        a16[k] = static_cast<int16_t>(a[k] >> 8);
        b16[k] = static_cast<int16_t>(b[k] >> 8);
        // These divisions are exact: the divisors are powers of two and a 24-bit integer fits a
        // float's significand. The twins therefore carry no rounding of their own, which a
        // comparison of bits relies on.
        a16f[k] = static_cast<float>(a16[k]) / 32768.0f;
        b16f[k] = static_cast<float>(b16[k]) / 32768.0f;
        a24f[k] = static_cast<float>(a[k]) / 8388608.0f;
        b24f[k] = static_cast<float>(b[k]) / 8388608.0f;
    }
    // For a mono source the twin holds the channel twice, so sampler and clips must send mono
    // frames to both sides alike, while `floats` stays at one channel.
    return {
        {"16-bit mono", makeInt16Buffer(a16, {}, rate), makeBuffer(a16f, a16f, rate),
         makeMonoBuffer(a16f, rate)},
        {"16-bit stereo", makeInt16Buffer(a16, b16, rate), makeBuffer(a16f, b16f, rate),
         makeBuffer(a16f, b16f, rate)},
        {"24-bit mono", int24Buffer(a, {}), makeBuffer(a24f, a24f, rate), makeMonoBuffer(a24f, rate)},
        {"24-bit stereo", int24Buffer(a, b), makeBuffer(a24f, b24f, rate), makeBuffer(a24f, b24f, rate)},
        {"float mono", makeMonoBuffer(a24f, rate), makeBuffer(a24f, a24f, rate), makeMonoBuffer(a24f, rate)},
    };
}

// Pitch ratios through every kernel path: one AVX2 window (up to 1), two
// (up to 2), the four-lane gathers (above 2), and a device rate of 0 (the
// checked loop).
const double deviceRates[] = {96000.0, 48000.0, 31000.0, 24000.0, 13000.0, 0.0};

// Plays six notes on a fresh sampler and returns 2048 samples per channel. The four-argument call
// inside is the shared block helper; this function hides that name, so the helper is found only
// through the namespace of its NativeSampler argument.
std::vector<std::vector<float>> renderSampler(const SampleBufferPtr& buffer, double deviceRate, int channels)
{
    NativeSampler sampler;
    sampler.installSample(1, buffer, 60);
    sampler.setTrackPan(1, 0.3f);
    // Notes 55 to 65 around root 60 scale the pitch by about 0.75 to 1.33, so one device rate can
    // reach several kernels: at 24000 the ratios run from about 1.5 to 2.67. At 13000 note 65
    // steps about 4.9 frames per sample and passes frame 6000 before the render ends.
    for (int note = 55; note < 66; note += 2)
        sampler.noteOn(1, note, 0.2f + note / 200.0f, deviceRate);
    std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(2048, 0.0f));
    for (int at = 0; at < 2048; at += 256)
    {
        float* outputs[2] = {out[0].data() + at, channels > 1 ? out[1].data() + at : nullptr};
        renderSampler(sampler, outputs, channels, 256);
        // Released after the block at 1024, so the last three blocks, 768 samples, cover a
        // releasing voice beside held ones. A device rate of 0 is replaced here, so that the
        // release gets a real rate.
        if (at == 1024)
            sampler.noteOff(1, 57, deviceRate > 0.0 ? deviceRate : 48000.0);
    }
    return out;
}

TEST(SourcePrecision, SamplerVoicesRenderEachFormatAsItsFloatTwin)
{
    for (const Layout& layout : layouts())
        for (double deviceRate : deviceRates)
            for (int channels : {2, 1})
            {
                const auto got = renderSampler(layout.buffer, deviceRate, channels);
                const auto want = renderSampler(layout.twin, deviceRate, channels);
                // memcmp is stricter than comparing floats: it also tells 0.0 from -0.0.
                for (int c = 0; c < channels; ++c)
                    EXPECT_EQ(std::memcmp(got[static_cast<size_t>(c)].data(),
                                          want[static_cast<size_t>(c)].data(), 2048 * sizeof(float)),
                              0)
                        << layout.name << ", device rate " << deviceRate << ", " << channels << " channels";
            }
}

TEST(SourcePrecision, InstrumentVoicesRenderEachFormatAsItsFloatTwin)
{
    auto render = [](const SampleBufferPtr& buffer, bool vectorKernel)
    {
        auto sample = std::make_shared<InstrumentSample>();
        sample->data = buffer;
        sample->sampleRate = rate;
        InstrumentRegion r;
        r.sample = sample;
        // The short loop keeps voices wrapping between frames 1000 and 1700, so converted frames
        // are also read across the loop seam.
        r.loopMode = InstrumentLoopMode::Continuous;
        r.loopStart = 1000.0;
        r.loopEnd = 1700.0;
        r.filterType = InstrumentFilterType::LowPass2Pole;
        r.cutoffHz = 3000.0;
        r.resonanceDb = 6.0;
        r.volumeEnvelope.attack = 0.002;
        r.volumeEnvelope.release = 0.01;
        auto d = std::make_shared<InstrumentDescription>();
        d->regions = {r};
        std::string error;
        InstrumentVoicePool pool(InstrumentProgram::build(d, error), 44100.0);
        pool.allowVectorKernel(vectorKernel);
        for (int key = 40; key < 90; key += 5)
            pool.noteOn(0, key, 0.8f, key % 7);
        std::vector<float> left(4096, 0.0f), right(4096, 0.0f);
        for (int at = 0; at < 4096; at += 512)
        {
            // The last argument matches the one key 45 was started with, 45 % 7 = 3.
            if (at == 2048)
                pool.noteOff(0, 45, 3);
            pool.renderAdd(left.data() + at, right.data() + at, 512);
        }
        // Right is appended to left so that one comparison covers both channels.
        left.insert(left.end(), right.begin(), right.end());
        return left;
    };
    for (const Layout& layout : layouts())
        for (bool vectorKernel : {true, false})
        {
            const auto got = render(layout.buffer, vectorKernel);
            // Compared with `floats`, not `twin`, so a mono source meets a mono float sample.
            const auto want = render(layout.floats, vectorKernel);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                << layout.name << (vectorKernel ? ", vector kernel" : ", lane kernel");
        }
}

TEST(SourcePrecision, ClipsRenderEachFormatAsItsFloatTwin)
{
    for (const Layout& layout : layouts())
        for (int32_t fileRate : {48000, 44100, 17000})
            for (int channels : {2, 1})
            {
                auto render = [&](const SampleBufferPtr& buffer)
                {
                    // The rate is changed on a copy, because the layout's buffer is shared with
                    // the other runs. At 48000 the clip's 6000 frames end inside the 8192 rendered
                    // samples; at 17000 they would last about 16900, so the clip is still playing.
                    auto copy = std::make_shared<OrvanelSampleBuffer>(*buffer);
                    copy->sampleRate = fileRate;
                    AudioClipStore store;
                    store.addClipBuffer(1, 0, copy, 100, 7, 0);
                    std::vector<std::vector<float>> out(2, std::vector<float>(8192, 0.0f));
                    for (int at = 0; at < 8192; at += 512)
                    {
                        float* outputs[2] = {out[0].data() + at, out[1].data() + at};
                        store.render(outputs, channels, 512, at, 48000.0);
                    }
                    return out;
                };
                const auto got = render(layout.buffer);
                const auto want = render(layout.twin);
                EXPECT_TRUE(got == want)
                    << layout.name << ", file rate " << fileRate << ", " << channels << " channels";
            }
}

TEST(SourcePrecision, BuffersKeepTheirLayoutAndPadding)
{
    struct Case
    {
        SampleFormat format;
        int32_t channels;
        size_t frameBytes;
    };
    const Case cases[] = {{SampleFormat::Int16, 1, 2},   {SampleFormat::Int16, 2, 4},
                          {SampleFormat::Int24, 1, 3},   {SampleFormat::Int24, 2, 6},
                          {SampleFormat::Float32, 1, 4}, {SampleFormat::Float32, 2, 8}};
    for (const Case& c : cases)
    {
        std::string error;
        // Five frames are enough to place the end of the region: 24-bit stereo has 5 * 6 = 30
        // bytes before the padding.
        SampleBufferPtr b = OrvanelSampleBuffer::makeInMemory(c.format, c.channels, 5, 22050, error);
        ASSERT_TRUE(b) << error;
        EXPECT_EQ(b->bytesPerFrame(), c.frameBytes);
        EXPECT_TRUE(b->isValid());
        EXPECT_EQ(b->stream, nullptr);
        // Kernels may read up to the padding past the last frame: all zeros.
        const uint8_t* end = b->frameData() + 5 * c.frameBytes;
        for (size_t i = 0; i < sampleRegionPadding; ++i)
            ASSERT_EQ(end[i], 0) << i;
        // A copy owns a region of its own with the same frames.
        std::memset(b->writableFrameData(), 0x40, 5 * c.frameBytes);
        const OrvanelSampleBuffer copy = *b;
        EXPECT_NE(copy.frameData(), b->frameData());
        EXPECT_EQ(std::memcmp(copy.frameData(), b->frameData(), 5 * c.frameBytes + sampleRegionPadding), 0);
        EXPECT_EQ(copy.sampleAt(4, 1), b->sampleAt(4, 1));
    }
    std::string error;
    // A refused request returns a null buffer and puts the reason in error.
    EXPECT_FALSE(OrvanelSampleBuffer::makeInMemory(SampleFormat::Int16, 1, 0, 48000, error));
    EXPECT_EQ(error, "Instrument sample data is empty.");
    EXPECT_FALSE(OrvanelSampleBuffer::makeInMemory(SampleFormat::Int16, 1, int64_t{1} << 40, 48000, error));
    EXPECT_EQ(error, "Instrument sample is too long.");
    EXPECT_FALSE(OrvanelSampleBuffer::makeInMemory(SampleFormat::Int16, 3, 10, 48000, error));
    EXPECT_FALSE(OrvanelSampleBuffer::makeInMemory(SampleFormat::Int16, 1, 10, 0, error));
    EXPECT_EQ(error, "Instrument sample rate is invalid.");
}

} // namespace

// Voices and clips on a streamed sample: they read only the frames its
// reader has filled, play silence beyond them while staying in time, count
// one underrun per voice and block, and every path that ends, steals or
// resets a voice lets go of the stream exactly once. The reader here is the
// test itself: it sets how many frames are readable.

#include "SampleBuffers.h"
#include "SamplerBlock.h"

#include "core/NoteEvent.h"
#include "render/AudioClipStore.h"
#include "render/instrument/InstrumentVoicePool.h"
#include "render/sampler/NativeSampler.h"
#include "samples/SampleStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Plays samples whose frames are only partly readable and compares the sound, the underrun count
// and the number of voices using the stream with what the readable limit implies. StreamedSample
// pairs an in-memory sample with a streamed one over identical frames, so the first serves as the
// reference for the second. The tests move the limit between renders on their own thread, which
// makes the block of an underrun predictable. Two tables of cases then end voices in different
// ways, one for sample voices and one for instrument voices, and check the stream's user count
// before and after.
constexpr int32_t rate = 48000;
constexpr int64_t frames = 20000;
constexpr int block = 256;

class TestStream : public SampleStream
{
public:
    TestStream(int64_t total, int64_t preload) : SampleStream(total, preload) {}
    // Raises or lowers the limit at will; one case lowers it under voices that have already played
    // past it.
    void setReadable(int64_t n) noexcept { readable.store(n); }
};

// A 16-bit mono sample in memory and the same frames as a streamed buffer
// whose region the stream's owner (here the fixture) keeps.
struct StreamedSample
{
    // Members are destroyed in reverse order, so `streamed` drops its reference before the region
    // it points into goes. A buffer that outlives this fixture would point at freed memory.
    SampleBufferPtr inMemory;
    std::shared_ptr<TestStream> stream;
    std::vector<uint8_t> region;
    SampleBufferPtr streamed;

    explicit StreamedSample(int64_t readable, int32_t channels = 1)
    {
        std::vector<int16_t> left(frames), right;
        // 37 shares no factor with 20000, so the 20000 frames take 20000 different values, from
        // frame 0 at -10000, and only frame 10000 holds 0. A zero in the output at pitch ratio 1
        // before that frame thus means silence and not sample data.
        for (int64_t i = 0; i < frames; ++i)
            left[static_cast<size_t>(i)] = static_cast<int16_t>((i * 37) % 20000 - 10000);
        if (channels == 2)
            for (int64_t i = 0; i < frames; ++i)
                right.push_back(static_cast<int16_t>((i * 53) % 16000 - 8000));
        inMemory = makeInt16Buffer(left, right, rate);
        stream = std::make_shared<TestStream>(frames, readable);
        const size_t bytes = static_cast<size_t>(frames) * inMemory->bytesPerFrame();
        region.assign(bytes + sampleRegionPadding, 0);
        // The region holds all frames from the start, also those not yet readable. A voice that
        // reads past the limit would therefore produce sound, and the silence checks would catch
        // it.
        std::memcpy(region.data(), inMemory->frameData(), bytes);
        streamed = OrvanelSampleBuffer::makeStreamed(SampleFormat::Int16, channels, frames, rate, stream,
                                                     region.data());
    }
};

// Renders consecutive blocks and returns the left channel alone. The sampler keeps its positions
// between calls, so a later call continues where the last one stopped.
std::vector<float> renderBlocks(NativeSampler& sampler, int blocks, int channels = 2)
{
    std::vector<float> all;
    for (int b = 0; b < blocks; ++b)
    {
        std::vector<float> l(block, 0.0f), r(block, 0.0f);
        float* outputs[2] = {l.data(), r.data()};
        renderSampler(sampler, outputs, channels, block);
        all.insert(all.end(), l.begin(), l.end());
    }
    return all;
}

TEST(StreamedSample, AFullyReadableStreamPlaysAsTheSampleInMemory)
{
    for (int32_t channels : {1, 2})
    {
        StreamedSample s(frames, channels);
        NativeSampler streamed, inMemory;
        streamed.installSample(1, s.streamed, 60);
        inMemory.installSample(1, s.inMemory, 60);
        for (NativeSampler* sampler : {&streamed, &inMemory})
            for (int note : {48, 60, 67, 79})
                sampler->noteOn(1, note, 0.7f, 48000.0);
        // Counted before anything is rendered: a voice takes hold of the stream at its note-on.
        EXPECT_EQ(s.stream->activeVoices(), 4);
        EXPECT_TRUE(renderBlocks(streamed, 20) == renderBlocks(inMemory, 20)) << channels << " channels";
        EXPECT_EQ(s.stream->underrunCount(), 0u);
    }
}

TEST(StreamedSample, BeyondTheReadableFramesAVoiceIsSilentStaysInTimeAndCountsOncePerBlock)
{
    StreamedSample s(1000);
    NativeSampler streamed, inMemory;
    streamed.installSample(1, s.streamed, 60);
    inMemory.installSample(1, s.inMemory, 60);
    // Pitch ratio 2: the voice reaches frame 1000 after 500 samples, in the
    // second block.
    streamed.noteOn(1, 72, 1.0f, 48000.0);
    inMemory.noteOn(1, 72, 1.0f, 48000.0);
    const std::vector<float> got = renderBlocks(streamed, 6);
    // The reference renders the same six blocks, which keeps both voices in step for the
    // comparison after the reader catches up.
    const std::vector<float> want = renderBlocks(inMemory, 6);
    ASSERT_EQ(got.size(), want.size());
    // Samples reading frames below 999 (and their successors) as in memory.
    for (size_t i = 0; i < 499; ++i)
        ASSERT_EQ(got[i], want[i]) << i;
    // Sample 500 stands at frame 1000, the first one that is not readable. Sample 499, at frame
    // 998 on the edge, is left to neither loop.
    for (size_t i = 500; i < got.size(); ++i)
        ASSERT_EQ(got[i], 0.0f) << i;
    // Sample 500 lies in block 2 (samples 256 to 511), so that block counts although it begins
    // with sound, and blocks 3 to 6 are silent throughout: 5 in all.
    EXPECT_EQ(s.stream->underrunCount(), 5u) << "blocks 2 to 6";
    EXPECT_GE(s.stream->furthestFrame(), 4 * 2 * block) << "the voice told the reader how far it came";

    // The reader catches up: the voice goes on where it would be by now.
    s.stream->setReadable(frames);
    // Six blocks moved the voice 6 * 256 * 2 = 3072 frames. Equality from there on shows that its
    // position advanced during the silence; a voice that had waited would resume near frame 1000.
    EXPECT_TRUE(renderBlocks(streamed, 4) == renderBlocks(inMemory, 4));
    EXPECT_EQ(s.stream->underrunCount(), 5u);
    EXPECT_EQ(s.stream->activeVoices(), 1);
}

TEST(StreamedSample, ClipsReadOnlyTheReadableFrames)
{
    StreamedSample s(3000);
    AudioClipStore streamed, inMemory;
    streamed.addClipBuffer(1, 0, s.streamed, 64, 0, 0);
    inMemory.addClipBuffer(1, 0, s.inMemory, 64, 0, 0);
    std::vector<float> got, want;
    for (int64_t at = 0; at < 16 * block; at += block)
    {
        for (auto* pair : {&streamed, &inMemory})
        {
            std::vector<float> l(block, 0.0f), r(block, 0.0f);
            float* outputs[2] = {l.data(), r.data()};
            pair->render(outputs, 2, block, at, 48000.0);
            auto& into = pair == &streamed ? got : want;
            into.insert(into.end(), l.begin(), l.end());
        }
    }
    // The clip starts at 64 and reads frame n - 64: frames 2999 and on are silent.
    for (size_t i = 0; i < 64 + 2999; ++i)
        ASSERT_EQ(got[i], want[i]) << i;
    for (size_t i = 64 + 2999; i < got.size(); ++i)
        ASSERT_EQ(got[i], 0.0f) << i;
    // The first silent sample is 64 + 2999 = 3063, in the block with index 3063 / 256 = 11, so
    // blocks 11 to 15 underrun.
    EXPECT_EQ(s.stream->underrunCount(), 16u - 11u) << "every block from the one that reaches frame 2999";
}

ScheduledNote message(int status, int data1, int data2)
{
    // The low four bits of status are the MIDI channel: 0x93 is a note-on on the fourth channel.
    return channelMessageEvent(0, 1, status, data1, data2);
}

// Every path that ends, steals or resets the voices of a track leaves the
// stream's user count as it should be.
TEST(StreamedSample, EveryPathThatEndsASampleVoiceLetsGoOfTheStream)
{
    struct Case
    {
        const char* name;
        int notes;
        std::function<void(NativeSampler&, StreamedSample&)> act;
        // Voices still using the stream once act has run.
        int usersAfter;
    };
    const Case cases[] = {
        {"note-offs and the release", 5,
         [](NativeSampler& s, StreamedSample&)
         {
             for (int note = 50; note < 55; ++note)
                 s.noteOff(1, note, 48000.0);
             // 20 blocks are 5120 samples. At these pitches, below the root, voices get no further
             // than about frame 4000, so it is the release that ends them and not the end of the
             // sample.
             renderBlocks(s, 20);
         },
         0},
        {"the end of the sample", 3, [](NativeSampler& s, StreamedSample&) { renderBlocks(s, 300); }, 0},
        {"the end of the sample while underrunning", 3,
         [](NativeSampler& s, StreamedSample& sample)
         {
             // After two blocks the voices are already past frame 100, so they are silent from
             // here on. They must still advance to the end of the sample and let go there.
             sample.stream->setReadable(100);
             renderBlocks(s, 300);
         },
         0},
        {"stealing (70 notes on 64 voices)", 70, [](NativeSampler&, StreamedSample&) {}, 64},
        {"all voices off", 9, [](NativeSampler& s, StreamedSample&) { s.allVoicesOff(); }, 0},
        {"clearing the track", 9, [](NativeSampler& s, StreamedSample&) { s.clearTrack(1); }, 0},
        {"a new sample", 9,
         [](NativeSampler& s, StreamedSample& sample) { s.installSample(1, sample.inMemory, 60); }, 0},
        {"a whole instrument in its place", 9,
         [](NativeSampler& s, StreamedSample&) { s.installInstrument(1, nullptr); }, 0},
        {"all sound off (CC 120)", 9,
         [](NativeSampler& s, StreamedSample&) { s.channelMessage(1, 0xB0, 120, 0, 48000.0); }, 0},
        {"all notes off (CC 123), then the release", 9,
         [](NativeSampler& s, StreamedSample&)
         {
             s.channelMessage(1, 0xB0, 123, 0, 48000.0);
             renderBlocks(s, 20);
         },
         0},
        {"all sound off on another channel", 9,
         [](NativeSampler& s, StreamedSample&) { s.channelMessage(1, 0xB5, 120, 0, 48000.0); }, 9},
    };
    for (const Case& c : cases)
    {
        StreamedSample sample(frames);
        {
            NativeSampler sampler;
            sampler.installSample(1, sample.streamed, 60);
            for (int n = 0; n < c.notes; ++n)
                sampler.noteOn(1, 50 + n % 20, 0.5f, 48000.0);
            renderBlocks(sampler, 2);
            EXPECT_EQ(sample.stream->activeVoices(), c.notes < 64 ? c.notes : 64) << c.name;
            c.act(sampler, sample);
            EXPECT_EQ(sample.stream->activeVoices(), c.usersAfter) << c.name;
            // The cases that leave voices sounding end them here. A path that had let go twice
            // would show as a count other than 0 below.
            sampler.clearTrack(1);
        }
        EXPECT_EQ(sample.stream->activeVoices(), 0) << c.name;
    }
}

// Builds a one-region program on the streamed buffer. Without looping a voice ends at frame 20000;
// with it, the voice stays in 5000..9000 until something else ends it. The program does not keep
// the fixture's region alive, so the fixture must outlast the voices.
InstrumentProgramPtr streamedProgram(const StreamedSample& s, bool looping)
{
    auto sample = std::make_shared<InstrumentSample>();
    sample->data = s.streamed;
    sample->sampleRate = rate;
    InstrumentRegion r;
    r.sample = sample;
    r.ampVelocityTrack = 0.0;
    r.volumeEnvelope.timing = EnvelopeTiming::StageLength;
    // Short enough that the ten blocks rendered after a note-off outlast the release.
    r.volumeEnvelope.release = 0.001;
    if (looping)
    {
        r.loopMode = InstrumentLoopMode::Continuous;
        r.loopStart = 5000.0;
        r.loopEnd = 9000.0;
    }
    auto d = std::make_shared<InstrumentDescription>();
    d->regions = {r};
    std::string error;
    return InstrumentProgram::build(d, error);
}

TEST(StreamedSample, InstrumentVoicesReadOnlyTheReadableFramesAndCountOncePerBlock)
{
    for (bool vectorKernel : {true, false})
    {
        StreamedSample s(2000);
        InstrumentVoicePool streamed(streamedProgram(s, true), 48000.0);
        streamed.allowVectorKernel(vectorKernel);
        streamed.noteOn(0, 60, 1.0f, 0);
        EXPECT_EQ(s.stream->activeVoices(), 1);
        std::vector<float> left(block), right(block);
        size_t loud = 0, silent = 0;
        for (int b = 0; b < 16; ++b)
        {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            streamed.renderAdd(left.data(), right.data(), block);
            for (float v : left)
                (v != 0.0f ? loud : silent) += 1;
        }
        // Frames 0..1998 sound (the first frame is 0 in this sample); from
        // frame 1999 on the voice is silent: the loop (5000..9000) lies beyond
        // the preload, so it underruns until the reader has filled it.
        EXPECT_GE(loud, 1990u);
        EXPECT_LE(loud, 1999u);
        // One frame per sample puts the first silent sample, 1999, in the block with index 1999 /
        // 256 = 7, so blocks 7 to 15 count: 9.
        EXPECT_EQ(s.stream->underrunCount(), 16u - 7u) << (vectorKernel ? "vector" : "lanes");
        // The voice now stands at sample 4096. Four more blocks take it to 5120, past the loop
        // start at 5000, and no frame on the way is 0, so nearly all 1024 samples must sound.
        s.stream->setReadable(frames);
        loud = 0;
        for (int b = 0; b < 4; ++b)
        {
            std::fill(left.begin(), left.end(), 0.0f);
            streamed.renderAdd(left.data(), right.data(), block);
            for (float v : left)
                loud += v != 0.0f;
        }
        EXPECT_GT(loud, 4u * block - 8u) << "sounding in its loop again";
        EXPECT_EQ(s.stream->underrunCount(), 9u);
        EXPECT_EQ(s.stream->activeVoices(), 1);
    }
}

TEST(StreamedSample, EveryPathThatEndsAnInstrumentVoiceLetsGoOfTheStream)
{
    struct Case
    {
        const char* name;
        bool looping;
        int notes;
        std::function<void(NativeSampler&)> act;
        int usersAfter;
    };
    // Sends a list of messages and renders one block with it; the audio is discarded. The cases
    // capture this lambda by reference, so it has to be declared before them.
    auto events = [](NativeSampler& s, std::vector<ScheduledNote> list)
    {
        std::vector<float> l(block), r(block);
        float* outputs[2] = {l.data(), r.data()};
        renderSamplerBlock(s, outputs, 2, block, list.data(), list.size(), 48000.0);
    };
    const Case cases[] = {
        {"note-offs", true, 6,
         [&](NativeSampler& s)
         {
             std::vector<ScheduledNote> offs;
             for (int n = 0; n < 6; ++n)
                 offs.push_back(message(0x80, 21 + n, 0));
             events(s, offs);
             renderBlocks(s, 10);
         },
         0},
        {"the end of the sample", false, 4, [](NativeSampler& s) { renderBlocks(s, 1000); }, 0},
        {"stealing (300 notes on 256 voices)", true, 300, [](NativeSampler&) {}, 256},
        {"all voices off", true, 8, [](NativeSampler& s) { s.allVoicesOff(); }, 0},
        {"clearing the track", true, 8, [](NativeSampler& s) { s.clearTrack(1); }, 0},
        {"another instrument", true, 8,
         [](NativeSampler& s)
         {
             StreamedSample other(frames);
             s.installInstrument(
                 1, std::make_unique<InstrumentVoicePool>(streamedProgram(other, true), 48000.0));
             // Clearing the track removes the new pool while `other` still exists, since the
             // pool's buffer points into a region that goes at the end of this lambda.
             s.clearTrack(1);
         },
         0},
        {"all sound off (CC 120)", true, 8, [&](NativeSampler& s) { events(s, {message(0xB0, 120, 0)}); }, 0},
        {"all notes off (CC 123), then the release", true, 8,
         [&](NativeSampler& s)
         {
             events(s, {message(0xB0, 123, 0)});
             renderBlocks(s, 10);
         },
         0},
        {"a program change (the voices keep theirs)", true, 8,
         [&](NativeSampler& s) { events(s, {message(0xC0, 5, 0)}); }, 8},
    };
    for (const Case& c : cases)
    {
        StreamedSample sample(frames);
        {
            NativeSampler sampler;
            sampler.createTrack(1);
            sampler.installInstrument(
                1, std::make_unique<InstrumentVoicePool>(streamedProgram(sample, c.looping), 48000.0));
            std::vector<ScheduledNote> ons;
            for (int n = 0; n < c.notes; ++n)
            {
                // 88 keys from 21 to 108, then the next channel: note 88 is key 21 on the second
                // channel. No pair of channel and key repeats within 300 notes, so the count is
                // not affected by retriggered keys.
                ons.push_back(message(0x90 | (n / 88), 21 + n % 88, 100));
                // Notes go out in groups of 64 per block; for 300 that is four full blocks and a
                // last one with 44.
                if (ons.size() == 64)
                {
                    events(sampler, ons);
                    ons.clear();
                }
            }
            events(sampler, ons);
            // Looping voices do not end by themselves, so the 300 notes leave exactly 256 users,
            // with 44 voices stolen.
            EXPECT_EQ(sample.stream->activeVoices(), c.notes < 256 ? c.notes : 256) << c.name;
            c.act(sampler);
            EXPECT_EQ(sample.stream->activeVoices(), c.usersAfter) << c.name;
        }
        // Destroying the pool with sounding voices lets go too.
        EXPECT_EQ(sample.stream->activeVoices(), 0) << c.name;
    }
}

} // namespace

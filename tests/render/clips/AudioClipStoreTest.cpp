/*
 * Checks the store that mixes audio clips into output blocks by their place on the timeline. A
 * clip goes in from a buffer or a WAV file, and render adds whatever falls inside the requested
 * span, resampled from the file's rate to the device's. Expected sound comes from exact constants
 * and ramps or from a slow per-sample reference. The last test drives the store through a command
 * queue, with an audio thread rendering while the host inserts, replaces and removes clips, and
 * checks which thread frees the buffers.
 */
#include "render/AudioClipStore.h"
#include "SampleBuffers.h"
#include "SamplerFiles.h"
#include "render/RenderCommandQueue.h"
#include "render/RenderCommands.h"

#include "../sampler/SamplerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace
{

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// Renders the timeline range [from, from + count) in spans of spanLength.
Outputs renderRange(AudioClipStore& store, int channels, int64_t from, int count, double rate,
                    int spanLength = 500)
{
    // render adds to what is already there, so this must start out as zeros.
    Outputs out(channels, count);
    for (int done = 0; done < count; done += spanLength)
    {
        // The last span may be shorter than the others.
        const int n = std::min(spanLength, count - done);
        std::vector<float*> ptrs;
        for (auto& ch : out.data)
            ptrs.push_back(ch.data() + done);
        // The output pointers and the timeline position move on by the same amount; if they
        // drifted apart, the spans would not join up.
        store.render(ptrs.data(), channels, n, from + done, rate);
    }
    return out;
}

// What one clip gives at timeline sample T, by the rules written out plainly:
// the window runs while the read position is inside the file (or for an
// explicit length, bounded by that), frames blend linearly, the last frame
// stands alone.
struct ReferenceClip
{
    int64_t start, offset, length; // length <= 0: to the end of the file
    float gain;
    SampleBufferPtr sample;

    // Finds the length by stepping through output samples until the read position leaves the file.
    // One frame of a 22050 Hz file at 44100 Hz is read at 0 and 0.5, so it lasts two samples. An
    // offset at or past the end gives 0.
    int64_t window(double rate) const
    {
        // The stepping costs one turn per sample and at() asks for every sample, so the answer is
        // kept for the last rate seen. The starting rate of 0.0 matches no device rate used here.
        if (rate == cachedRate)
            return cachedWindow;
        const double ratio = (double)sample->sampleRate / rate;
        int64_t n = 0;
        while ((double)n * ratio + (double)offset < (double)sample->frames)
            ++n;
        cachedRate = rate;
        // An explicit length can shorten the window but never carry it past the end of the file.
        cachedWindow = length > 0 ? std::min(length, n) : n;
        return cachedWindow;
    }
    mutable double cachedRate = 0.0;
    mutable int64_t cachedWindow = 0;
    void at(int64_t T, double rate, float& left, float& right) const
    {
        // Set before the early return, so that outside its window the clip gives silence and not
        // whatever the caller's variables held.
        left = right = 0.0f;
        if (T < start || T >= start + window(rate))
            return;
        const double ratio = (double)sample->sampleRate / rate;
        const double t = (double)(T - start) * ratio + (double)offset;
        // The position is not negative, so the cast rounds down, and the window check above keeps
        // k inside the file.
        const int32_t k = (int32_t)t;
        const float frac = (float)(t - k);
        auto read = [&](const std::vector<float>& c)
        {
            float s = c[k];
            if (k + 1 < (int32_t)c.size())
                s = frac * (c[k + 1] - s) + s;
            return s * gain;
        };
        left = read(leftOf(*sample));
        right = read(rightOf(*sample));
    }
};

} // namespace

TEST(AudioClipSpans, AClipAtOneThousandStartsAtIndex232OfTheSpanAt768)
{
    AudioClipStore store;
    std::vector<float> ramp(2000);
    // Dividing by a power of two is exact in a float, so the samples below can be compared for
    // equality.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = (float)i / 4096.0f;
    store.addClipBuffer(1, 0, makeMonoBuffer(ramp, 44100), 1000, 0, 0);
    Outputs out(2, 512, 0.0f);
    store.render(out.get(), 2, 512, 768, 44100.0);
    // The span starts at 768 and the clip at 1000, which leaves 232 silent samples.
    for (int i = 0; i < 232; ++i)
        ASSERT_EQ(out.data[0][i], 0.0f) << i;
    for (int i = 232; i < 512; ++i)
    {
        ASSERT_EQ(out.data[0][i], ramp[i - 232]) << i;
        ASSERT_EQ(out.data[1][i], ramp[i - 232]) << i;
    }
}

// A length of 0 plays the file to its end at the device rate of the moment.
TEST(AudioClipWindow, DefaultLengthEndsWithTheFileAtEitherRate)
{
    struct Row
    {
        int32_t fileRate, frames;
        int64_t offset, length;
        double deviceRate;
        int64_t window;
    };
    // The window is the frames after the offset, scaled to the device rate and then limited by a
    // positive length. From 3000 frames, offset 1000 leaves 2000; a 22050 Hz file at 44100 Hz
    // doubles them to 4000, so a length of 5000 is cut to 4000 while 3999 stands. A part sample
    // counts as a whole one: 3 frames at 48000 Hz last 2.76 samples at 44100 Hz, so 3.
    const Row rows[] = {
        {22050, 22050, 0, 0, 44100.0, 44100}, // whole file, not its first half
        {48000, 48000, 0, 0, 44100.0, 44100}, // no silent tail
        {48000, 48000, 0, 0, 48000.0, 48000},
        {22050, 22050, 0, 0, 48000.0, 48000},
        {44100, 3000, 1000, 0, 44100.0, 2000},
        {44100, 3000, 1000, 5000, 44100.0, 2000},
        {22050, 3000, 1000, 5000, 44100.0, 4000},
        {22050, 3000, 1000, 3999, 44100.0, 3999},
        {22050, 22050, 0, -7, 44100.0, 44100},
        {22050, 22050, 0, 50000, 44100.0, 44100},
        {44100, 100, 100, 0, 44100.0, 0},
        {44100, 100, 150, 10, 44100.0, 0},
        {22050, 1, 0, 0, 44100.0, 2},
        {48000, 3, 0, 0, 44100.0, 3},
    };
    for (const Row& row : rows)
    {
        AudioClipStore store;
        // Blending equal frames gives exactly 0.5 at any rate, so the sound tells precisely where
        // the window starts and ends.
        store.addClipBuffer(1, 0, makeConstantBuffer(0.5f, (size_t)row.frames, row.fileRate), 10, row.offset,
                            row.length);
        AudioClip clip;
        ASSERT_TRUE(store.getClip(1, clip));
        EXPECT_EQ(AudioClipStore::windowLength(clip, row.deviceRate), row.window)
            << row.fileRate << " " << row.frames << " " << row.offset << " " << row.length << " "
            << row.deviceRate;

        // Sound on exactly [10, 10 + window): every sample of it reads the file.
        const int count = (int)row.window + 30;
        // Covers 10 samples before the window and 20 after it, in spans of 733 so that the edges
        // fall inside spans.
        const Outputs out = renderRange(store, 2, 0, count, row.deviceRate, 733);
        for (int T = 0; T < count; ++T)
        {
            const bool inside = T >= 10 && T < 10 + row.window;
            ASSERT_EQ(out.data[0][T], inside ? 0.5f : 0.0f) << "T " << T << " rate " << row.deviceRate;
        }
    }
}

TEST(AudioClipWindow, TheWindowFollowsARateChangeWithoutReAdding)
{
    AudioClipStore store;
    store.addClipBuffer(1, 0, makeConstantBuffer(0.5f, 22050, 22050), 0, 0, 0);
    for (const auto& row : {std::pair<double, int>{44100.0, 44100}, {48000.0, 48000}, {22050.0, 22050}})
    {
        // Starts two samples before the expected end: index 1 is the last sample of the clip and
        // index 2 the first one after it.
        const Outputs out = renderRange(store, 2, row.second - 2, 4, row.first);
        EXPECT_EQ(out.data[0][1], 0.5f) << row.first;
        EXPECT_EQ(out.data[0][2], 0.0f) << row.first;
    }
}

TEST(AudioClipRender, MatchesThePerSampleRulesWhereverPlayingStarts)
{
    const auto sample = makeBuffer(makeWave(5000, 7), makeWave(5000, 8), 48000);
    const auto mono = makeMonoBuffer(makeWave(900, 9), 22050);
    // The first clip begins midway into a stereo file. The second is cut by its length of 1500 at
    // 44100 Hz, where the file would last 1800 samples, but by the file's end at 8000 Hz. The
    // third starts on the last of 900 frames, which has no neighbour to blend with.
    const ReferenceClip refs[] = {
        {1234, 37, 0, 0.7f, sample}, {0, 0, 1500, 1.0f, mono}, {3000, 899, 0, 2.0f, mono}};
    AudioClipStore store;
    for (size_t i = 0; i < 3; ++i)
    {
        store.addClipBuffer((int32_t)i, 0, refs[i].sample, refs[i].start, refs[i].offset, refs[i].length);
        // Has to follow the add, which sets the gain to 1.
        store.setClipGain((int32_t)i, refs[i].gain);
    }
    // The starting points cover playing from the top, from one sample after the third clip's
    // start, and from the middle of the first clip at 44100 Hz.
    for (double rate : {44100.0, 48000.0, 96000.0, 8000.0})
        for (int channels : {2, 1})
            for (int64_t from : {int64_t{0}, int64_t{3001}, int64_t{5555}})
            {
                const int count = 9000;
                const Outputs out = renderRange(store, channels, from, count, rate, 317);
                for (int i = 0; i < count; ++i)
                {
                    float left = 0.0f, right = 0.0f;
                    for (const ReferenceClip& ref : refs)
                    {
                        float l, r;
                        ref.at(from + i, rate, l, r);
                        left += l;
                        right += r;
                    }
                    if (channels == 1)
                    {
                        // A single output channel gets the average of both sides. The tolerance
                        // allows for sums taken in another order.
                        ASSERT_NEAR(out.data[0][i], (right + left) * 0.5f, 1e-6) << rate << " " << from + i;
                    }
                    else
                    {
                        ASSERT_NEAR(out.data[0][i], left, 1e-6) << rate << " " << from + i;
                        ASSERT_NEAR(out.data[1][i], right, 1e-6) << rate << " " << from + i;
                    }
                }
            }
}

TEST(AudioClipRender, MonoDeviceAveragesAndNullChannelsAreSkipped)
{
    AudioClipStore store;
    store.addClipBuffer(1, 0, makeBuffer(std::vector<float>(100, 0.8f), std::vector<float>(100, 0.2f), 44100),
                        0, 0, 0);
    Outputs mono(1, 4, 0.125f);
    store.render(mono.get(), 1, 4, 0, 44100.0);
    // The average of 0.8 and 0.2 is 0.5, added to the 0.125 already in the buffer.
    EXPECT_FLOAT_EQ(mono.data[0][0], 0.625f);

    Outputs out(3, 4, 1.0f);
    // Without a left pointer the right side still plays: 1.0 + 0.2. It is not folded to mono,
    // because the channel count is 3.
    out.pointers[0] = nullptr;
    store.render(out.get(), 3, 4, 0, 44100.0);
    EXPECT_FLOAT_EQ(out.data[1][0], 1.2f);
    EXPECT_EQ(out.data[0][0], 1.0f);
    EXPECT_EQ(out.data[2][0], 1.0f); // never beyond the second channel

    // Arguments that ask for nothing.
    Outputs untouched(2, 4);
    store.render(nullptr, 2, 4, 0, 44100.0);
    store.render(untouched.get(), 0, 4, 0, 44100.0);
    store.render(untouched.get(), 2, 0, 0, 44100.0);
    store.render(untouched.get(), 2, 4, 0, 0.0);
    store.render(untouched.get(), 2, 4, 0, -44100.0);
    store.render(untouched.get(), 2, 4, 0, std::numeric_limits<double>::quiet_NaN());
    // The clip sounds at position 0, so a call that did render would have left something here.
    EXPECT_EQ(untouched.data[0], std::vector<float>(4, 0.0f));
}

TEST(AudioClipRecords, StartOffsetAndGainAreLimited)
{
    AudioClipStore store;
    // A negative start or offset is stored as 0.
    store.addClipBuffer(1, 4, makeConstantBuffer(0.5f, 100, 44100), -500, -3, 0);
    AudioClip clip;
    ASSERT_TRUE(store.getClip(1, clip));
    EXPECT_EQ(clip.startSample, 0);
    EXPECT_EQ(clip.sourceOffset, 0);
    EXPECT_EQ(clip.trackId, 4);
    EXPECT_EQ(clip.gain, 1.0f);

    // Gains are limited to 0 to 2, and NaN ends up at 2. Setting still returns true when the value
    // had to be limited.
    const std::pair<float, float> gains[] = {{5.0f, 2.0f}, {-1.0f, 0.0f}, {notANumber, 2.0f}, {0.5f, 0.5f}};
    for (const auto& g : gains)
    {
        EXPECT_TRUE(store.setClipGain(1, g.first));
        ASSERT_TRUE(store.getClip(1, clip));
        EXPECT_EQ(clip.gain, g.second);
        // Renders as well, since the stored gain and the one applied to the sound must agree.
        const Outputs out = renderRange(store, 2, 0, 4, 44100.0);
        EXPECT_FLOAT_EQ(out.data[0][0], 0.5f * g.second);
    }
    EXPECT_FALSE(store.setClipGain(99, 1.0f));
    EXPECT_FALSE(store.removeClip(99));
    EXPECT_EQ(store.getNumClips(), 1u);
}

TEST(AudioClipRecords, PositionsNearTheEndsOfTheTimelineDoNotOverflow)
{
    constexpr int64_t top = std::numeric_limits<int64_t>::max();
    AudioClipStore store;
    // Eight frames starting four samples before the largest position, so start plus length does
    // not fit in 64 bits.
    store.addClipBuffer(1, 0, makeMonoBuffer({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 44100),
                        top - 4, 0, 0);
    Outputs out(2, 16);
    store.render(out.get(), 2, 16, top - 10, 44100.0);
    EXPECT_EQ(out.data[0][5], 0.0f);
    // The span begins at top - 10, so index 6 is top - 4, the clip's first frame.
    EXPECT_EQ(out.data[0][6], 0.1f);
    EXPECT_EQ(out.data[0][9], 0.4f);
    EXPECT_EQ(out.data[0][10], 0.0f); // the timeline ends here

    Outputs early(2, 16);
    // The distance from here to the clip's start is also too large for 64 bits. The second span
    // runs from -8 to 7, across zero.
    store.render(early.get(), 2, 16, std::numeric_limits<int64_t>::min(), 44100.0);
    store.render(early.get(), 2, 16, -8, 44100.0);
    EXPECT_EQ(early.data[0], std::vector<float>(16, 0.0f));
}

TEST(AudioClipFiles, AddingReplacingAndFailedReAdding)
{
    TempDir dir;
    const std::string first = dir.file("first.wav");
    fixtures::writeFileBytes(first, fixtures::wavFloat32(std::vector<float>(1000, 0.25f), 1, 44100));
    const std::string second = dir.file("second.wav");
    // The samples are interleaved, so this is two stereo frames with 0.5 on the left and -0.5 on
    // the right.
    fixtures::writeFileBytes(second, fixtures::wavFloat32({0.5f, -0.5f, 0.5f, -0.5f}, 2, 44100));
    const std::string rateZero = dir.file("rate0.wav");
    fixtures::writeFileBytes(rateZero, fixtures::wavFloat32({0.5f, 0.5f}, 1, 0));
    const std::string notWav = dir.file("text.wav");
    fixtures::writeFileBytes(notWav, std::vector<uint8_t>(60, 'x'));

    AudioClipStore store;
    // A successful add must clear the old text, not just leave the string alone.
    std::string error = "stale";
    ASSERT_TRUE(addClipFile(store, 1, 2, first.c_str(), 0, 0, 0, error));
    EXPECT_EQ(error, "");
    store.setClipGain(1, 2.0f);
    AudioClip before;
    ASSERT_TRUE(store.getClip(1, before));

    // A failing re-add keeps the old clip playing, gain included.
    for (const std::string& bad : {notWav, dir.path() + "/missing.wav"})
    {
        error.clear();
        EXPECT_FALSE(addClipFile(store, 1, 3, bad.c_str(), 50, 0, 0, error));
        EXPECT_FALSE(error.empty());
        AudioClip kept;
        ASSERT_TRUE(store.getClip(1, kept));
        // The very same buffer, not a reloaded copy.
        EXPECT_EQ(kept.sample, before.sample);
        EXPECT_EQ(kept.gain, 2.0f);
        EXPECT_EQ(kept.startSample, 0);
        // The file's 0.25 at the gain of 2 that was set before the failed add.
        EXPECT_EQ(renderRange(store, 2, 0, 4, 44100.0).data[0][0], 0.5f);
    }
    // Drops the test's own copy of the record, and the sample pointer in it, before the clip is
    // replaced.
    before = AudioClip{};

    // Replacing takes the new file and resets the gain.
    ASSERT_TRUE(addClipFile(store, 1, 3, second.c_str(), 0, 0, 0, error));
    AudioClip replaced;
    ASSERT_TRUE(store.getClip(1, replaced));
    EXPECT_EQ(replaced.gain, 1.0f);
    EXPECT_EQ(replaced.trackId, 3);
    const Outputs out = renderRange(store, 2, 0, 4, 44100.0);
    EXPECT_EQ(out.data[0][0], 0.5f);
    EXPECT_EQ(out.data[1][0], -0.5f);
    replaced = AudioClip{};

    // A header rate of 0 cannot play: refused, nothing stored.
    EXPECT_FALSE(addClipFile(store, 2, 0, rateZero.c_str(), 0, 0, 0, error));
    EXPECT_EQ(error, "Unsupported WAV sample rate.");
    EXPECT_EQ(store.getNumClips(), 1u);
    EXPECT_FALSE(store.getClip(2, replaced));
    EXPECT_TRUE(store.removeClip(1));
    // The store is already empty after the removal, and clearing it again must do no harm.
    store.clearClips();
    EXPECT_EQ(store.getNumClips(), 0u);
}

TEST(AudioClipFiles, ReplacedRemovedAndClearedBuffersDieOnTheHostThread)
{
    const auto host = std::this_thread::get_id();
    // Outlives the scope below, because buffers report their end to it until the store and the
    // queue are gone.
    DeathRecorder recorder;
    {
        AudioClipStore store;
        // Declared after the store so that it is destroyed first: commands still waiting refer to
        // the store.
        RenderCommandQueue commands;
        commands.setRendererActive(true);
        std::atomic<bool> stop{false};
        std::thread audio(
            [&]
            {
                float l[128] = {}, r[128] = {};
                float* out[2] = {l, r};
                int64_t pos = 0;
                while (!stop.load())
                {
                    // A refused block is skipped completely: no commands, no rendering and no
                    // endBlock.
                    if (!commands.beginBlock())
                        continue;
                    // Commands take effect here, on the audio thread and between blocks of sound,
                    // so render never meets a half-changed clip list.
                    commands.applyPending();
                    store.render(out, 2, 128, pos, 44100.0);
                    commands.endBlock();
                    // Clips start below 2000 and last under 800 samples, so each round of 4096
                    // passes over all of them.
                    pos = (pos + 128) % 4096;
                }
            });
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        uint32_t i = 0;
        while (std::chrono::steady_clock::now() < until)
        {
            ++i;
            // With four ids, most inserts land on a clip that is still there and push out its
            // buffer.
            const int32_t clip = (int32_t)(i % 4);
            // The record and its buffer are made on the host thread, and the command only carries
            // them over.
            commands.post(rendercmd::InsertAudioClip{
                store,
                AudioClipStore::makeClipRecord(
                    clip, 0, recorder.make(std::vector<float>(500 + i % 300, 0.5f), 44100), i % 2000, 0, 0)});
            // Removes the clip inserted just above, often before the audio thread has played it.
            if (i % 5 == 0)
                commands.post(rendercmd::RemoveAudioClip{store, clip});
            if (i % 13 == 0)
                commands.post(rendercmd::ClearAudioClips{store});
            std::this_thread::yield();
        }
        stop = true;
        // The audio thread must have ended before the renderer is declared inactive and before the
        // store and queue go out of scope.
        audio.join();
        commands.setRendererActive(false);
    }
    // Counted after the scope has closed, when nothing may hold a buffer any more; a leaked one
    // would make the numbers differ.
    EXPECT_EQ(recorder.destroyed(), recorder.made.load());
    // Freeing memory can block, so not a single buffer may die on the audio thread, even when its
    // command took the last clip that used it.
    EXPECT_EQ(recorder.destroyedOn(host), recorder.destroyed());
}

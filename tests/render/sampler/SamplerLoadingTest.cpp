// Loading files into tracks, and where sample buffers end their life.

#include "SampleBuffers.h"
#include "SamplerBlock.h"
#include "SamplerFiles.h"
#include "render/RenderCommandQueue.h"
#include "render/RenderCommands.h"
#include "render/sampler/NativeSampler.h"

#include "SamplerTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace
{

// Runs fn on a thread of its own, standing in for the device's audio thread.
void onAudioThread(const std::function<void()>& fn)
{
    std::thread audio(fn);
    audio.join();
}

NativeSampler::TrackState stateOf(const NativeSampler& sampler, int32_t trackId)
{
    NativeSampler::TrackState state;
    EXPECT_TRUE(sampler.getTrackState(trackId, state));
    return state;
}

// Every voice stops, with no renderer to forget held notes.
struct StopAllVoices
{
    NativeSampler& sampler;
    void apply() noexcept { sampler.allVoicesOff(); }
};

} // namespace

TEST(NativeSamplerBuffers, ReplacedAndClearedBuffersDieOnTheHostThread)
{
    const auto host = std::this_thread::get_id();
    DeathRecorder recorder;
    {
        NativeSampler sampler;
        sampler.installSample(1, recorder.make(std::vector<float>(50, 0.5f), 44100), 60);
        onAudioThread(
            [&]
            {
                for (int i = 0; i < 3; ++i)
                    sampler.noteOn(1, 60 + i, 1.0f, 44100.0);
                float l[10] = {}, r[10] = {};
                float* out[2] = {l, r};
                renderSampler(sampler, out, 2, 10);
            });
        // Voices still play the first buffer: replacing it frees it here.
        sampler.installSample(1, recorder.make(std::vector<float>(50, 0.25f), 44100), 60);
        EXPECT_EQ(recorder.destroyed(), 1u);

        onAudioThread(
            [&]
            {
                float l[256] = {}, r[256] = {};
                float* out[2] = {l, r};
                sampler.noteOn(1, 72, 1.0f, 44100.0);
                renderSampler(sampler, out, 2, 256); // ends at the sample's end
                for (int i = 0; i < 70; ++i)         // fills and steals
                    sampler.noteOn(1, 40 + i % 5, 1.0f, 44100.0);
                sampler.noteOff(1, 40, 44100.0);
                renderSampler(sampler, out, 2, 256);
            });
        EXPECT_EQ(recorder.destroyed(), 1u);

        onAudioThread([&] { sampler.noteOn(1, 60, 1.0f, 44100.0); });
        sampler.clearTrack(1);
        EXPECT_EQ(recorder.destroyed(), 2u);

        sampler.installSample(2, recorder.make(std::vector<float>(5000, 0.5f), 44100), 60);
        onAudioThread([&] { sampler.noteOn(2, 60, 1.0f, 44100.0); });
        sampler.allVoicesOff();
        EXPECT_EQ(recorder.destroyed(), 2u);
    }
    EXPECT_EQ(recorder.destroyed(), 3u);
    EXPECT_EQ(recorder.destroyedOn(host), 3u);
}

// The audio thread plays, steals and ends voices without pause while the
// host installs, clears and silences by the engine's render commands; every
// buffer still dies on the host.
TEST(NativeSamplerBuffers, ConcurrentPlayingNeverFreesABufferOnTheAudioThread)
{
    const auto host = std::this_thread::get_id();
    DeathRecorder recorder;
    {
        NativeSampler sampler;
        RenderCommandQueue commands;
        commands.setRendererActive(true);
        std::atomic<bool> stop{false};
        std::thread audio(
            [&]
            {
                float l[64] = {}, r[64] = {};
                float* out[2] = {l, r};
                uint32_t n = 0;
                while (!stop.load())
                {
                    if (!commands.beginBlock())
                        continue;
                    commands.applyPending();
                    ++n;
                    sampler.noteOn((int32_t)(n % 3), (int32_t)(48 + n % 24), 1.0f, 44100.0);
                    if (n % 3 == 0)
                        sampler.noteOff((int32_t)(n % 3), (int32_t)(48 + (n / 3) % 24), 4000.0);
                    renderSampler(sampler, out, 2, 1 + (int)(n % 64));
                    commands.endBlock();
                }
            });
        for (int32_t track = 0; track < 3; ++track)
            commands.post(rendercmd::AdoptTrack{sampler, track, NativeSampler::makeTrackRecord()});
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        uint32_t i = 0;
        // At least 300 ms and at least 200 installs: a slow (sanitizer) build
        // gets as many installs as a fast one, only later.
        while (std::chrono::steady_clock::now() < until || i < 200)
        {
            ++i;
            const int32_t track = (int32_t)(i % 3);
            commands.post(rendercmd::InstallSample{
                sampler, track, recorder.make(std::vector<float>(20 + i % 200, 0.5f), 44100), 60, 0.0});
            if (i % 7 == 0)
                commands.post(rendercmd::ClearTrack{sampler, track});
            if (i % 11 == 0)
                commands.post(StopAllVoices{sampler});
            std::this_thread::yield();
        }
        stop = true;
        audio.join();
        commands.setRendererActive(false);
        EXPECT_GT(i, 100u);
        EXPECT_EQ(sampler.getNumTracks(), 3u);
    }
    EXPECT_EQ(recorder.destroyed(), recorder.made.load());
    EXPECT_EQ(recorder.destroyedOn(host), recorder.destroyed());
}

TEST(NativeSamplerLoading, WavFilesThroughBothLoads)
{
    TempDir dir;
    const std::string stereo = dir.file("stereo.wav");
    fixtures::writeFileBytes(stereo,
                             fixtures::wavFloat32({0.5f, -0.5f, 0.25f, -0.25f, 0.125f, -0.125f}, 2, 48000));
    const std::string rateZero = dir.file("rate0.wav");
    fixtures::writeFileBytes(rateZero, fixtures::wavFloat32({0.5f, 0.5f, 0.5f}, 1, 0));

    NativeSampler sampler;
    std::string error = "stale";
    ASSERT_TRUE(loadSampleIntoTrack(sampler, 1, stereo.c_str(), 200, error));
    EXPECT_EQ(error, "");
    auto loaded = stateOf(sampler, 1);
    ASSERT_NE(loaded.sample, nullptr);
    EXPECT_EQ(loaded.rootKey, 200); // stored as given
    EXPECT_EQ(loaded.sample->sampleRate, 48000);
    EXPECT_EQ(leftOf(*loaded.sample), (std::vector<float>{0.5f, 0.25f, 0.125f}));
    EXPECT_EQ(rightOf(*loaded.sample), (std::vector<float>{-0.5f, -0.25f, -0.125f}));

    // Loading while notes sound stops them at once.
    sampler.noteOn(1, 200, 1.0f, 48000.0);
    error = "stale";
    ASSERT_TRUE(loadInstrumentIntoTrack(sampler, 1, stereo.c_str(), 200, error));
    EXPECT_EQ(error, "");
    auto reloaded = stateOf(sampler, 1);
    EXPECT_EQ(reloaded.rootKey, 127); // the instrument path limits the key
    EXPECT_FALSE(reloaded.voices[0].active);

    // Header rate 0 cannot play: refused by both loads, the track stays empty.
    error.clear();
    EXPECT_FALSE(loadInstrumentIntoTrack(sampler, 2, rateZero.c_str(), 60, error));
    EXPECT_EQ(error, "Unsupported WAV sample rate.");
    NativeSampler::TrackState none;
    EXPECT_FALSE(sampler.getTrackState(2, none));
    error.clear();
    EXPECT_FALSE(loadSampleIntoTrack(sampler, 2, rateZero.c_str(), 60, error));
    EXPECT_EQ(error, "Unsupported WAV sample rate.");
    EXPECT_FALSE(sampler.getTrackState(2, none));

    // Reader failures pass the reader's message and leave the track alone.
    const std::string missing = dir.path() + "/missing.wav";
    error.clear();
    EXPECT_FALSE(loadSampleIntoTrack(sampler, 1, missing.c_str(), 60, error));
    EXPECT_EQ(error, "WAV file could not be opened.");
    error.clear();
    EXPECT_FALSE(loadInstrumentIntoTrack(sampler, 1, "piano.wave", 60, error));
    EXPECT_EQ(error, "Unsupported instrument format. Use WAV, SF2, SFZ or PAT.");
    EXPECT_EQ(stateOf(sampler, 1).sample, reloaded.sample);
}

// The Host driver's RenderAudioBlock, called as a host calls it (the built
// library, loaded with dlopen), under the real-time probe: on the host's
// thread a counted window of blocks of changing sizes over a busy timeline
// (sampler notes, live notes and controllers, clips, meters read meanwhile)
// makes no allocation, takes no lock and makes no system call.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "RealtimeProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::vector<uint8_t> rampWav(int frames)
{
    std::vector<int16_t> samples(static_cast<size_t>(frames));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<int>(i * 577 % 30000) - 15000);
    return fixtures::wav16(samples, 1, 48000);
}
} // namespace

TEST(HostDriverRealtime, RenderAudioBlockMakesNoAllocationLockOrSystemCall)
{
    EngineLibrary& lib = engineLibrary();
    fixtures::TempDir folder;
    const std::string sample = folder.file("ramp.wav");
    fixtures::writeFileBytes(sample, rampWav(48000 * 3));
    ASSERT_EQ(lib.SetDriverType("Host"), 1);
    ASSERT_EQ(lib.SetSampleRate(48000.0), 1) << lib.lastError();
    ASSERT_EQ(lib.SetBufferSize(1024), 1) << lib.lastError();
    ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
    // The rendering thread alone: the worker pool's wake-ups are system
    // calls of their own (RealtimeSafetyTest counts them).
    lib.SetRenderThreads(1);
    for (int track = 1; track <= 3; ++track)
        ASSERT_EQ(lib.LoadSampleToInstrument(track, sample.c_str(), 60), 1) << lib.lastError();
    ASSERT_EQ(lib.AddAudioClip(1, 4, sample.c_str(), 0, 0, 0), 1) << lib.lastError();
    for (int i = 0; i < 3000; ++i)
        lib.ScheduleMidiNoteSamples(1 + i % 3, i % 16, 40 + i % 40, 0.6f, 100 + i * 97, 800 + i % 3000);
    for (int i = 0; i < 3000; ++i)
        lib.ScheduleMidiMessageSamples(1 + i % 2, 0xB0 | (i % 16), 7, i % 128, 50 + i * 61);
    lib.SetMixerChannel(0, 0.8f, -0.2f, 0, 0);
    ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
    lib.PlayTransport();
    lib.PlayTestTone(220.0f, 0.05f);

    std::atomic<bool> counting{false};
    std::atomic<bool> done{false};
    std::atomic<long> countedBlocks{0};
    std::atomic<long> refused{0};
    std::thread host(
        [&]
        {
            std::vector<float> left(4096), right(4096);
            float* channels[2] = {left.data(), right.data()};
            const int sizes[] = {1, 64, 4096, 128, 7, 1024, 333, 2048};
            for (long block = 0; !done.load(); ++block)
            {
                const bool counted = counting.load();
                if (counted)
                    rtprobe::enter();
                const OrvanelBool rendered = lib.RenderAudioBlock(channels, 2, sizes[block % 8]);
                if (counted)
                {
                    rtprobe::leave();
                    countedBlocks.fetch_add(1);
                }
                if (rendered != 1)
                    refused.fetch_add(1);
            }
        });
    const auto busyHost = [&](double seconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n)
        {
            lib.SendMidiNoteOn(1 + n % 3, n % 16, 50 + n % 30, 0.7f);
            lib.SendMidiNoteOff(1 + (n + 5) % 3, (n + 5) % 16, 50 + (n + 5) % 30);
            lib.SendMidiMessage(1, 0xE0 | (n % 16), n % 128, 64);
            lib.SetTrackVolume(1 + n % 3, 0.5f + 0.01f * static_cast<float>(n % 50));
            lib.GetMixerMetersJson();
            lib.GetEngineStatusJson();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    busyHost(0.5); // warm-up
    rtprobe::reset();
    counting.store(true);
    busyHost(1.5);
    counting.store(false);
    done.store(true);
    host.join();
    lib.StopAudio();
    lib.ShutdownAudioEngine();
    lib.SetDriverType("ASIO");

    std::printf("[host driver] %ld blocks counted: allocations %ld, releases %ld, locks %ld, waits %ld, "
                "blocking calls %ld\n",
                countedBlocks.load(), rtprobe::total(rtprobe::Kind::allocation),
                rtprobe::total(rtprobe::Kind::release), rtprobe::total(rtprobe::Kind::lock),
                rtprobe::total(rtprobe::Kind::wait), rtprobe::total(rtprobe::Kind::blocking));
    const auto sites = rtprobe::sites();
    // The probe sees inside the loaded library: a text export takes the
    // engine's turn (a lock) and builds its text.
    rtprobe::reset();
    rtprobe::enter();
    lib.GetEngineStatusJson();
    rtprobe::leave();
    EXPECT_GT(rtprobe::total(rtprobe::Kind::lock), 0);

    EXPECT_GT(countedBlocks.load(), 100);
    EXPECT_EQ(refused.load(), 0);
    for (const auto& site : sites)
        ADD_FAILURE() << rtprobe::kindName(site.kind) << " on the host's audio thread: " << site.count
                      << " x " << site.call << " from " << site.function << " in " << site.module;
}

// Counts the global operator new calls of the rendering thread, so a test can
// show that steady-state rendering does not touch the heap.
#include "RenderTestSupport.h"
#include "SampleBuffers.h"
#include "render/AudioClipStore.h"
#include "render/BlockRenderer.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/NoteScheduler.h"
#include "render/TrackMeters.h"
#include "render/Transport.h"
#include "render/clips/MidiClipStore.h"
#include "render/sampler/NativeSampler.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

// Sanitizer runtimes bring their own operator new; there the test is skipped.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ORVANEL_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ORVANEL_SANITIZED_BUILD 1
#endif

#ifdef ORVANEL_SANITIZED_BUILD
// A stand-in that counts nothing, so the skipped test still compiles.
namespace allocation_counter
{
inline size_t allocations = 0;
struct Counting
{
    Counting() {}
};
} // namespace allocation_counter
#else
#include "ThreadAllocationCounter.h"
#endif

TEST(Allocation, SteadyStateBlocksDoNotAllocate)
{
#ifdef ORVANEL_SANITIZED_BUILD
    GTEST_SKIP() << "operator new belongs to the sanitizer runtime here";
#endif
    auto queue = std::make_unique<MidiEventQueue>();
    Transport transport;
    NoteScheduler scheduler;
    Mixer mixer;
    BlockRenderer renderer;
    ChannelBuffers buffers(10, 256);
    RecordingPlugins plugins(buffers.data[0].data(), 0.01f);
    renderer.setMidiQueue(queue.get());
    renderer.setTransport(&transport);
    renderer.setScheduler(&scheduler);
    renderer.setMixer(&mixer);
    renderer.setPluginHost(&plugins);
    renderer.prepare(48000.0, 256);
    renderer.setTestTone(true, 440.0f, 0.1f);

    // Host side, allowed to allocate: 200 mixer channels with the longest
    // values, and a dense timeline of notes reaching past the test.
    for (int i = 0; i < 200; ++i)
        mixer.setChannel(i % 2 ? -2147483647 + i : 2147483647 - i, 1.2345678f, -0.987654321f, i % 2, i % 3);
    for (int i = 0; i < 20000; ++i)
        scheduler.addNote(i % 8, i % 16, i % 128, 0.8f, int64_t(i) * 13, 1 + (i % 300));
    transport.play();

    for (int block = 0; block < 8; ++block)
        renderer.renderBlock(buffers.outputs(), 10, 256);

    // Only the audio side is counted: the live pushes and the blocks. The
    // host keeps adding mixer channels and notes in between, which must not
    // make the next block allocate either.
    size_t allocations = 0;
    for (int block = 0; block < 1000; ++block)
    {
        if (block % 5 == 0)
            mixer.setChannel(1000 + block, 0.5f, 0.25f, false, true);
        scheduler.addNote(block % 8, 0, 60, 0.5f, transport.getPositionSamples() + 300, 100);
        // A standing transport: the blocks still take in what the host adds
        // (bursts far beyond what one block takes), re-struck keys included.
        if (block == 400)
            transport.stop();
        if (block == 600)
            transport.play();
        if (block >= 400 && block < 600)
            for (int i = 0; i < 2000; ++i)
                scheduler.addNote(i % 8, 0, 60, 0.5f, 1000000 + int64_t(block) * 4000 + i, 1);
        if (plugins.log.size() > 60000)
            plugins.log.clear();

        {
            allocation_counter::Counting audioSide;
            queue->pushNoteOn(block % 8, 0, block % 128, 1.0f);
            queue->pushNoteOff(block % 8, 0, (block + 64) % 128);
            renderer.renderBlock(buffers.outputs(), 10, 256);
            allocations += allocation_counter::allocations;
        }
    }
    EXPECT_EQ(allocations, 0u);

    // The blocks really carried notes and meters.
    EXPECT_LT(scheduler.size(), 900000u);
    EXPECT_GT(scheduler.size(), 0u);
    EXPECT_NE(mixer.getMetersJson().find("\"id\":-2147483646"), std::string::npos);
}

// MIDI clips replaying under a loop that wraps inside blocks, edited between
// blocks (contents and records made on the host side, handed over the way
// render commands hand them), and audio clips through their tracks: the
// audio side never touches the heap.
TEST(Allocation, LoopedClipsAndTheirEditsDoNotAllocate)
{
#ifdef ORVANEL_SANITIZED_BUILD
    GTEST_SKIP() << "operator new belongs to the sanitizer runtime here";
#endif
    Transport transport;
    NativeSampler sampler;
    MidiClipStore midiClips;
    AudioClipStore audioClips;
    TrackMeters meters;
    BlockRenderer renderer;
    ChannelBuffers buffers(2, 256);
    renderer.setTransport(&transport);
    renderer.setSampler(&sampler);
    renderer.setMidiClips(&midiClips);
    renderer.setClips(&audioClips);
    renderer.setTrackMeters(&meters);
    renderer.prepare(48000.0, 256);
    sampler.installSample(1, makeNoiseBuffer(20000, 48000, 3), 60);
    audioClips.addClipBuffer(1, 7, makeNoiseBuffer(30000, 44100, 4), 100, 0, 0);
    audioClips.setClipFades(1, 500, 500);

    auto contentOfNotes = [](int count, int64_t spacing)
    {
        std::vector<MidiClipEvent> events;
        events.push_back(messageEvent(0xB0, 7, 100, 0));
        events.push_back(messageEvent(0xB0, 64, 127, 10));
        for (int i = 0; i < count; ++i)
            appendNote(events, i % 16, 40 + i % 40, 0.7f, i * spacing, spacing * 3);
        return contentOf(std::move(events));
    };
    auto record = MidiClipStore::makeClipRecord(1, 1, 0, 0, contentOfNotes(400, 37));
    midiClips.insertClip(record);
    transport.setLoop(1000, 9001, true);
    transport.play();
    for (int block = 0; block < 8; ++block)
        renderer.renderBlock(buffers.outputs(), 2, 256);

    size_t allocations = 0;
    for (int block = 0; block < 600; ++block)
    {
        // Host side: the next edit's content or record.
        MidiClipContentPtr fresh = block % 7 == 0 ? contentOfNotes(300 + block % 50, 41) : nullptr;
        auto replacement = block % 50 == 25 ? MidiClipStore::makeClipRecord(2, 1 + block % 3, 500, 8000,
                                                                            contentOfNotes(100, 53))
                                            : MidiClipStore::ClipRecord();
        MidiClipStore::ClipRecord removed;
        {
            allocation_counter::Counting audioSide;
            if (fresh != nullptr)
                midiClips.swapContent(1, fresh); // fresh now holds the old content
            if (!replacement.empty())
                midiClips.insertClip(replacement);
            if (block % 50 == 40)
                midiClips.removeClip(2, removed);
            if (block % 90 == 0)
                midiClips.moveClip(1, 1, block % 180 == 0 ? 0 : 300);
            if (block % 120 == 60)
                transport.setPositionSamples(5000); // a seek into the clip
            renderer.renderBlock(buffers.outputs(), 2, 256);
            allocations += allocation_counter::allocations;
        }
        // Freed here, on the host side: the old content and the removed clip.
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_GE(transport.getPositionSamples(), 1000);
    EXPECT_LT(transport.getPositionSamples(), 9001);
}

// The master reverb and chorus fed by track sends, with their settings and
// sends changed between blocks (as render commands change them) and a new
// rendering rate: the audio side never touches the heap.
TEST(Allocation, MasterEffectsAndTheirChangesDoNotAllocate)
{
#ifdef ORVANEL_SANITIZED_BUILD
    GTEST_SKIP() << "operator new belongs to the sanitizer runtime here";
#endif
    Transport transport;
    NoteScheduler scheduler;
    NativeSampler sampler;
    AudioClipStore audioClips;
    BlockRenderer renderer;
    ChannelBuffers buffers(2, 256);
    renderer.setTransport(&transport);
    renderer.setScheduler(&scheduler);
    renderer.setSampler(&sampler);
    renderer.setClips(&audioClips);
    renderer.prepare(48000.0, 256);
    sampler.installSample(1, makeNoiseBuffer(20000, 48000, 3), 60);
    sampler.installSample(2, makeNoiseBuffer(9000, 48000, 5), 60);
    audioClips.addClipBuffer(1, 3, makeNoiseBuffer(30000, 48000, 4), 100, 0, 0);
    for (int i = 0; i < 4000; ++i)
        scheduler.addNote(1 + i % 2, 0, 50 + i % 20, 0.8f, int64_t(i) * 300, 200);
    MasterEffects& effects = renderer.getMasterEffects();
    MasterEffectsSettings settings;
    settings.reverb.enabled = true;
    settings.chorus.enabled = true;
    effects.setSettings(settings);
    std::vector<TrackSend> sends{{1, 0.5f, 0.2f}, {2, 0.1f, 0.0f}, {3, 0.3f, 0.3f}};
    effects.swapTrackSends(sends);
    transport.play();
    for (int block = 0; block < 8; ++block)
        renderer.renderBlock(buffers.outputs(), 2, 256);

    size_t allocations = 0;
    bool heard = false;
    for (int block = 0; block < 1500; ++block)
    {
        // Host side: the next table of sends.
        std::vector<TrackSend> next;
        if (block % 100 == 50)
            next = {{1, 0.01f * static_cast<float>(block % 90), 0.1f}, {3, 0.2f, 0.0f}};
        if (block == 700)
            renderer.prepare(96000.0, 256);
        {
            allocation_counter::Counting audioSide;
            if (!next.empty())
                effects.swapTrackSends(next);
            if (block % 300 == 150)
            {
                settings.reverb.roomSize = 0.1f + 0.0005f * static_cast<float>(block);
                settings.chorus.voices = 1 + block % 7;
                settings.chorus.enabled = block % 600 != 150;
                effects.setSettings(settings);
            }
            renderer.renderBlock(buffers.outputs(), 2, 256);
            allocations += allocation_counter::allocations;
        }
        heard = heard || effects.isReverbSounding();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(heard);
    EXPECT_EQ(effects.getReverb().sampleRate(), 96000.0);
}

// The audio-thread operations allocate nothing in steady state: every
// allocation made on the calling thread while sendMidiEvent and the block
// protocol run is counted, the plug-ins' own included (they resolve
// operator new to this program's).

#include "support/Vst3TestSupport.h"

#include "ThreadAllocationCounter.h"

using allocation_counter::allocations;
using allocation_counter::counting;

using namespace vst3test;

TEST(Vst3Allocation, NotesAndRenderingAllocateNothingInSteadyState)
{
    unsetenv("DISPLAY");
    OrvanelVST3Host host;
    ASSERT_TRUE(host.loadPlugin(1, synthPath(), 3, 48000.0, 256)) << host.getLastError();
    ASSERT_TRUE(host.loadPlugin(2, synthPath(), 3, 48000.0, 256)) << host.getLastError();
    if (haveZamPlugins())
    {
        ASSERT_TRUE(host.loadPlugin(3, zamCompPath(), 4, 48000.0, 256)) << host.getLastError();
    }

    Output out(8, 1024);
    const auto cycle = [&](int round)
    {
        // A few notes per block, spans of several lengths, a span longer
        // than the prepared block.
        host.renderer().sendMidiEvent(noteOn(3, round % 16, 40 + round % 40, 0.7f), 0);
        host.renderer().sendMidiEvent(noteOn(4, 0, 60, 1.0f), 0);
        renderPlugins(host.renderer(), out.channels(), 8, 64, 48000.0);
        renderPlugins(host.renderer(), out.channels(), 2, 192, 48000.0);
        host.renderer().sendMidiEvent(noteOff(3, round % 16, 40 + round % 40), 0);
        renderPlugins(host.renderer(), out.channels(), 8, 700, 48000.0);
    };
    for (int round = 0; round < 50; ++round) // warm-up: first-use allocations inside the plug-ins
        cycle(round);

    // The counter sees allocations made on this thread.
    counting = true;
    delete new int(1);
    counting = false;
    ASSERT_EQ(allocations, 1u);
    allocations = 0;

    counting = true;
    for (int round = 0; round < 500; ++round)
        cycle(round);
    counting = false;
    EXPECT_EQ(allocations, 0u);
}

// Effects built with JUCE 7.0.5's plug-in wrapper (the test effect among
// them) allocate in every process call of their own (the wrapper copies a
// channel map), so the chains here are of zam-plugins, which do not.
TEST(Vst3Allocation, InsertChainsAndParameterChangesAllocateNothingInSteadyState)
{
    if (!haveZamPlugins())
        GTEST_SKIP() << "zam-plugins are not installed";
    unsetenv("DISPLAY");
    OrvanelVST3Host host;
    const char* const zamEq = "/usr/lib/vst3/ZamEQ2.vst3";
    const char* const stereoComp = "/usr/lib/vst3/ZamCompX2.vst3";
    ASSERT_TRUE(host.loadPlugin(1, synthPath(), 3, 48000.0, 256)) << host.getLastError();
    ASSERT_TRUE(host.loadEffect(2, zamCompPath(), 3, 0, 48000.0, 256)) << host.getLastError();
    ASSERT_TRUE(host.loadEffect(3, zamEq, 3, 1, 48000.0, 256)) << host.getLastError();
    ASSERT_TRUE(host.loadEffect(4, stereoComp, 5, 0, 48000.0, 256)) << host.getLastError();
    ASSERT_TRUE(host.loadMasterEffect(5, stereoComp, 0, 48000.0, 256)) << host.getLastError();

    Output out(2, 1024);
    int64_t position = 0;
    const auto cycle = [&](int round)
    {
        // Blocks of several lengths, one longer than the prepared block,
        // and parameter changes inside them.
        for (int length : {64, 192, 700})
        {
            host.scheduleParameter(2 + round % 4, 3, 0.01f * static_cast<float>(round % 100),
                                   position + length / 3);
            host.renderer().sendMidiEvent(noteOn(3, round % 16, 40 + round % 40, 0.7f), 0);
            BlockTiming timing;
            timing.timelineSample = position;
            timing.playing = true;
            timing.sampleRate = 48000.0;
            size_t count = 0;
            host.renderer().beginBlock(length, timing, count);
            EXPECT_EQ(count, 2u);
            for (size_t bus = 0; bus < count; ++bus)
                host.renderer().renderTrackChain(bus, length, timing);
            host.renderer().alignDirectSound(out.channels(), 2, length);
            host.renderer().renderMaster(out.channels(), 2, length, timing);
            position += length;
        }
    };
    for (int round = 0; round < 50; ++round) // warm-up: first-use allocations inside the plug-ins
        cycle(round);

    counting = true;
    for (int round = 0; round < 300; ++round)
        cycle(round);
    counting = false;
    EXPECT_EQ(allocations, 0);
}

// The sampler and clip calls of the audio thread, counted for allocations
// and releases on the calling thread.

#include "SamplerBlock.h"
#include "render/AudioClipStore.h"
#include "render/sampler/NativeSampler.h"

#include "SamplerTestSupport.h"
#include "ThreadAllocationCounter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

using allocation_counter::allocations;
using allocation_counter::Counting;
using allocation_counter::releases;

TEST(AudioThreadAllocation, SteadyStateNotesAndRenderNeitherAllocateNorFree)
{
    NativeSampler sampler;
    sampler.installSample(1, makeBuffer(makeWave(3000, 1), makeWave(3000, 2), 48000), 60);
    sampler.installSample(2, makeConstantBuffer(0.5f, 400, 22050), 60);
    sampler.createTrack(3); // no sample
    Outputs out(2, 512);
    Outputs mono(1, 512);
    sampler.noteOn(1, 60, 1.0f, 44100.0);
    renderSampler(sampler, out.get(), 2, 512);
    NativeSampler::TrackRecord record = NativeSampler::makeTrackRecord();

    {
        Counting scope;
        for (int i = 0; i < 2000; ++i)
        {
            // Fills, steals, releases and runs voices off the sample's end.
            sampler.noteOn(1 + i % 3, 30 + i % 60, 0.8f, 44100.0);
            if (i % 4 == 0)
                sampler.noteOff(1 + i % 3, 30 + (i / 4) % 60, 44100.0);
            sampler.noteOff(77, 60, 44100.0); // unknown track
            if (i % 5 == 0)
                renderSampler(sampler, mono.get(), 1, 1 + i % 512);
            else
                renderSampler(sampler, out.get(), 2, 1 + i % 512);
        }
        // Notes for track numbers without a record do nothing at all, and
        // a record made on the host side is adopted without allocating.
        for (int32_t t = 0; t < 100; ++t)
            sampler.noteOn(100 + t, 60, 1.0f, 44100.0);
        sampler.adoptTrack(300, record);
        sampler.noteOn(300, 60, 1.0f, 44100.0);
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(releases, 0u);
    }
    EXPECT_EQ(sampler.getNumTracks(), 4u);
}

TEST(AudioThreadAllocation, ClipRenderNeitherAllocatesNorFrees)
{
    AudioClipStore store;
    store.addClipBuffer(1, 0, makeBuffer(makeWave(5000, 1), makeWave(5000, 2), 48000), 100, 10, 0);
    store.addClipBuffer(2, 0, makeConstantBuffer(0.5f, 3000, 22050), 0, 0, 2500);
    Outputs out(2, 256);
    Outputs mono(1, 256);
    Counting scope;
    for (int64_t pos = 0; pos < 12000; pos += 256)
    {
        store.render(out.get(), 2, 256, pos, 44100.0);
        store.render(mono.get(), 1, 256, pos, 48000.0);
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(releases, 0u);
}

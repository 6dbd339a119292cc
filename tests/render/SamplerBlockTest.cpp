// NativeSampler::renderBlock against the span-by-span algorithm it replaces:
// the block split at every note offset, the sampler rendering every span and
// taking each note between the spans. Both must give the same samples bit
// for bit and leave every voice in the same state.
//
// The program replaces the global allocation operators to count what the
// audio-thread calls allocate; it is built over each kernel set.

#include "SamplerBlock.h"
#include "SampleBuffers.h"
#include "ThreadAllocationCounter.h"
#include "render/NoteScheduler.h"
#include "render/sampler/NativeSampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

using allocation_counter::allocations;
using allocation_counter::counting;
using allocation_counter::releases;

namespace
{

// The algorithm renderBlock replaces, as the block renderer ran it.
void renderSpanBySpan(NativeSampler& sampler, float* const* outputs, int numChannels, int numSamples,
                      const std::vector<ScheduledNote>& notes, double rate)
{
    std::vector<float*> span(static_cast<size_t>(numChannels > 0 ? numChannels : 1), nullptr);
    auto renderSpan = [&](int start, int length)
    {
        for (int c = 0; c < numChannels; ++c)
            span[static_cast<size_t>(c)] = outputs[c] != nullptr ? outputs[c] + start : nullptr;
        renderSampler(sampler, span.data(), numChannels, length);
    };
    int cursor = 0;
    for (const ScheduledNote& note : notes)
    {
        int split = note.blockOffset < numSamples ? note.blockOffset : numSamples;
        split = split > 0 ? split : 0;
        if (split > cursor)
        {
            renderSpan(cursor, split - cursor);
            cursor = split;
        }
        if (note.isNoteOn && note.velocity > 0.0f)
            sampler.noteOn(note.trackId, note.channel, note.note, note.velocity, rate);
        else
            sampler.noteOff(note.trackId, note.channel, note.note, rate);
    }
    if (cursor < numSamples)
        renderSpan(cursor, numSamples - cursor);
}

// Every field of every voice of every track, and the track list itself.
void expectSameState(const NativeSampler& a, const NativeSampler& b, const std::vector<int32_t>& ids,
                     const std::string& where)
{
    ASSERT_EQ(a.getNumTracks(), b.getNumTracks()) << where;
    for (int32_t id : ids)
    {
        NativeSampler::TrackState sa;
        NativeSampler::TrackState sb;
        const bool hasA = a.getTrackState(id, sa);
        ASSERT_EQ(hasA, b.getTrackState(id, sb)) << where << " track " << id;
        if (!hasA)
            continue;
        ASSERT_EQ(sa.stealCounter, sb.stealCounter) << where << " track " << id;
        for (size_t v = 0; v < sa.voices.size(); ++v)
        {
            const auto& x = sa.voices[v];
            const auto& y = sb.voices[v];
            const bool same = x.active == y.active && x.releasing == y.releasing && x.note == y.note &&
                              std::memcmp(&x.position, &y.position, sizeof x.position) == 0 &&
                              std::memcmp(&x.increment, &y.increment, sizeof x.increment) == 0 &&
                              x.velocity == y.velocity && x.releaseStartLevel == y.releaseStartLevel &&
                              x.releaseRemaining == y.releaseRemaining && x.releaseTotal == y.releaseTotal &&
                              (x.sample != nullptr) == (y.sample != nullptr);
            ASSERT_TRUE(same) << where << " track " << id << " voice " << v;
        }
    }
}

// Two samplers set up alike; the test drives one with renderBlock and the
// other span by span.
struct Pair
{
    NativeSampler whole;
    NativeSampler spans;

    template <typename F> void both(F&& f)
    {
        f(whole);
        f(spans);
    }
};

// The track numbers the tests play: sounding ones with samples of all sizes
// and rates, one without a sample, one with an unplayable sample, and
// numbers that do not exist until a note-on names them.
const std::vector<int32_t> trackIds = {-7, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 500, 1000, 77, 78};

void setUpTracks(Pair& pair)
{
    const size_t frames[] = {40, 300, 2000, 9000, 70000, 3, 1200, 257, 640, 31000, 5000, 128, 2};
    const int32_t rates[] = {44100, 48000,  22050, 96000, 8000,  44100, 11025,
                             48000, 192000, 44100, 32000, 48000, 44100};
    const int32_t roots[] = {60, 48, 72, 60, 0, 127, 60, 59, 61, 60, 36, 84, 60};
    for (int t = 0; t < 13; ++t)
    {
        SampleBufferPtr buffer = makeNoiseBuffer(frames[t], rates[t], static_cast<uint32_t>(t + 1));
        const int32_t id = trackIds[static_cast<size_t>(t)];
        pair.both([&](NativeSampler& s) { s.installSample(id, buffer, roots[t]); });
    }
    pair.both([](NativeSampler& s) { s.createTrack(500); });
    SampleBufferPtr unplayable = makeNoiseBuffer(100, 0, 99);
    pair.both([&](NativeSampler& s) { s.installSample(1000, unplayable, 60); });
}

struct Channels
{
    Channels(int channels, int samples) : data(static_cast<size_t>(channels), std::vector<float>(samples)) {}
    std::vector<std::vector<float>> data;
};

// Channel layouts a block may come with: which of the channels are null.
struct Layout
{
    int numChannels;
    bool null0;
    bool null1;
};
const Layout layouts[] = {{2, false, false}, {2, false, false}, {2, false, false}, {1, false, false},
                          {2, false, true},  {2, true, false},  {2, true, true},   {3, false, false},
                          {0, false, false}, {1, true, false}};

} // namespace

TEST(SamplerBlockRender, RandomBlocksMatchSpanBySpanRenderingBitForBit)
{
    Pair pair;
    setUpTracks(pair);
    std::mt19937 rng(20240611u);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](int percent) { return uniform(0, 99) < percent; };

    const int sizes[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 64, 255, 256, 512};
    const double rates[] = {48000.0, 44100.0, 96000.0, 22050.0, 48000.0, 44100.0, 0.0, -48000.0, 37111.5};
    int blocksWithNotes = 0;
    int spansSeen = 0;
    for (int block = 0; block < 3000; ++block)
    {
        const int numSamples = chance(70) ? sizes[uniform(0, 13)] : uniform(1, 700);
        const Layout layout = layouts[uniform(0, 9)];
        // Mostly one rate, now and then another one or an unusable one.
        const double rate = chance(85) ? 48000.0 : rates[uniform(0, 8)];

        // The host changes settings between blocks.
        if (chance(10))
        {
            const int32_t id = trackIds[static_cast<size_t>(uniform(0, 16))];
            const int what = uniform(0, 3);
            const float value = static_cast<float>(uniform(-120, 120)) / 50.0f;
            const bool flag = chance(30);
            pair.both(
                [&](NativeSampler& s)
                {
                    if (what == 0)
                        s.setTrackMute(id, flag);
                    else if (what == 1)
                        s.setTrackSolo(id, flag);
                    else if (what == 2)
                        s.setTrackPan(id, value);
                    else
                        s.setTrackVolume(id, value);
                });
        }
        if (block % 400 == 399) // no solo stays for long
            for (int32_t id : trackIds)
                pair.both([&](NativeSampler& s) { s.setTrackSolo(id, false); });

        // The block's notes: offsets before, at and after both ends, many at
        // one offset, mostly in order, sometimes not; now and then a burst on
        // one track that takes over voices.
        std::vector<ScheduledNote> notes;
        const int count = chance(20) ? 0 : (chance(8) ? uniform(60, 150) : uniform(1, 30));
        const int32_t burstTrack = trackIds[static_cast<size_t>(uniform(0, 5))];
        const bool burst = count > 50;
        for (int n = 0; n < count; ++n)
        {
            ScheduledNote note{};
            const int kind = uniform(0, 9);
            if (kind == 0)
                note.blockOffset = 0;
            else if (kind == 1)
                note.blockOffset = numSamples;
            else if (kind == 2)
                note.blockOffset = uniform(-5, -1);
            else if (kind == 3)
                note.blockOffset = numSamples + uniform(1, 5);
            else if (kind == 4 && !notes.empty())
                note.blockOffset = notes.back().blockOffset;
            else
                note.blockOffset = uniform(0, numSamples > 0 ? numSamples : 0);
            note.trackId = burst && chance(80) ? burstTrack : trackIds[static_cast<size_t>(uniform(0, 16))];
            note.channel = uniform(0, 15);
            note.note = uniform(0, 9) == 0 ? uniform(0, 127) : uniform(55, 66);
            note.isNoteOn = burst ? chance(85) : chance(55);
            const int velocity = uniform(0, 9);
            note.velocity = !note.isNoteOn  ? 0.0f
                            : velocity == 0 ? 0.0f // a note-on that ends the key
                            : velocity == 1 ? 1.7f // limited to 1
                            : velocity == 2 ? 1.0f
                                            : static_cast<float>(uniform(1, 1000)) / 1000.0f;
            notes.push_back(note);
        }
        if (chance(80))
            std::stable_sort(notes.begin(), notes.end(),
                             [](const ScheduledNote& a, const ScheduledNote& b)
                             { return a.blockOffset < b.blockOffset; });
        blocksWithNotes += notes.empty() ? 0 : 1;
        spansSeen += static_cast<int>(notes.size()) + 1;

        // The same garbage in both outputs: the sampler adds to what is there.
        const int channelCount = layout.numChannels > 0 ? layout.numChannels : 1;
        Channels a(channelCount, numSamples);
        Channels b(channelCount, numSamples);
        for (int c = 0; c < channelCount; ++c)
            for (int i = 0; i < numSamples; ++i)
                a.data[c][i] = b.data[c][i] = static_cast<float>(uniform(-1000, 1000)) / 4096.0f;
        std::vector<float*> pa;
        std::vector<float*> pb;
        for (int c = 0; c < channelCount; ++c)
        {
            const bool isNull = (c == 0 && layout.null0) || (c == 1 && layout.null1);
            pa.push_back(isNull ? nullptr : a.data[c].data());
            pb.push_back(isNull ? nullptr : b.data[c].data());
        }

        renderSamplerBlock(pair.whole, pa.data(), layout.numChannels, numSamples, notes.data(), notes.size(),
                           rate);
        renderSpanBySpan(pair.spans, pb.data(), layout.numChannels, numSamples, notes, rate);

        const std::string where = "block " + std::to_string(block);
        for (int c = 0; c < channelCount && numSamples > 0; ++c)
            ASSERT_EQ(0, std::memcmp(a.data[c].data(), b.data[c].data(), sizeof(float) * numSamples))
                << where << " channel " << c;
        expectSameState(pair.whole, pair.spans, trackIds, where);
    }
    EXPECT_GT(blocksWithNotes, 2000);

    // The run really sounded: some voices are still playing, and the
    // steady rate made voices take over others.
    NativeSampler::TrackState state;
    uint64_t steals = 0;
    for (int32_t id : trackIds)
        if (pair.whole.getTrackState(id, state))
            steals += state.stealCounter;
    EXPECT_GT(steals, 0u);
}

// More notes than renderBlock links at once: the block is worked through in
// stretches, which must not show in the result either, also with many notes
// at the offset where one stretch hands over to the next.
TEST(SamplerBlockRender, BlocksWithMoreNotesThanOneStretchMatchSpanBySpan)
{
    Pair pair;
    setUpTracks(pair);
    std::mt19937 rng(7u);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int numSamples = 1024;
    for (int block = 0; block < 6; ++block)
    {
        const size_t count = NativeSampler::reservedBlockNotes * 2 + 17 + static_cast<size_t>(block) * 311;
        std::vector<ScheduledNote> notes(count);
        for (size_t n = 0; n < count; ++n)
        {
            ScheduledNote& note = notes[n];
            note.blockOffset = static_cast<int32_t>(n * numSamples / count);
            // A crowd of notes at one offset across the first hand-over.
            if (n + 40 >= NativeSampler::reservedBlockNotes && n < NativeSampler::reservedBlockNotes + 40)
                note.blockOffset = notes[NativeSampler::reservedBlockNotes - 40].blockOffset;
            note.trackId = trackIds[static_cast<size_t>(uniform(0, 16))];
            note.note = uniform(55, 66);
            note.isNoteOn = uniform(0, 2) != 0;
            note.velocity = note.isNoteOn ? static_cast<float>(uniform(0, 100)) / 100.0f : 0.0f;
        }
        Channels a(2, numSamples);
        Channels b(2, numSamples);
        float* pa[] = {a.data[0].data(), a.data[1].data()};
        float* pb[] = {b.data[0].data(), b.data[1].data()};
        renderSamplerBlock(pair.whole, pa, 2, numSamples, notes.data(), notes.size(), 44100.0);
        renderSpanBySpan(pair.spans, pb, 2, numSamples, notes, 44100.0);
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(0, std::memcmp(a.data[c].data(), b.data[c].data(), sizeof(float) * numSamples))
                << "block " << block << " channel " << c;
        expectSameState(pair.whole, pair.spans, trackIds, "block " + std::to_string(block));
    }
}

TEST(SamplerBlockRender, BlocksWithNotesNeitherAllocateNorFree)
{
    NativeSampler sampler;
    sampler.installSample(1, makeNoiseBuffer(3000, 48000, 1), 60);
    sampler.installSample(2, makeNoiseBuffer(400, 22050, 2), 60);
    sampler.createTrack(3); // no sample
    std::vector<float> left(512);
    std::vector<float> right(512);
    float* stereo[] = {left.data(), right.data()};
    std::vector<ScheduledNote> notes(NativeSampler::reservedBlockNotes + 100);
    counting = true;
    allocations = 0;
    releases = 0;
    for (int block = 0; block < 500; ++block)
    {
        // Up to more notes than one stretch, on tracks with and without
        // samples and on one that does not exist; voices fill, are taken
        // over, released and run off their sample's end.
        const size_t count = block % 50 == 0 ? notes.size() : static_cast<size_t>(block % 40);
        for (size_t n = 0; n < count; ++n)
        {
            ScheduledNote& note = notes[n];
            note.blockOffset = static_cast<int32_t>((n * 37 + static_cast<size_t>(block)) % 520);
            note.trackId = static_cast<int32_t>(1 + (n + static_cast<size_t>(block)) % 4);
            note.note = static_cast<int32_t>(40 + n % 30);
            note.isNoteOn = n % 3 != 0;
            note.velocity = note.isNoteOn ? 0.8f : 0.0f;
        }
        if (count > 0)
            notes[0].trackId = 4; // never created: a note-off of it does nothing
        renderSamplerBlock(sampler, stereo, block % 7 == 0 ? 1 : 2, 1 + block % 512, notes.data(), count,
                           44100.0);
    }
    counting = false;
    // Track 4 was made by its first note-on, from the spare records.
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(releases, 0u);
}

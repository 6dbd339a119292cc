// Whole instruments on the sampler's tracks: notes at their offsets inside
// the block, the track's volume, pan, mute and solo over both kinds of
// track, and the instrument handed back when the track is cleared or given
// another one.

#include "InstrumentFixtures.h"
#include "SamplerBlock.h"
#include "ThreadAllocationCounter.h"

#include "SampleBuffers.h"
#include "render/sampler/NativeSampler.h"

#include <gtest/gtest.h>

namespace
{
constexpr double rate = 48000.0;
// A whole instrument's channels start at General MIDI's volume of 100.
constexpr float gmVolume = (100.0f / 127.0f) * (100.0f / 127.0f);

struct Block
{
    explicit Block(int n) : left(n, 0.0f), right(n, 0.0f), pointers{left.data(), right.data()} {}
    std::vector<float> left, right;
    float* pointers[2];
};

ScheduledNote noteAt(int32_t track, int32_t offset, int32_t key, bool on)
{
    return {0, offset, track, 0, key, on ? 1.0f : 0.0f, on};
}

std::unique_ptr<InstrumentVoicePool> constantInstrument(float level)
{
    return std::make_unique<InstrumentVoicePool>(programOf({plainRegion(constantSample(level, 48000))}),
                                                 rate);
}

void adopt(NativeSampler& sampler, int32_t track)
{
    NativeSampler::TrackRecord record = NativeSampler::makeTrackRecord();
    sampler.adoptTrack(track, record);
}
} // namespace

TEST(InstrumentTrack, NotesStartAtTheirOffsetsThroughTheTracksStrip)
{
    NativeSampler sampler;
    adopt(sampler, 1);
    EXPECT_EQ(sampler.installInstrument(1, constantInstrument(0.5f)), nullptr);
    sampler.setTrackVolume(1, 0.5f);
    sampler.setTrackPan(1, 0.5f); // right full, left at half

    const ScheduledNote notes[] = {noteAt(1, 100, 60, true), noteAt(1, 300, 60, false)};
    Block block(512);
    renderSamplerBlock(sampler, block.pointers, 2, 512, notes, 2, rate);
    EXPECT_EQ(block.left[99], 0.0f);
    EXPECT_NEAR(block.left[100], 0.5f * 0.5f * 0.5f * gmVolume, 1e-5);
    EXPECT_NEAR(block.right[100], 0.5f * 0.5f * gmVolume, 1e-5);
    EXPECT_NEAR(block.left[299], 0.5f * 0.5f * 0.5f * gmVolume, 1e-5);
    EXPECT_LT(block.left[511], block.left[299]) << "released at 300";
    NativeSampler::TrackState state;
    ASSERT_TRUE(sampler.getTrackState(1, state));
    EXPECT_GE(state.instrumentVoices, 0); // the track plays an instrument
}

TEST(InstrumentTrack, MuteAndSoloCountBothKindsOfTrack)
{
    NativeSampler sampler;
    adopt(sampler, 1);
    sampler.installInstrument(1, constantInstrument(0.25f));
    sampler.installSample(2, makeConstantBuffer(0.5f, 48000, 48000), 60);
    const ScheduledNote notes[] = {noteAt(1, 0, 60, true), noteAt(2, 0, 60, true)};

    const struct
    {
        bool muteInstrument, soloSample;
        float expected;
    } cases[] = {{false, false, 0.5f + 0.25f * gmVolume}, {true, false, 0.5f}, {false, true, 0.5f}};
    for (const auto& c : cases)
    {
        sampler.allVoicesOff();
        sampler.setTrackMute(1, c.muteInstrument);
        sampler.setTrackSolo(2, c.soloSample);
        Block block(64);
        renderSamplerBlock(sampler, block.pointers, 2, 64, notes, 2, rate);
        EXPECT_NEAR(block.left[10], c.expected, 1e-5) << c.muteInstrument << c.soloSample;
    }
}

TEST(InstrumentTrack, ClearingAndReplacingHandTheInstrumentBackAndRenderingAllocatesNothing)
{
    NativeSampler sampler;
    adopt(sampler, 3);
    sampler.installInstrument(3, constantInstrument(0.5f));
    std::unique_ptr<InstrumentVoicePool> next = constantInstrument(0.1f);
    const ScheduledNote notes[] = {noteAt(3, 5, 64, true)};
    Block block(256);
    std::unique_ptr<InstrumentVoicePool> old;
    {
        allocation_counter::Counting scope;
        old = sampler.installInstrument(3, std::move(next));
        renderSamplerBlock(sampler, block.pointers, 2, 256, notes, 1, rate);
        EXPECT_EQ(allocation_counter::allocations, 0u);
        EXPECT_EQ(allocation_counter::releases, 0u);
    }
    EXPECT_NE(old, nullptr);
    EXPECT_NEAR(block.left[5], 0.1f * gmVolume, 1e-5);

    SampleBufferPtr sample;
    std::unique_ptr<InstrumentVoicePool> instrument;
    std::unique_ptr<InstrumentPresetTable> presets;
    sampler.clearTrack(3, sample, instrument, presets);
    EXPECT_NE(instrument, nullptr);
    EXPECT_EQ(sampler.installInstrument(99, constantInstrument(0.5f)) != nullptr, true)
        << "a track without a record gives the instrument back";
}

// A SoundFont's presets on one track: program changes choose the channel's
// preset (the drum channel its kit), volume follows CC 7 and the sustain
// pedal holds note-offs back, all on the audio thread without allocating.
TEST(InstrumentTrack, ProgramChangesChooseEachChannelsPresetAndControllersApply)
{
    const InstrumentProgramPtr piano = programOf({plainRegion(constantSample(0.5f, 48000))});
    auto table =
        InstrumentPresetTable::of({{{0, 0}, piano},
                                   {{0, 5}, programOf({plainRegion(constantSample(0.1f, 48000))})},
                                   {{128, 0}, programOf({plainRegion(constantSample(0.3f, 48000))})}});
    auto pool = std::make_unique<InstrumentVoicePool>(piano, rate);
    pool->setChannelProgram(9, table->find(128, 0));
    NativeSampler sampler;
    adopt(sampler, 1);
    sampler.installInstrument(1, pool, table);
    EXPECT_EQ(pool, nullptr);

    auto levelOf = [&](std::vector<ScheduledNote> events)
    {
        sampler.allVoicesOff();
        Block block(256);
        allocation_counter::Counting scope;
        renderSamplerBlock(sampler, block.pointers, 2, 256, events.data(), events.size(), rate);
        EXPECT_EQ(allocation_counter::allocations, 0u);
        return block.left[200];
    };
    EXPECT_NEAR(levelOf({noteAt(1, 0, 60, true)}), 0.5f * gmVolume, 1e-5);
    EXPECT_NEAR(levelOf({channelMessageEvent(0, 1, 0xC0, 5, 0), noteAt(1, 10, 60, true)}), 0.1f * gmVolume,
                1e-5);
    ScheduledNote drum = noteAt(1, 0, 38, true);
    drum.channel = 9;
    EXPECT_NEAR(levelOf({drum}), 0.3f * gmVolume, 1e-5);
    // Program 7 is not in the bank: the channel keeps its preset.
    EXPECT_NEAR(levelOf({channelMessageEvent(0, 1, 0xC0, 7, 0), noteAt(1, 10, 60, true)}), 0.1f * gmVolume,
                1e-5);
    const float half = (64.0f / 127.0f) * (64.0f / 127.0f);
    EXPECT_NEAR(levelOf({channelMessageEvent(0, 1, 0xC0, 0, 0), channelMessageEvent(0, 1, 0xB0, 7, 64),
                         noteAt(1, 10, 60, true)}),
                0.5f * half, 1e-5);
    // Pedal down, note-off at 50: the note sounds on; pedal up releases it.
    const float held =
        levelOf({channelMessageEvent(0, 1, 0xB0, 7, 127), channelMessageEvent(0, 1, 0xB0, 64, 127),
                 noteAt(1, 0, 60, true), noteAt(1, 50, 60, false)});
    EXPECT_NEAR(held, 0.5f, 1e-5);
    Block after(256);
    const ScheduledNote up[] = {channelMessageEvent(0, 1, 0xB0, 64, 0)};
    renderSamplerBlock(sampler, after.pointers, 2, 256, up, 1, rate);
    EXPECT_LT(after.left[255], 0.5f) << "released when the pedal went up";
}

// Sostenuto with and without the sustain pedal: which keys still sound after
// a sequence of notes and pedal moves, each key at its own level (60 0.1,
// 62 0.2, 64 0.4), on the audio thread without allocating.
TEST(InstrumentTrack, SostenutoHoldsTheKeysDownWhenItWentDown)
{
    std::vector<InstrumentRegion> regions;
    for (const auto& [key, level] : {std::pair<int, float>{60, 0.1f}, {62, 0.2f}, {64, 0.4f}})
    {
        InstrumentRegion r = plainRegion(constantSample(level, 48000));
        r.loKey = r.hiKey = r.rootKey = key;
        regions.push_back(r);
    }
    auto pool = std::make_unique<InstrumentVoicePool>(programOf(regions), rate);
    NativeSampler sampler;
    adopt(sampler, 1);
    sampler.installInstrument(1, std::move(pool));
    const auto cc = [](int offset, int controller, int value)
    {
        ScheduledNote e = channelMessageEvent(0, 1, 0xB0, controller, value);
        e.blockOffset = offset;
        return e;
    };
    struct Case
    {
        const char* what;
        std::vector<ScheduledNote> events;
        float level; // at the end of the block
    };
    const Case cases[] = {
        {"held, then let go under the pedal",
         {noteAt(1, 0, 60, true), cc(10, 66, 127), noteAt(1, 20, 60, false)},
         0.1f},
        {"struck after the pedal", {cc(0, 66, 127), noteAt(1, 10, 62, true), noteAt(1, 20, 62, false)}, 0.0f},
        {"let go before the pedal", {noteAt(1, 0, 64, true), noteAt(1, 5, 64, false), cc(10, 66, 127)}, 0.0f},
        {"the pedal up ends it",
         {noteAt(1, 0, 60, true), cc(10, 66, 127), noteAt(1, 20, 60, false), cc(30, 66, 0)},
         0.0f},
        {"only the keys down when it went down",
         {noteAt(1, 0, 60, true), noteAt(1, 0, 64, true), noteAt(1, 5, 64, false), cc(10, 66, 127),
          noteAt(1, 12, 62, true), noteAt(1, 20, 60, false), noteAt(1, 21, 62, false)},
         0.1f},
        {"sustain let up while sostenuto holds",
         {cc(0, 64, 127), noteAt(1, 0, 60, true), noteAt(1, 0, 62, true), cc(10, 66, 127),
          noteAt(1, 20, 60, false), noteAt(1, 20, 62, false), cc(30, 64, 0)},
         0.3f},
        {"sostenuto let up while sustain holds",
         {noteAt(1, 0, 60, true), cc(10, 66, 127), noteAt(1, 20, 60, false), cc(25, 64, 127), cc(30, 66, 0)},
         0.1f},
        {"then sustain let up too",
         {noteAt(1, 0, 60, true), cc(10, 66, 127), noteAt(1, 20, 60, false), cc(25, 64, 127), cc(30, 66, 0),
          cc(40, 64, 0)},
         0.0f},
        {"reset all controllers lets both go",
         {noteAt(1, 0, 60, true), cc(10, 66, 127), noteAt(1, 20, 60, false), cc(30, 121, 0)},
         0.0f},
    };
    for (const Case& c : cases)
    {
        sampler.allVoicesOff();
        Block block(2048);
        {
            allocation_counter::Counting scope;
            renderSamplerBlock(sampler, block.pointers, 2, 2048, c.events.data(), c.events.size(), rate);
            EXPECT_EQ(allocation_counter::allocations, 0u) << c.what;
        }
        EXPECT_NEAR(block.left[2047], c.level * gmVolume, 1e-4) << c.what;
        // Pedals up for the next case.
        const ScheduledNote up[] = {cc(0, 64, 0), cc(0, 66, 0)};
        Block rest(64);
        renderSamplerBlock(sampler, rest.pointers, 2, 64, up, 2, rate);
    }
}

// System exclusive runs and a preset being built, on the audio thread without
// allocating: master volume scales the channels, a GS rhythm part plays the
// kit, a reset brings both back; a channel waits silently for a preset that
// is not built yet and plays it from the first note after it is.
TEST(InstrumentTrack, SysexAndPresetsBeingBuiltActWithoutAllocating)
{
    const InstrumentProgramPtr piano = programOf({plainRegion(constantSample(0.5f, 48000))});
    const InstrumentProgramPtr strings = programOf({plainRegion(constantSample(0.2f, 48000))});
    auto table =
        InstrumentPresetTable::of({{{0, 0}, piano},
                                   {{0, 5}, nullptr},
                                   {{128, 0}, programOf({plainRegion(constantSample(0.3f, 48000))})}});
    PresetEntry& pending = table->shared->entries[1];
    pending.ready.store(nullptr);
    PresetEntries* entries = table->shared.get();
    auto pool = std::make_unique<InstrumentVoicePool>(piano, rate);
    NativeSampler sampler;
    adopt(sampler, 1);
    sampler.installInstrument(1, pool, table);

    auto sysex = [](std::vector<unsigned char> bytes)
    {
        std::vector<ScheduledNote> run;
        for (int i = 0; i < sysexFragmentCount(static_cast<int>(bytes.size())); ++i)
            run.push_back(sysexFragment(0, 1, bytes.data(), static_cast<int>(bytes.size()), i));
        return run;
    };
    auto levelOf = [&](std::vector<ScheduledNote> events, int channel)
    {
        sampler.allVoicesOff();
        ScheduledNote note = noteAt(1, 10, 60, true);
        note.channel = channel;
        events.push_back(note);
        Block block(256);
        allocation_counter::Counting scope;
        renderSamplerBlock(sampler, block.pointers, 2, 256, events.data(), events.size(), rate);
        EXPECT_EQ(allocation_counter::allocations, 0u);
        return block.left[200];
    };
    // The channels start at General MIDI's volume of 100.
    const float volume100 = (100.0f / 127.0f) * (100.0f / 127.0f);
    EXPECT_NEAR(levelOf({}, 0), 0.5f * volume100, 1e-5);
    // Master volume 8192 of 16383: (1/2)^2 with the law of CC 7.
    const float quarter = static_cast<float>((8192.0 / 16383.0) * (8192.0 / 16383.0));
    EXPECT_NEAR(levelOf(sysex({0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40}), 0), 0.5f * quarter * volume100, 1e-5);
    // Channel 11 as a GS rhythm part plays the kit at once.
    EXPECT_NEAR(levelOf(sysex({0x41, 0x10, 0x42, 0x12, 0x40, 0x1A, 0x15, 0x01, 0x10}), 10),
                0.3f * quarter * volume100, 1e-5);
    // A GM reset: volume 100, master volume full, channel 11 melodic.
    EXPECT_NEAR(levelOf(sysex({0x7E, 0x7F, 0x09, 0x01}), 10), 0.5f * volume100, 1e-5);
    // Program 5 is not built yet: silent, and marked wanted.
    EXPECT_EQ(levelOf({channelMessageEvent(0, 1, 0xC0, 5, 0)}, 0), 0.0f);
    EXPECT_TRUE(pending.wanted.load());
    // Built (as the loader does): the next note plays it.
    PresetEntries::publish(entries->entries[1], strings);
    EXPECT_NEAR(levelOf({}, 0), 0.2f * volume100, 1e-5);
}

// Class scoring and the bus layouts tried, on descriptions built in the test.

#include "plugins/host/Vst3ClassChoice.h"

#include <gtest/gtest.h>

namespace
{
// Fills in the five fields these tests vary; the rest keep the values of a new JUCE description.
juce::PluginDescription describe(const char* name, const char* category, bool instrument, int ins, int outs)
{
    juce::PluginDescription d;
    d.name = name;
    d.category = category;
    d.isInstrument = instrument;
    d.numInputChannels = ins;
    d.numOutputChannels = outs;
    return d;
}
} // namespace

TEST(Vst3ClassChoice, InstrumentCategoryWords)
{
    // The words are found anywhere in the category and in either case, as in "fx|SYNTH" or
    // "E-Piano".
    for (const char* yes :
         {"Instrument", "Instrument|Synth", "fx|SYNTH", "E-Piano", "Sampler", "Noise Generator"})
        EXPECT_TRUE(isInstrumentCategory(yes)) << yes;
    // "Instr" and "Synt" stop short of a full word and must not match.
    for (const char* no : {"", "Fx", "Fx|Delay", "Analyzer", "Instr", "Synt"})
        EXPECT_FALSE(isInstrumentCategory(no)) << no;
}

TEST(Vst3ClassChoice, ScoreTable)
{
    const struct
    {
        juce::PluginDescription description;
        // The rows add up from parts: 1000 for the instrument flag, 500 for an instrument
        // category, 200 plus the output count up to 8, 40 for no inputs and 10 for a name. So 16
        // outputs give 208, and "Fx|Synth" with two outputs gives 500 + 202 = 702 without the
        // flag. Negative counts add nothing.
        int score;
    } cases[] = {
        {describe("", "", false, 1, 0), 0},
        {describe("n", "", false, 1, 0), 10},
        {describe("", "", false, 0, 0), 40},
        {describe("", "", false, 2, 2), 202},
        {describe("", "", false, 2, 16), 208},
        {describe("", "Fx|Synth", false, 2, 2), 702},
        {describe("Synth", "Instrument|Synth", true, 0, 2), 1000 + 500 + 202 + 40 + 10},
        {describe("", "", true, -1, -3), 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scoreDescription(c.description), c.score) << c.description.category;
}

TEST(Vst3ClassChoice, TheInstrumentClassWinsWhateverItsPlace)
{
    for (bool instrumentFirst : {false, true})
    {
        juce::OwnedArray<juce::PluginDescription> list;
        auto effect = describe("Effect", "Fx", false, 2, 2);
        auto synth = describe("Synth", "Instrument", true, 0, 2);
        // OwnedArray deletes its entries, so each one is a heap copy of its own.
        list.add(new juce::PluginDescription(instrumentFirst ? synth : effect));
        list.add(new juce::PluginDescription(instrumentFirst ? effect : synth));
        const int chosen = chooseDescription(list);
        ASSERT_GE(chosen, 0);
        EXPECT_EQ(list[chosen]->name, "Synth");
    }
}

TEST(Vst3ClassChoice, EqualScoresTakeTheFirstAndNullEntriesAreSkipped)
{
    juce::OwnedArray<juce::PluginDescription> list;
    list.add(nullptr);
    list.add(new juce::PluginDescription(describe("First", "Fx", false, 2, 2)));
    list.add(new juce::PluginDescription(describe("Second", "Fx", false, 2, 2)));
    // The result is an index into the list with its null entries counted: "First" stands at 1
    // behind the null.
    EXPECT_EQ(chooseDescription(list), 1);

    juce::OwnedArray<juce::PluginDescription> nulls;
    nulls.add(nullptr);
    nulls.add(nullptr);
    // With nothing to choose from the answer is -1, for a list of nulls as for an empty one.
    EXPECT_EQ(chooseDescription(nulls), -1);
    EXPECT_EQ(chooseDescription(juce::OwnedArray<juce::PluginDescription>()), -1);
}

TEST(Vst3ClassChoice, ChannelSets)
{
    // A negative channel count is treated like zero and disables the bus.
    EXPECT_TRUE(channelSetFor(-1).isDisabled());
    EXPECT_TRUE(channelSetFor(0).isDisabled());
    EXPECT_EQ(channelSetFor(1), juce::AudioChannelSet::mono());
    EXPECT_EQ(channelSetFor(2), juce::AudioChannelSet::stereo());
    EXPECT_EQ(channelSetFor(5), juce::AudioChannelSet::discreteChannels(5));
}

TEST(Vst3ClassChoice, LayoutCandidatesInOrderWithoutRepeats)
{
    using Pairs = std::vector<std::pair<int, int>>;
    // Instruments: stereo out, mono out, the description's own, the current.
    EXPECT_EQ(busLayoutCandidates(describe("S", "", true, 0, 2), 0, 2), (Pairs{{0, 2}, {0, 1}}));
    // The category alone makes this an instrument, as the flag is false. Its own {2, 6} and the
    // current {2, 8} follow the two fixed pairs.
    EXPECT_EQ(busLayoutCandidates(describe("S", "Instrument", false, 2, 6), 2, 8),
              (Pairs{{0, 2}, {0, 1}, {2, 6}, {2, 8}}));
    EXPECT_EQ(busLayoutCandidates(describe("S", "", true, -4, 0), -1, 0), (Pairs{{0, 2}, {0, 1}}));
    // Effects: the description's own with at least 1 in and 2 out first.
    EXPECT_EQ(busLayoutCandidates(describe("E", "Fx", false, 0, 0), 0, 0),
              (Pairs{{1, 2}, {2, 2}, {1, 1}, {0, 2}, {0, 1}}));
    // One in and one out is raised to {1, 2} for the first try. The current {1, 1} is already
    // listed, so nothing follows {0, 2}.
    EXPECT_EQ(busLayoutCandidates(describe("E", "Fx", false, 1, 1), 1, 1),
              (Pairs{{1, 2}, {2, 2}, {1, 1}, {0, 2}}));
    // Six in and six out already meet the minimum, so the own layout leads unchanged and {1, 2}
    // does not appear.
    EXPECT_EQ(busLayoutCandidates(describe("E", "Fx", false, 6, 6), 6, 6),
              (Pairs{{6, 6}, {2, 2}, {1, 1}, {0, 2}}));
}

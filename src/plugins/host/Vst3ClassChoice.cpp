/*
 * Ranks plug-in descriptions by points to pick one, then settles the channel layout of an
 * instance. For the layout, an ordered list of input and output counts is built from the
 * description and the instance's present totals, and the first pair the instance accepts wins. The
 * counts reported come from the instance after the attempt, not from the pair asked for. The
 * functions share no state, so the order of the list alone decides between several workable
 * layouts.
 */
#include "plugins/host/Vst3ClassChoice.h"

#include <algorithm>

bool isInstrumentCategory(const juce::String& category)
{
    const juce::String lower = category.toLowerCase();
    for (const char* word : {"instrument", "synth", "piano", "sampler", "generator"})
        if (lower.contains(word))
            return true;
    return false;
}

// Each weight exceeds the sum of those below it, so a lower trait cannot overturn a higher one:
// without the instrument flag the most is 500 + 208 + 40 + 10 = 758, under 1000. A named, flagged
// synth with no inputs and two outputs gets 1000 + 500 + 202 + 40 + 10 = 1752; a named stereo
// effect gets 212.
int scoreDescription(const juce::PluginDescription& description)
{
    int score = 0;
    if (description.isInstrument)
        score += 1000;
    if (isInstrumentCategory(description.category))
        score += 500;
    if (description.numOutputChannels > 0)
        score += 200 + std::min(description.numOutputChannels, 8);
    if (description.numInputChannels == 0)
        score += 40;
    if (description.name.isNotEmpty())
        score += 10;
    return score;
}

int chooseDescription(const juce::OwnedArray<juce::PluginDescription>& descriptions)
{
    int best = -1;
    int bestScore = 0;
    for (int i = 0; i < descriptions.size(); ++i)
    {
        const auto* description = descriptions.getUnchecked(i);
        if (description == nullptr)
            continue;
        const int score = scoreDescription(*description);
        // The first non-null entry is taken whatever its score; comparing scores alone would leave
        // -1 when all of them score 0.
        if (best < 0 || score > bestScore)
        {
            best = i;
            bestScore = score;
        }
    }
    return best;
}

juce::AudioChannelSet channelSetFor(int channelCount)
{
    if (channelCount <= 0)
        return juce::AudioChannelSet::disabled();
    if (channelCount == 1)
        return juce::AudioChannelSet::mono();
    if (channelCount == 2)
        return juce::AudioChannelSet::stereo();
    return juce::AudioChannelSet::discreteChannels(channelCount);
}

std::vector<std::pair<int, int>> busLayoutCandidates(const juce::PluginDescription& description,
                                                     int currentInputs, int currentOutputs)
{
    std::vector<std::pair<int, int>> pairs;
    const auto add = [&pairs](int inputs, int outputs)
    {
        const std::pair<int, int> pair{inputs, outputs};
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end())
            pairs.push_back(pair);
    };
    if (description.isInstrument || isInstrumentCategory(description.category))
    {
        add(0, 2);
        add(0, 1);
        // With 0 inputs and 2 outputs this repeats the first pair and is not added again.
        add(std::max(description.numInputChannels, 0), std::max(description.numOutputChannels, 1));
    }
    else
    {
        // A description with no counts still asks for 1 in and 2 out here. A 1-in, 1-out effect is
        // first offered (1, 2), then (2, 2), and reaches (1, 1) third.
        add(std::max(description.numInputChannels, 1), std::max(description.numOutputChannels, 2));
        add(2, 2);
        add(1, 1);
        add(0, 2);
    }
    add(std::max(currentInputs, 0), std::max(currentOutputs, 1));
    return pairs;
}

bool tryBusLayout(juce::AudioPluginInstance& instance, int inputs, int outputs, BusLayoutResult& result)
{
    // Starting from the instance's own layout keeps its number of buses. An instance without an
    // input bus skips the first loop, whatever input count was asked for.
    juce::AudioProcessor::BusesLayout layout = instance.getBusesLayout();
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference(i) =
            i == 0 ? channelSetFor(inputs) : juce::AudioChannelSet::disabled();
    for (int i = 0; i < layout.outputBuses.size(); ++i)
        layout.outputBuses.getReference(i) =
            i == 0 ? channelSetFor(outputs) : juce::AudioChannelSet::disabled();

    // The layout is set only after the support check passes, and result stays untouched on
    // refusal.
    if (!instance.checkBusesLayoutSupported(layout) || !instance.setBusesLayout(layout))
        return false;
    result.inputChannels = std::max(instance.getTotalNumInputChannels(), 0);
    result.outputChannels = std::max(instance.getTotalNumOutputChannels(), 1);
    return true;
}

BusLayoutResult negotiateBusLayout(juce::AudioPluginInstance& instance,
                                   const juce::PluginDescription& description, double sampleRate,
                                   int blockSize)
{
    BusLayoutResult result;
    for (const auto& [inputs, outputs] : busLayoutCandidates(description, instance.getTotalNumInputChannels(),
                                                             instance.getTotalNumOutputChannels()))
    {
        if (tryBusLayout(instance, inputs, outputs, result))
        {
            instance.setPlayConfigDetails(result.inputChannels, result.outputChannels, sampleRate, blockSize);
            return result;
        }
    }

    // No pair was accepted, so the description's counts are applied, and the totals are then read
    // back because the instance may not have taken them.
    result.inputChannels = std::max(description.numInputChannels, 0);
    result.outputChannels = std::max(description.numOutputChannels, 1);
    instance.setPlayConfigDetails(result.inputChannels, result.outputChannels, sampleRate, blockSize);
    result.inputChannels = std::max(instance.getTotalNumInputChannels(), 0);
    result.outputChannels = std::max(instance.getTotalNumOutputChannels(), 1);
    return result;
}

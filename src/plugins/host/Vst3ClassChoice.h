#pragma once
// Choosing which class of a VST3 file to load, and the channel layouts tried
// when an instance is given its buses.
//
// Threads: any; the functions keep no state. tryBusLayout and
// negotiateBusLayout change the instance and run where the instance may be
// configured (the host thread, before the instance is installed).

#include <juce_audio_processors/juce_audio_processors.h>

#include <utility>
#include <vector>

struct BusLayoutResult
{
    int inputChannels = 0;  // at least 0
    int outputChannels = 2; // at least 1
};

// True when the lower-cased text contains "instrument", "synth", "piano",
// "sampler" or "generator".
bool isInstrumentCategory(const juce::String& category);

// Points of one description: instrument flag 1000, instrument category 500,
// outputs 200 plus the count up to 8, no inputs 40, a name 10.
int scoreDescription(const juce::PluginDescription& description);

// Index of the highest-scoring non-null description (the earliest among
// equals), or -1 when every entry is null.
int chooseDescription(const juce::OwnedArray<juce::PluginDescription>& descriptions);

// 0 or less: disabled; 1: mono; 2: stereo; more: that many discrete channels.
juce::AudioChannelSet channelSetFor(int channelCount);

// The (inputs, outputs) pairs tried in order, without repeats. The instance's
// current totals are the last pair.
std::vector<std::pair<int, int>> busLayoutCandidates(const juce::PluginDescription& description,
                                                     int currentInputs, int currentOutputs);

// Sets the first input and output bus to the given counts and disables the
// others; true and the totals in result when the instance accepts it.
bool tryBusLayout(juce::AudioPluginInstance& instance, int inputs, int outputs, BusLayoutResult& result);

// Tries every candidate pair, then falls back to the description's counts;
// ends with setPlayConfigDetails of the result.
BusLayoutResult negotiateBusLayout(juce::AudioPluginInstance& instance,
                                   const juce::PluginDescription& description, double sampleRate,
                                   int blockSize);

#pragma once
// Threads: as the parameter calls of the framework (any host thread).

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

// What a UI needs to know about a hosted plug-in's parameters beyond what
// JUCE's parameter objects carry, and setting one from a display text.
// One flag per entry of instance.getParameters(): true for the parameters
// the plug-in marks as its program change. Only VST3 plug-ins whose
// component is also their edit controller can be asked; for the others
// every flag is false.
std::vector<bool> programChangeParameters(juce::AudioPluginInstance& instance);

// The normalised value (0..1) the plug-in gives for a display text such as
// "-12 dB". A plug-in cannot say that it failed to read a text (JUCE's
// getValueForText always returns a value), so a text counts as read when
// its value differs from the value the plug-in gives for a text no plug-in
// understands, or, where the two agree, when the plug-in's own display of
// that value is the text or starts with the same number. False when the text
// is empty or not read; value is left alone then.
bool valueForDisplayText(juce::AudioProcessorParameter& parameter, const juce::String& text, float& value);

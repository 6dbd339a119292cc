#pragma once
// The common part of the test plug-ins built with JUCE: a MIDI instrument
// with a stereo output, no input, one program and no saved state. A plug-in
// gives its name, parameters and processing, and an editor if it has one.

#include <juce_audio_processors/juce_audio_processors.h>

class TestInstrument : public juce::AudioProcessor
{
public:
    explicit TestInstrument(const juce::String& instrumentName)
        : AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)),
          name(instrumentName)
    {
    }

    const juce::String getName() const override { return name; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        return layouts.getMainInputChannelSet().isDisabled() &&
               layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
    }

private:
    const juce::String name;
};

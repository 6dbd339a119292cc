// A VST3 effect whose effect a test can predict exactly, and which keeps a
// record of what it saw for tests to read back.
//
// It multiplies its input by its "Gain" parameter (-24 to +24 dB, linear in
// dB over the normalised range, 0 dB at 0.5) and limits the result to -1..+1
// (a ceiling, so that the order of two gains is audible). With ORVANEL_TEST_GAIN_LATENCY
// set to a number of samples when an instance is made, that instance also
// delays its audio by that much and reports it as its latency.
//
// With ORVANEL_TEST_GAIN_RECORD set to a file path when an instance is made,
// the instance appends one line to that file when it is destroyed, if it
// ever processed with the host's transport playing:
//   changes <t1> <t2> ... onsets <left> <right>
// where each t is the timeline sample (from the host's playhead) of the first
// processed sample that had a new Gain value, and the onsets are the timeline
// samples of the first non-silent input sample on each side (-1: none)
// while the host's transport played.

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace
{
class TestGain : public juce::AudioProcessor
{
public:
    TestGain()
        : AudioProcessor(BusesProperties()
                             .withInput("Input", juce::AudioChannelSet::stereo(), true)
                             .withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
        addParameter(gain = new juce::AudioParameterFloat(
                         juce::ParameterID{"gain", 1}, "Gain", juce::NormalisableRange<float>(-24.0f, 24.0f),
                         0.0f,
                         juce::AudioParameterFloatAttributes().withLabel("dB").withStringFromValueFunction(
                             [](float value, int) { return juce::String(value, 1) + " dB"; })));
        if (const char* path = std::getenv("ORVANEL_TEST_GAIN_RECORD"))
            recordPath = path;
        if (const char* latency = std::getenv("ORVANEL_TEST_GAIN_LATENCY"))
            delaySamples = juce::jlimit(0, 48000, std::atoi(latency));
        setLatencySamples(delaySamples);
        changes.reserve(4096);
    }

    ~TestGain() override
    {
        if (recordPath.empty() || !sawPlaying)
            return;
        std::ofstream out(recordPath, std::ios::app);
        out << "changes";
        for (const auto change : changes)
            out << ' ' << change;
        out << " onsets " << onsets[0] << ' ' << onsets[1] << '\n';
    }

    const juce::String getName() const override { return "Orvanel Test Gain"; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destination) override
    {
        juce::MemoryOutputStream(destination, false).writeFloat(gain->get());
    }
    void setStateInformation(const void* data, int size) override
    {
        if (size >= 4)
            *gain = juce::MemoryInputStream(data, static_cast<size_t>(size), false).readFloat();
    }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        const auto out = layouts.getMainOutputChannelSet();
        return layouts.getMainInputChannelSet() == out &&
               (out == juce::AudioChannelSet::stereo() || out == juce::AudioChannelSet::mono());
    }

    void prepareToPlay(double, int) override
    {
        setLatencySamples(delaySamples);
        for (auto& line : delayLines)
            line.assign(static_cast<size_t>(delaySamples), 0.0f);
        delayAt = 0;
        lastGain = gain->get();
    }
    void releaseResources() override {}

    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        int64_t blockTime = 0;
        bool playing = false;
        if (auto* head = getPlayHead())
            if (const auto position = head->getPosition())
            {
                blockTime = position->getTimeInSamples().orFallback(0);
                playing = position->getIsPlaying();
            }
        sawPlaying = sawPlaying || playing;
        const float value = gain->get();
        if (value != lastGain)
        {
            lastGain = value;
            if (changes.size() < changes.capacity())
                changes.push_back(blockTime);
        }
        const int channels = std::min(buffer.getNumChannels(), 2);
        for (int c = 0; c < channels && playing; ++c)
        {
            if (onsets[static_cast<size_t>(c)] >= 0)
                continue;
            const float* samples = buffer.getReadPointer(c);
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (std::abs(samples[i]) > 1.0e-6f)
                {
                    onsets[static_cast<size_t>(c)] = blockTime + i;
                    break;
                }
        }
        buffer.applyGain(juce::Decibels::decibelsToGain(value, -1000.0f));
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::clip(buffer.getWritePointer(c), buffer.getReadPointer(c), -1.0f,
                                              1.0f, buffer.getNumSamples());
        if (delaySamples > 0)
        {
            const size_t size = static_cast<size_t>(delaySamples);
            size_t at = delayAt;
            for (int c = 0; c < channels; ++c)
            {
                float* samples = buffer.getWritePointer(c);
                auto& line = delayLines[static_cast<size_t>(c)];
                at = delayAt;
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    std::swap(samples[i], line[at]);
                    if (++at == size)
                        at = 0;
                }
            }
            delayAt = at;
        }
    }

private:
    juce::AudioParameterFloat* gain = nullptr;
    float lastGain = 0.0f;
    std::string recordPath;
    bool sawPlaying = false;
    std::vector<int64_t> changes;
    std::array<int64_t, 2> onsets{-1, -1};
    int delaySamples = 0;
    std::array<std::vector<float>, 2> delayLines;
    size_t delayAt = 0;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestGain();
}

// A VST3 instrument whose output a test can predict exactly.
//
// While at least one note is held, the left output is a constant level equal
// to the velocity of the latest held note-on times the "Level" parameter, and
// the right output is that level times (MIDI channel / 16) of the same note.
// With no note held both outputs are 0. So a meter reading tells the velocity
// (as the 7-bit value the MIDI message carried) and the 1-based MIDI channel.
//
// The "Editor" parameter chooses, at the moment the host asks for an editor,
// between a 300 x 200 editor, an 800 x 600 editor, and no editor at all.
// The editor is filled with one plain colour so a screenshot can find it.

#include "TestInstrument.h"

#include <vector>

namespace
{
constexpr juce::uint32 editorColour = 0xff2080c0;

class TestSynthEditor : public juce::AudioProcessorEditor
{
public:
    TestSynthEditor(juce::AudioProcessor& processor, int width, int height) : AudioProcessorEditor(processor)
    {
        setResizable(false, false);
        setSize(width, height);
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(editorColour)); }
};

class TestSynth : public TestInstrument
{
public:
    TestSynth() : TestInstrument("Orvanel Test Synth")
    {
        addParameter(level = new juce::AudioParameterFloat(juce::ParameterID{"level", 1}, "Level",
                                                           juce::NormalisableRange<float>(0.0f, 1.0f), 1.0f));
        addParameter(editorKind = new juce::AudioParameterChoice(
                         juce::ParameterID{"editor", 1}, "Editor",
                         juce::StringArray{"300 x 200", "800 x 600", "None"}, 0));
        addParameter(spare =
                         new juce::AudioParameterFloat(juce::ParameterID{"spare", 1}, "Spare",
                                                       juce::NormalisableRange<float>(0.0f, 1.0f), 0.25f));
        held.reserve(128);
    }

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override
    {
        const auto out = layouts.getMainOutputChannelSet();
        return layouts.getMainInputChannelSet().isDisabled() &&
               (out == juce::AudioChannelSet::stereo() || out == juce::AudioChannelSet::mono());
    }

    void prepareToPlay(double, int) override { held.clear(); }
    void releaseResources() override { held.clear(); }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        buffer.clear();
        int position = 0;
        for (const auto metadata : midi)
        {
            const auto at = juce::jlimit(0, buffer.getNumSamples(), metadata.samplePosition);
            fill(buffer, position, at - position);
            position = at;
            handle(metadata.getMessage());
        }
        fill(buffer, position, buffer.getNumSamples() - position);
    }

    bool hasEditor() const override { return editorKind->getIndex() != 2; }

    juce::AudioProcessorEditor* createEditor() override
    {
        if (editorKind->getIndex() == 1)
            return new TestSynthEditor(*this, 800, 600);
        return new TestSynthEditor(*this, 300, 200);
    }

private:
    struct HeldNote
    {
        int note;
        int channel;
        float velocity;
    };

    void handle(const juce::MidiMessage& message)
    {
        if (message.isNoteOn())
        {
            if (held.size() == held.capacity())
                held.erase(held.begin());
            held.push_back({message.getNoteNumber(), message.getChannel(), message.getFloatVelocity()});
        }
        else if (message.isNoteOff())
        {
            for (auto it = held.begin(); it != held.end(); ++it)
                if (it->note == message.getNoteNumber() && it->channel == message.getChannel())
                {
                    held.erase(it);
                    break;
                }
        }
        else if (message.isAllNotesOff() || message.isAllSoundOff())
        {
            held.clear();
        }
    }

    void fill(juce::AudioBuffer<float>& buffer, int start, int count)
    {
        if (count <= 0 || held.empty())
            return;
        const auto& latest = held.back();
        const float left = latest.velocity * level->get();
        const float right = left * static_cast<float>(latest.channel) / 16.0f;
        if (buffer.getNumChannels() > 0)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(0, start), left, count);
        if (buffer.getNumChannels() > 1)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(1, start), right, count);
    }

    juce::AudioParameterFloat* level = nullptr;
    juce::AudioParameterChoice* editorKind = nullptr;
    juce::AudioParameterFloat* spare = nullptr;
    std::vector<HeldNote> held;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TestSynth();
}

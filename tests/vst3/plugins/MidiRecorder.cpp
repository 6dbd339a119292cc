// A VST3 instrument that records every MIDI message it receives with its
// position: the samples it processed before the message's block plus the
// message's offset in it. It writes the record, one message a line as
// "<position> <byte> <byte> [<byte>]" in decimal (a system exclusive message
// with all its bytes, F0 to F7), to the file that the
// environment variable ORVANEL_MIDI_RECORD names, when it is released and
// when it is destroyed. Its output is silent.

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
class MidiRecorder : public juce::AudioProcessor
{
public:
    MidiRecorder()
        : AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
        record.reserve(capacity);
    }
    ~MidiRecorder() override { writeRecord(); }

    const juce::String getName() const override { return "Orvanel MIDI Recorder"; }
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
        const auto out = layouts.getMainOutputChannelSet();
        return layouts.getMainInputChannelSet().isDisabled() &&
               (out == juce::AudioChannelSet::stereo() || out == juce::AudioChannelSet::mono());
    }

    void prepareToPlay(double, int) override {}
    void releaseResources() override { writeRecord(); }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        buffer.clear();
        for (const auto metadata : midi)
        {
            if (record.size() == capacity)
                break;
            Entry entry{processed + metadata.samplePosition, {0, 0, 0}, metadata.numBytes, -1};
            for (int i = 0; i < metadata.numBytes && i < 3; ++i)
                entry.bytes[i] = metadata.data[i];
            if (metadata.numBytes > 3 && metadata.data[0] == 0xF0 && sysexCount < sysexCapacity &&
                metadata.numBytes <= sysexLength)
            {
                entry.sysex = sysexCount++;
                std::copy(metadata.data, metadata.data + metadata.numBytes, sysex[entry.sysex]);
            }
            record.push_back(entry);
        }
        processed += buffer.getNumSamples();
    }

private:
    struct Entry
    {
        juce::int64 position;
        juce::uint8 bytes[3];
        int size;
        int sysex; // index into sysex, or -1
    };
    static constexpr size_t capacity = 1 << 16;
    static constexpr int sysexCapacity = 64;
    static constexpr int sysexLength = 300;
    juce::uint8 sysex[sysexCapacity][sysexLength] = {};
    int sysexCount = 0;

    void writeRecord() const
    {
        const char* path = std::getenv("ORVANEL_MIDI_RECORD");
        if (path == nullptr || *path == '\0')
            return;
        if (FILE* file = std::fopen(path, "w"))
        {
            for (const Entry& e : record)
            {
                std::fprintf(file, "%lld", static_cast<long long>(e.position));
                for (int i = 0; i < e.size && (i < 3 || e.sysex >= 0); ++i)
                    std::fprintf(file, " %d", e.sysex >= 0 ? sysex[e.sysex][i] : e.bytes[i]);
                std::fprintf(file, "\n");
            }
            std::fclose(file);
        }
    }

    std::vector<Entry> record;
    juce::int64 processed = 0;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new MidiRecorder();
}

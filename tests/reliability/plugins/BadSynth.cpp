// A VST3 instrument that misbehaves while a note is held, in the way its
// first parameter ("Misbehaviour") chooses:
//   Normal    both outputs hold 0.25 (the well-behaved reference)
//   Throw     processBlock throws std::runtime_error
//   NaN       the left output is NaN, the right 0.25
//   Infinity  the left output is +infinity, the right -infinity
//   Slow      processBlock sleeps 30 ms before writing 0.25, longer than a
//             block lasts at any usual buffer size
//   Hang      processBlock does not return for 15 s (longer than an offline
//             render waits for a track) or ORVANEL_BAD_SYNTH_HANG_MS, then
//             writes 0.25; it writes "returned" to the file
//             ORVANEL_BAD_SYNTH_RETURNED names, when set, as it comes back
// With no note held both outputs are 0 and nothing unusual happens. Its
// second parameter ("Crash"), when on, makes processBlock write through a
// null pointer while a note is held, whatever the first chooses.

#include "TestInstrument.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

namespace
{
class BadSynth : public TestInstrument
{
public:
    BadSynth() : TestInstrument("Orvanel Bad Synth")
    {
        addParameter(mode = new juce::AudioParameterChoice(
                         juce::ParameterID{"misbehaviour", 1}, "Misbehaviour",
                         juce::StringArray{"Normal", "Throw", "NaN", "Infinity", "Slow", "Hang"}, 0));
        addParameter(crash = new juce::AudioParameterBool(juce::ParameterID{"crash", 1}, "Crash", false));
    }

    void prepareToPlay(double, int) override { held = 0; }
    void releaseResources() override { held = 0; }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        for (const auto metadata : midi)
        {
            const auto message = metadata.getMessage();
            if (message.isNoteOn())
                ++held;
            else if (message.isNoteOff() && held > 0)
                --held;
        }
        buffer.clear();
        if (held == 0)
            return;
        if (crash->get())
            *nowhere = 1;
        float left = 0.25f, right = 0.25f;
        switch (mode->getIndex())
        {
        case 1:
            throw std::runtime_error("the bad synth throws from its processing");
        case 2:
            left = std::numeric_limits<float>::quiet_NaN();
            break;
        case 3:
            left = std::numeric_limits<float>::infinity();
            right = -std::numeric_limits<float>::infinity();
            break;
        case 4:
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            break;
        case 5:
            std::this_thread::sleep_for(std::chrono::milliseconds(hangMilliseconds()));
            noteReturn();
            break;
        default:
            break;
        }
        juce::FloatVectorOperations::fill(buffer.getWritePointer(0), left, buffer.getNumSamples());
        if (buffer.getNumChannels() > 1)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(1), right, buffer.getNumSamples());
    }

private:
    static long hangMilliseconds()
    {
        const char* text = std::getenv("ORVANEL_BAD_SYNTH_HANG_MS");
        return text != nullptr ? std::strtol(text, nullptr, 10) : 15000;
    }

    static void noteReturn()
    {
        if (const char* path = std::getenv("ORVANEL_BAD_SYNTH_RETURNED"))
            if (FILE* file = std::fopen(path, "w"))
            {
                std::fputs("returned\n", file);
                std::fclose(file);
            }
    }

    juce::AudioParameterChoice* mode = nullptr;
    juce::AudioParameterBool* crash = nullptr;
    static inline volatile int* volatile nowhere = nullptr;
    int held = 0;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new BadSynth();
}

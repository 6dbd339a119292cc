// LV2 plug-ins in the plug-in host: a real effect from Debian's x42-plugins
// changes the audio as its parameters say, its state goes round, the
// project's gain plug-in loads from a scanned folder, and an effect slot is
// held out of the instruments' rendering. Effects are processed here through
// their instances, as an effect chain would process them.

#include "support/Vst3TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>

using namespace vst3test;

namespace
{
const char* const balanceUri = "http://gareus.org/oss/lv2/balance";

bool haveX42()
{
    return std::filesystem::exists("/usr/lib/lv2/balance.lv2");
}

int parameterNamed(juce::AudioPluginInstance& instance, const std::string& name)
{
    const auto& parameters = instance.getParameters();
    for (int i = 0; i < parameters.size(); ++i)
        if (parameters[i]->getName(100).toStdString() == name)
            return i;
    return -1;
}

// Processes `blocks` blocks of a constant input on every channel and
// returns the last sample of each output channel.
std::vector<float> processConstant(juce::AudioPluginInstance& instance, float input, int blockSize,
                                   int blocks)
{
    const int channels = std::max(instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(channels, blockSize);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        buffer.clear();
        for (int c = 0; c < instance.getTotalNumInputChannels(); ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), input, blockSize);
        instance.processBlock(buffer, midi);
    }
    std::vector<float> last;
    for (int c = 0; c < instance.getTotalNumOutputChannels(); ++c)
        last.push_back(buffer.getSample(c, blockSize - 1));
    return last;
}

class Lv2Host : public ::testing::Test
{
protected:
    void SetUp() override { host = std::make_unique<OrvanelVST3Host>(); }
    void TearDown() override { host.reset(); }
    std::unique_ptr<OrvanelVST3Host> host;
};
} // namespace

// "AThirdParty": left out of the sanitizer runs with the other tests that
// host Debian's plug-ins (tools/run-sanitizers.sh).
TEST_F(Lv2Host, AThirdPartyX42EffectChangesTheAudioAsItsParametersSay)
{
    if (!haveX42())
        GTEST_SKIP() << "x42-plugins is not installed";
    ASSERT_TRUE(host->loadLv2Effect(5, balanceUri, 2, 0, 48000.0, 512)) << host->getLastError();
    OrvanelVST3Host::SlotInfo info;
    ASSERT_TRUE(host->getSlotInfo(5, info));
    EXPECT_EQ(info.effectPosition, 0);
    EXPECT_EQ(info.inputChannels, 2);
    EXPECT_EQ(info.outputChannels, 2);
    juce::AudioPluginInstance* balance = host->getPluginInstance(5);
    ASSERT_NE(balance, nullptr);
    const int trim = parameterNamed(*balance, "Trim/Gain [dB]");
    const int phaseLeft = parameterNamed(*balance, "Phase Invert Left");
    ASSERT_GE(trim, 0);
    ASSERT_GE(phaseLeft, 0);

    // At its defaults the effect passes the audio unchanged.
    auto out = processConstant(*balance, 0.25f, 512, 40);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0], 0.25f, 1e-3f);
    EXPECT_NEAR(out[1], 0.25f, 1e-3f);

    // Trim runs from -20 to +20 dB: +6.02 dB doubles, -20 dB is a tenth.
    ASSERT_TRUE(host->setParameter(5, trim, (6.0206f + 20.0f) / 40.0f));
    out = processConstant(*balance, 0.25f, 512, 200);
    EXPECT_NEAR(out[0], 0.5f, 5e-3f);
    EXPECT_NEAR(out[1], 0.5f, 5e-3f);
    ASSERT_TRUE(host->setParameter(5, trim, 0.0f));
    out = processConstant(*balance, 0.25f, 512, 200);
    EXPECT_NEAR(out[0], 0.025f, 1e-3f);

    // Inverting the left phase flips the left channel only.
    ASSERT_TRUE(host->setParameter(5, trim, 0.5f));
    ASSERT_TRUE(host->setParameter(5, phaseLeft, 1.0f));
    out = processConstant(*balance, 0.25f, 512, 200);
    EXPECT_NEAR(out[0], -0.25f, 5e-3f);
    EXPECT_NEAR(out[1], 0.25f, 5e-3f);
}

TEST_F(Lv2Host, AThirdPartyEffectsStateGoesRoundToAnotherInstance)
{
    if (!haveX42())
        GTEST_SKIP() << "x42-plugins is not installed";
    ASSERT_TRUE(host->loadLv2Effect(1, balanceUri, 2, 0, 48000.0, 512)) << host->getLastError();
    ASSERT_TRUE(host->loadLv2Effect(2, balanceUri, 2, 1, 48000.0, 512)) << host->getLastError();
    juce::AudioPluginInstance* first = host->getPluginInstance(1);
    juce::AudioPluginInstance* second = host->getPluginInstance(2);
    const int trim = parameterNamed(*first, "Trim/Gain [dB]");
    ASSERT_GE(trim, 0);
    ASSERT_TRUE(host->setParameter(1, trim, 0.75f)); // +10 dB
    processConstant(*first, 0.1f, 512, 4);

    juce::MemoryBlock state;
    first->getStateInformation(state);
    ASSERT_GT(state.getSize(), 0u);
    second->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_NEAR(second->getParameters()[trim]->getValue(), 0.75f, 1e-4f);
    const auto out = processConstant(*second, 0.1f, 512, 200);
    EXPECT_NEAR(out[0], 0.1f * std::pow(10.0f, 0.5f), 5e-3f);
}

TEST_F(Lv2Host, TheProjectsGainLoadsFromAScannedFolderAndEffectsStayOutOfTheInstrumentMix)
{
    const std::string folder = std::string(ORVANEL_TEST_PLUGIN_DIR) + "/../LV2";
    EXPECT_FALSE(host->loadLv2Effect(1, "urn:orvanel:test:gain", 2, 0, 48000.0, 512))
        << "unknown before its folder is scanned";
    host->setScanTimeoutMs(4000); // the folder holds plug-ins that hang
    ASSERT_TRUE(host->scanLv2(folder.c_str())) << host->getLastError();
    ASSERT_TRUE(host->loadLv2Effect(1, "urn:orvanel:test:gain", 2, -3, 48000.0, 512)) << host->getLastError();
    OrvanelVST3Host::SlotInfo info;
    ASSERT_TRUE(host->getSlotInfo(1, info));
    EXPECT_EQ(info.effectPosition, 0) << "positions below 0 count as the first";
    juce::AudioPluginInstance* gain = host->getPluginInstance(1);
    ASSERT_NE(gain, nullptr);
    ASSERT_TRUE(host->setParameter(1, 0, 0.75f)); // 1.5 of 0..2
    EXPECT_NEAR(processConstant(*gain, 0.2f, 512, 1).at(0), 0.3f, 1e-6f);

    // The instruments' rendering does not run the effect: silence stays.
    Output output(2, 512, 0.0f);
    render(*host, output);
    EXPECT_TRUE(output.constant(0, 0.0f, 0.0f));
    EXPECT_TRUE(output.constant(1, 0.0f, 0.0f));
}

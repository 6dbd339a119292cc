// Saved plug-in states through the C interface with real plug-ins from
// Debian: an LV2 state comes back on the same plug-in after an unload and a
// reload, as a VST3 state does; a state is refused by another plug-in.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The "value" of parameter index in GetVST3ParametersJson, or -1.
double parameterValue(int slot, int index)
{
    const std::string json = lib().GetVST3ParametersJson(slot);
    const std::regex entry("\\{\"index\":" + std::to_string(index) + ",[^{}]*?\"value\":([-0-9.eE+]+)");
    std::smatch match;
    if (!std::regex_search(json, match, entry))
        return -1.0;
    return std::stod(match[1].str());
}

class PluginState : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    }
    void TearDown() override { lib().ShutdownAudioEngine(); }
};
} // namespace

#if !defined(_WIN32) // Debian's plug-ins are Linux modules
TEST_F(PluginState, AnLv2StateComesBackAfterUnloadAndReload)
{
    const char* const zamComp = "urn:zamaudio:ZamComp";
    if (!exists("/usr/lib/lv2/ZamComp.lv2/manifest.ttl"))
        GTEST_SKIP() << "zam-plugins' ZamComp LV2 is not installed";
    ASSERT_EQ(lib().LoadLV2Effect(1, zamComp, 2, 0), 1) << lib().lastError();
    const double before = parameterValue(1, 1);
    ASSERT_GE(before, 0.0) << lib().GetVST3ParametersJson(1);
    const float chosen = before < 0.5 ? 0.8f : 0.2f;
    ASSERT_EQ(lib().SetVST3Parameter(1, 1, chosen), 1) << lib().lastError();
    const std::string state = lib().GetVST3StateBase64(1);
    ASSERT_NE(state, "") << lib().lastError();

    ASSERT_EQ(lib().UnloadVST3Slot(1), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadLV2Effect(1, zamComp, 2, 0), 1) << lib().lastError();
    EXPECT_NEAR(parameterValue(1, 1), before, 1e-3) << "a fresh instance starts from its defaults";
    ASSERT_EQ(lib().SetVST3StateBase64(1, state.c_str()), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_NEAR(parameterValue(1, 1), chosen, 1e-3) << lib().GetVST3ParametersJson(1);

    // Another plug-in's state, and text that is no state, change nothing.
    const char* const zamDelay = "urn:zamaudio:ZamDelay";
    if (exists("/usr/lib/lv2/ZamDelay.lv2/manifest.ttl"))
    {
        ASSERT_EQ(lib().LoadLV2Effect(2, zamDelay, 3, 0), 1) << lib().lastError();
        EXPECT_EQ(lib().SetVST3StateBase64(2, state.c_str()), 0);
        EXPECT_EQ(lib().lastError(), "VST3 state belongs to another plug-in.");
    }
    EXPECT_EQ(lib().SetVST3StateBase64(1, "bm90IGEgc3RhdGU="), 0); // "not a state"
    EXPECT_EQ(lib().lastError(), "VST3 state is not a saved VST3 plug-in state.");
    EXPECT_NEAR(parameterValue(1, 1), chosen, 1e-3);
}
#endif

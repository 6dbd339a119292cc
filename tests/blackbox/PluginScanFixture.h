#pragma once
// A test of plug-in scans and loads through the C interface: an engine on the
// Virtual device, a scan cache of the test's own, and the scan time limit
// the test needs (restored to the default afterwards).

#include "EngineLibrary.h"

#include "../support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace scanfixture
{
inline EngineLibrary& lib()
{
    return engineLibrary();
}

// The project's test plug-ins, as the build lays them out.
inline const std::string pluginDir = std::string(ORVANEL_BINARY_DIR) + "/test-plugins";
inline const std::string synth = pluginDir + "/VST3/OrvanelTestSynth.vst3";
} // namespace scanfixture

class PluginScanFixture : public ::testing::Test
{
protected:
    explicit PluginScanFixture(int scanTimeoutMs) : scanTimeoutMs(scanTimeoutMs) {}

    void SetUp() override
    {
        ASSERT_FALSE(cache.path().empty());
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
#if defined(_WIN32)
        setenv("LOCALAPPDATA", cache.path().c_str(), 1);
#endif
        ASSERT_EQ(engineLibrary().SetDriverType("Virtual"), 1);
        ASSERT_EQ(engineLibrary().InitAudioEngine(), 1) << engineLibrary().lastError();
        ASSERT_EQ(engineLibrary().SetPluginScanTimeoutMs(scanTimeoutMs), 1);
    }
    void TearDown() override
    {
        engineLibrary().SetPluginScanTimeoutMs(10000);
        engineLibrary().StopAudio();
        engineLibrary().ShutdownAudioEngine();
    }

    fixtures::TempDir cache;

private:
    const int scanTimeoutMs;
};

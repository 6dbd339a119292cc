// SetTrackInterpolation through the C interface: its answers and last
// error, the defaults of each kind of track (single samples linear, whole
// instruments cubic), and that a chosen kernel changes what a bounce holds.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

const char* const fluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr int64_t renderLength = 24000;

std::vector<char> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TrackInterpolation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1) << lib().lastError();
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        // A sine a fifth above its root: every read falls between points.
        std::vector<int16_t> points;
        for (int i = 0; i < 48000; ++i)
            points.push_back(static_cast<int16_t>(12000.0 * std::sin(i * 2000.0 * 6.283185307 / 48000.0)));
        samplePath = folder.file("sine.wav");
        fixtures::writeFileBytes(samplePath, fixtures::wav16(points, 1, 48000));
    }
    void TearDown() override { lib().ShutdownAudioEngine(); }

    // A bounce of one note on a fresh track; quality < 0 leaves the default.
    std::vector<char> bounce(bool wholeInstrument, int quality, const std::string& name)
    {
        const int track = nextTrack++;
        const OrvanelBool loaded = wholeInstrument
                                       ? lib().LoadInstrumentPresetToTrack(track, fluidR3, 0, 19)
                                       : lib().LoadInstrumentToTrack(track, samplePath.c_str(), 60);
        EXPECT_EQ(loaded, 1) << lib().lastError();
        if (quality >= 0)
        {
            EXPECT_EQ(lib().SetTrackInterpolation(track, quality), 1) << lib().lastError();
        }
        lib().ScheduleMidiNoteSamples(track, 0, 67, 0.8f, 0, renderLength);
        const std::string path = folder.file(name);
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, renderLength, 48000.0, 32), 1)
            << lib().lastError();
        EXPECT_TRUE(waitFor(
            [] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 60.0));
        lib().ClearScheduledEvents(track);
        lib().ClearTrackInstrument(track);
        return fileBytes(path);
    }

    fixtures::TempDir folder;
    std::string samplePath;
    int nextTrack = 1;
};
} // namespace

TEST_F(TrackInterpolation, QualitiesOutsideZeroToTwoFailWithTheReason)
{
    for (int quality : {-1, 3, 1000})
    {
        EXPECT_EQ(lib().SetTrackInterpolation(4, quality), 0);
        EXPECT_NE(lib().lastError().find("Interpolation quality"), std::string::npos) << lib().lastError();
    }
    for (int quality : {0, 1, 2})
    {
        EXPECT_EQ(lib().SetTrackInterpolation(4, quality), 1);
        EXPECT_EQ(lib().lastError(), "");
    }
}

TEST_F(TrackInterpolation, SingleSamplesPlayLinearAndWholeInstrumentsCubicUntilChosen)
{
    const std::vector<char> sampleDefault = bounce(false, -1, "sample-default.wav");
    const std::vector<char> sampleLinear = bounce(false, 0, "sample-linear.wav");
    const std::vector<char> sampleSinc = bounce(false, 2, "sample-sinc.wav");
    ASSERT_GT(sampleDefault.size(), static_cast<size_t>(renderLength * 2));
    EXPECT_TRUE(sampleDefault == sampleLinear);
    EXPECT_FALSE(sampleDefault == sampleSinc);
    if (access(fluidR3, R_OK) != 0)
        GTEST_SKIP() << fluidR3 << " is not installed";
    // A bounce right after the bank's first load has come out different
    // from later ones (a cold start; not the kernels): the compared bounces
    // follow a first one.
    bounce(true, -1, "whole-first.wav");
    const std::vector<char> wholeDefault = bounce(true, -1, "whole-default.wav");
    const std::vector<char> wholeCubic = bounce(true, 1, "whole-cubic.wav");
    const std::vector<char> wholeLinear = bounce(true, 0, "whole-linear.wav");
    ASSERT_GT(wholeDefault.size(), static_cast<size_t>(renderLength * 2));
    EXPECT_TRUE(wholeDefault == wholeCubic);
    EXPECT_FALSE(wholeDefault == wholeLinear);
}

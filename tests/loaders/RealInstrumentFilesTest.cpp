// Whole instruments from files made by others (Debian's freepats,
// alsa-utils, timgm6mb-soundfont, musescore-general-soundfont-small). The
// expected wave per key of the freepats piano was computed once with Python
// (struct.unpack_from on the 96-byte wave headers; TiMidity's rule: the first
// wave whose frequency range holds the key's frequency, else the nearest
// root frequency) and is written here as constants.
#include "LoaderFixtures.h"
#include "SampleBuffers.h"
#include "loaders/InstrumentLoader.h"
#include "loaders/PatInstrumentReader.h"
#include "loaders/Sf2Reader.h"
#include "loaders/SfzInstrumentReader.h"
#include "loaders/WavReader.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

using namespace fixtures;

namespace
{
const std::string freepats = "/usr/share/midi/freepats/";

// The regions that sound for a note-on (or, with trigger Release, a note-off).
std::vector<const InstrumentRegion*> regionsFor(const InstrumentDescription& d, int key, int velocity,
                                                InstrumentTrigger trigger = InstrumentTrigger::Attack)
{
    std::vector<const InstrumentRegion*> found;
    for (const InstrumentRegion& r : d.regions)
        if (key >= r.loKey && key <= r.hiKey && velocity >= r.loVelocity && velocity <= r.hiVelocity &&
            r.trigger == trigger)
            found.push_back(&r);
    return found;
}

uint32_t firstWaveFrames(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> head(295);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    uint32_t length = 0;
    std::memcpy(&length, head.data() + 247, 4);
    return (head[294] & 1) ? length / 2 : length;
}

bool writeFlac(const std::string& path, const OrvanelSampleBuffer& b)
{
    SF_INFO info{};
    info.samplerate = b.sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    const sf_count_t written =
        sf_writef_float(f, leftOf(b).data(), static_cast<sf_count_t>(leftOf(b).size()));
    sf_close(f);
    return written == static_cast<sf_count_t>(leftOf(b).size());
}

bool copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return in.good() && out.good();
}
} // namespace

TEST(RealInstrumentFiles, FreepatsPianoPlaysTheWaveOfEachKey)
{
    InstrumentDescription d;
    std::string error;
    ASSERT_TRUE(readPatInstrument((freepats + "Tone_000/000_Acoustic_Grand_Piano.pat").c_str(), d, error))
        << error;
    EXPECT_EQ(d.name, "000_Acoustic_Grand_Piano");
    EXPECT_EQ(d.regions.size(), 10u);
    const std::pair<int, int64_t> keyFrames[] = {
        {0, 110097}, {21, 110097}, {28, 110097}, {29, 106797}, {36, 76344},  {48, 60169},
        {60, 52667}, {72, 29884},  {84, 54613},  {96, 47239},  {108, 47239}, {127, 47239},
    };
    for (const auto& kf : keyFrames)
    {
        const auto found = regionsFor(d, kf.first, 100);
        ASSERT_EQ(found.size(), 1u) << kf.first;
        EXPECT_EQ(found[0]->sample->frameCount(), kf.second) << kf.first;
        // Mode 0x65: 16-bit, looping, sustained, enveloped.
        EXPECT_EQ(found[0]->loopMode, InstrumentLoopMode::Continuous) << kf.first;
        EXPECT_GT(found[0]->volumeEnvelope.release, 0.0);
        EXPECT_DOUBLE_EQ(found[0]->keytrackCents, 100.0);
    }
    // Wave 5 (key 60): root 311.097 Hz, so key 60 (261.63 Hz) is 299.7 cents below it.
    const InstrumentRegion& c4 = *regionsFor(d, 60, 100)[0];
    EXPECT_NEAR((60 - c4.rootKey) * 100.0 + c4.tuneCents, 1200.0 * std::log2(261.6255653 / 311.097), 1e-3);
}

TEST(RealInstrumentFiles, FreepatsDrumKitHasTheRightWavePerKey)
{
    // The kit as TiMidity's freepats.cfg lays it out: "drumset 0", then one
    // "key patch" line per drum.
    std::ifstream cfg("/etc/timidity/freepats.cfg");
    ASSERT_TRUE(cfg.good());
    std::map<int, std::string> kit;
    std::string line;
    bool inDrums = false;
    while (std::getline(cfg, line))
    {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "drumset")
            inDrums = second == "0";
        else if (first == "bank")
            inDrums = false;
        else if (inDrums && !first.empty() && std::isdigit(static_cast<unsigned char>(first[0])))
            kit[std::stoi(first)] = second;
    }
    ASSERT_GE(kit.size(), 40u);
    std::map<std::string, int64_t> framesOfFile;
    for (const auto& drum : kit)
    {
        const std::string path = freepats + drum.second;
        InstrumentDescription d;
        std::string error;
        ASSERT_TRUE(readPatInstrument(path.c_str(), d, error)) << path << ": " << error;
        const auto found = regionsFor(d, drum.first, 127);
        ASSERT_EQ(found.size(), 1u) << path;
        EXPECT_EQ(found[0]->sample->frameCount(), firstWaveFrames(path)) << path;
        framesOfFile[drum.second] = found[0]->sample->frameCount();
    }
    // Different drums, different waves: a kick is not a hi-hat.
    EXPECT_NE(framesOfFile[kit[36]], framesOfFile[kit[42]]);
    EXPECT_NE(framesOfFile[kit[38]], framesOfFile[kit[49]]);
}

TEST(RealInstrumentFiles, MultiSampledSfzWithVelocityLayersAndReleaseTriggers)
{
    // An instrument laid out as sample libraries are: folders with spaces,
    // Windows separators, a FLAC release sample, velocity layers per key
    // range, from the voice recordings of alsa-utils.
    TempDir dir;
    dir.makeDir("Samples");
    dir.makeDir("Release Noises");
    const std::string alsa = "/usr/share/sounds/alsa/";
    const std::pair<const char*, const char*> copies[] = {
        {"Front_Center.wav", "Samples/Voice pp C4.wav"},
        {"Front_Left.wav", "Samples/Voice ff C4.wav"},
        {"Rear_Center.wav", "Samples/Voice pp C5.wav"},
        {"Rear_Left.wav", "Samples/Voice ff C5.wav"},
    };
    for (const auto& c : copies)
        ASSERT_TRUE(copyFile(alsa + c.first, dir.file(c.second)));
    OrvanelSampleBuffer noise;
    std::string error;
    ASSERT_TRUE(readWavFile(noise, (alsa + "Noise.wav").c_str(), error)) << error;
    ASSERT_TRUE(writeFlac(dir.file("Release Noises/rel noise.flac"), noise));
    const std::string sfz = "// Voice, two layers\n"
                            "<control> default_path=Samples\\\n"
                            "<global> ampeg_release=0.4 amp_veltrack=80\n"
                            "<group> lovel=1 hivel=64\n"
                            "<region> sample=Voice pp C4.wav lokey=c4 hikey=b4 pitch_keycenter=c4\n"
                            "<region> sample=Voice pp C5.wav lokey=c5 hikey=c6 pitch_keycenter=c5\n"
                            "<group> lovel=65 hivel=127 volume=3\n"
                            "<region> sample=Voice ff C4.wav lokey=c4 hikey=b4 pitch_keycenter=c4\n"
                            "<region> sample=Voice ff C5.wav lokey=c5 hikey=c6 pitch_keycenter=c5\n"
                            "<group> trigger=release volume=-12 ampeg_decay=0.5 ampeg_sustain=0 lovel=1\n"
                            "<region> sample=..\\Release Noises\\rel noise.flac lokey=c4 hikey=c6\n";
    const std::string path = dir.write("Voice.sfz", sfz);
    InstrumentDescription d;
    ASSERT_TRUE(readSfzInstrument(path.c_str(), d, error)) << error;
    EXPECT_EQ(d.name, "Voice");
    ASSERT_EQ(d.regions.size(), 5u);
    EXPECT_TRUE(d.unsupportedOpcodes.empty());

    struct Case
    {
        int key, velocity;
        int64_t frames; // of the alsa-utils file played
        int rootKey;
        double gainDb;
    };
    const Case cases[] = {
        {60, 30, 68545, 60, 0}, {71, 64, 68545, 60, 0},  {60, 65, 71042, 60, 3},
        {72, 1, 65026, 72, 0},  {84, 127, 63010, 72, 3}, {65, 100, 71042, 60, 3},
    };
    for (const Case& c : cases)
    {
        const auto found = regionsFor(d, c.key, c.velocity);
        ASSERT_EQ(found.size(), 1u) << c.key << "/" << c.velocity;
        EXPECT_EQ(found[0]->sample->frameCount(), c.frames) << c.key << "/" << c.velocity;
        EXPECT_EQ(found[0]->rootKey, c.rootKey);
        EXPECT_DOUBLE_EQ(found[0]->gainDb, c.gainDb);
        EXPECT_DOUBLE_EQ(found[0]->volumeEnvelope.release, 0.4);
        EXPECT_DOUBLE_EQ(found[0]->ampVelocityTrack, 0.8);
        EXPECT_EQ(found[0]->sample->sampleRate, 48000.0);
    }
    EXPECT_TRUE(regionsFor(d, 59, 100).empty());
    EXPECT_TRUE(regionsFor(d, 85, 100).empty());

    // The release trigger sounds the FLAC noise at note-off, decoded exactly.
    const auto release = regionsFor(d, 70, 90, InstrumentTrigger::Release);
    ASSERT_EQ(release.size(), 1u);
    const InstrumentRegion& r = *release[0];
    EXPECT_DOUBLE_EQ(r.gainDb, -12.0);
    EXPECT_DOUBLE_EQ(r.volumeEnvelope.decay, 0.5);
    EXPECT_DOUBLE_EQ(r.volumeEnvelope.sustain, 0.0);
    ASSERT_EQ(r.sample->frameCount(), 67579);
    EXPECT_EQ(leftOf(*r.sample), leftOf(noise));
}

TEST(RealInstrumentFiles, SingleSamplePathCorrectsPitchAndSkipsCompressedSamples)
{
    LoadedInstrument loaded;
    std::string error;
    ASSERT_TRUE(loadInstrumentFile("/usr/share/sounds/sf2/TimGM6mb.sf2", 60, loaded, error)) << error;
    EXPECT_EQ(loaded.rootKey, 79);
    EXPECT_EQ(loaded.pitchCorrectionCents, 43); // FluteG6 is recorded 43 cents flat

    // MuseScore's SF3 bank under an .sf2 name: every sample is Ogg Vorbis,
    // none is taken as 16-bit points.
    TempDir dir;
    const std::string renamed = dir.file("MuseScore.sf2");
    ASSERT_EQ(symlink("/usr/share/sounds/sf3/MuseScore_General_Lite.sf3", renamed.c_str()), 0);
    LoadedInstrument sf3;
    EXPECT_FALSE(loadInstrumentFile(renamed.c_str(), 60, sf3, error));
    EXPECT_EQ(error, "SF2 has no RAM sample that this prototype can render.");
    EXPECT_EQ(sf3.sample, nullptr);
}

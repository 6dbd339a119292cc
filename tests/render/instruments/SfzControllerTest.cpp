// SFZ controller opcodes on the voice pool, from SFZ text to rendered
// samples: initial controller values, controller modulation of amplitude,
// volume and pan (with <curve> shapes) on sounding voices, controller
// ranges, velocity curves, crossfades, note polyphony, off_time, the
// envelope's controller modulations, SFZ v2 LFOs and flex envelopes; and that
// none of it allocates on the audio thread.

#include "InstrumentFixtures.h"
#include "ThreadAllocationCounter.h"
#include "loaders/SfzInstrumentReader.h"
#include "render/MidiChannelState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
constexpr double rate = 48000.0;

// The instrument of an SFZ text whose every sample is a constant 1.0, two
// seconds long; a sample whose name starts with "stereo" is stereo with
// 1.0 on the left and 0 on the right, one that starts with "nyquist"
// alternates 1 and -1.
InstrumentProgramPtr sfzProgram(const std::string& text)
{
    SfzText parsed;
    std::string error;
    EXPECT_TRUE(parseSfzText("/inst/test.sfz", text, nullptr, parsed, error)) << error;
    auto readSample = [](const std::string& path, SampleFile& file, std::string&)
    {
        auto sample = std::make_shared<InstrumentSample>();
        std::vector<float> ones(96000, 1.0f);
        if (path.find("/nyquist") != std::string::npos)
            for (size_t i = 1; i < ones.size(); i += 2)
                ones[i] = -1.0f;
        sample->data = path.find("/stereo") != std::string::npos
                           ? makeBuffer(ones, std::vector<float>(96000, 0.0f), static_cast<int32_t>(rate))
                           : makeMonoBuffer(ones, static_cast<int32_t>(rate));
        sample->sampleRate = rate;
        file = SampleFile();
        file.sample = std::move(sample);
        return true;
    };
    auto description = std::make_shared<InstrumentDescription>();
    EXPECT_TRUE(buildSfzInstrument("/inst/test.sfz", parsed, readSample, *description, error)) << error;
    return InstrumentProgram::build(description, error);
}

double dB(double level)
{
    return 20.0 * std::log10(std::max(level, 1e-12));
}

struct Levels
{
    float left = 0.0f, right = 0.0f;
};

// Both channels' last sample after rendering n more samples.
Levels render(InstrumentVoicePool& pool, int n = 512)
{
    std::vector<float> left(static_cast<size_t>(n)), right(static_cast<size_t>(n));
    for (int at = 0; at < n; at += 128)
        pool.renderAdd(left.data() + at, right.data() + at, std::min(128, n - at));
    return {left.back(), right.back()};
}

// The left level of one note of the text's instrument, controller cc at
// value first when cc >= 0.
float noteLevel(const std::string& text, int key, int velocity, int cc = -1, int value = 0)
{
    InstrumentVoicePool pool(sfzProgram(text), rate);
    if (cc >= 0)
        pool.setController(0, cc, value);
    pool.noteOn(0, key, static_cast<float>(velocity) / 127.0f, 0);
    return render(pool).left;
}
} // namespace

TEST(SfzControllers, ControllerModulationsSetTheLevelAndPanOfNotesAndOfSoundingVoices)
{
    struct Case
    {
        const char* name;
        std::string text;
        int cc, value;
        double expectedDb; // against the same region with the modulation left out
    };
    const std::string plain = "<region> sample=a.wav\n";
    const Case cases[] = {
        {"amplitude at full", "<region> sample=a.wav amplitude_oncc20=100", 20, 127, 0.0},
        {"amplitude at half", "<region> sample=a.wav amplitude_oncc20=100", 20, 64, dB(64.0 / 127)},
        {"amplitude depth", "<region> sample=a.wav amplitude_oncc20=50", 20, 127, dB(0.5)},
        {"amplitude curve",
         "<curve> curve_index=7 v000=0 v064=0.25 v127=1\n<region> sample=a.wav amplitude_oncc20=100 "
         "amplitude_curvecc20=7",
         20, 64, dB(0.25)},
        {"predefined curve", "<region> sample=a.wav amplitude_oncc20=100 amplitude_curvecc20=4", 20, 64,
         dB(std::pow(64.0 / 127, 2))},
        {"volume", "<region> sample=a.wav volume_oncc21=-12", 21, 127, -12.0},
        {"gain alias at half", "<region> sample=a.wav gain_oncc21=-12", 21, 64, -12.0 * 64 / 127},
        {"initial value", "<control> set_cc20=32\n<region> sample=a.wav amplitude_oncc20=100", -1, 0,
         dB(32.0 / 127)},
        {"initial hd value", "<control> set_hdcc20=0.5\n<region> sample=a.wav amplitude_oncc20=100", -1, 0,
         dB(0.5)},
    };
    const double reference = noteLevel(plain, 60, 127);
    for (const Case& c : cases)
        EXPECT_NEAR(dB(noteLevel(c.text, 60, 127, c.cc, c.value)) - dB(reference), c.expectedDb, 0.05)
            << c.name;

    // A sounding voice follows the controller.
    InstrumentVoicePool pool(sfzProgram("<control> set_cc20=127\n<region> sample=a.wav amplitude_oncc20=100 "
                                        "pan_oncc10=0 pan_oncc22=100"),
                             rate);
    pool.noteOn(0, 60, 1.0f, 0);
    const Levels before = render(pool);
    pool.setController(0, 20, 32);
    const Levels after = render(pool);
    EXPECT_NEAR(dB(after.left) - dB(before.left), dB(32.0 / 127), 0.05);
    pool.setController(0, 22, 127); // panned hard right
    const Levels right = render(pool);
    EXPECT_LT(right.left, 1e-6f);
    EXPECT_GT(right.right, 0.1f);
    pool.setController(0, 22, 0);
    const Levels centre = render(pool);
    EXPECT_NEAR(centre.left, centre.right, 1e-6f);
    EXPECT_NEAR(centre.left, after.left, 1e-6f);
}

TEST(SfzControllers, RegionControllerChannelAndEnvelopePansSumThroughTheSfzPanLaw)
{
    // pan=-40 and pan_oncc21=60 at full give 0.2; the channel's CC 10 at 83
    // adds 19/63; a flex envelope held at its full level adds eg01_pan's 0.2.
    // One pan, through the SFZ law: sqrt2 cos and sin of (pan + 1) pi / 4.
    const double full = noteLevel("<region> sample=a.wav amp_veltrack=0", 60, 127);
    const std::string region = "<region> sample=a.wav amp_veltrack=0 pan=-40 pan_oncc21=60";
    for (const bool envelope : {false, true})
    {
        InstrumentVoicePool pool(
            sfzProgram(region +
                       (envelope ? " eg01_time1=0.001 eg01_level1=1 eg01_sustain=1 eg01_pan=20" : "")),
            rate);
        MidiChannelState state;
        state.apply(0xB0, 10, 83);
        pool.setChannelControls(0, state);
        pool.setController(0, 21, 127);
        pool.noteOn(0, 60, 1.0f, 0);
        const Levels levels = render(pool, 1024);
        const double pan = 0.2 + 19.0 / 63.0 + (envelope ? 0.2 : 0.0);
        const double quarter = 3.14159265358979 / 4;
        EXPECT_NEAR(levels.left / full, std::sqrt(2.0) * std::cos((pan + 1.0) * quarter), 1e-3) << envelope;
        EXPECT_NEAR(levels.right / full, std::sqrt(2.0) * std::sin((pan + 1.0) * quarter), 1e-3) << envelope;
    }
}

TEST(SfzControllers, WidthNarrowsAStereoSampleAndFollowsItsController)
{
    // The left channel alone sounds: its shares on its own and the other
    // side are cos((1 - w) pi / 2) and cos(w pi / 2), w = (width + 1) / 2.
    const double quarter = 3.14159265358979 / 2;
    auto own = [quarter](double width) { return std::cos((1.0 - (width + 1.0) / 2) * quarter); };
    auto other = [quarter](double width)
    { return width >= 1.0 ? 0.0 : std::cos((width + 1.0) / 2 * quarter); };
    struct Case
    {
        const char* opcodes;
        int cc, value;
        double width;
    };
    const Case cases[] = {
        {"", -1, 0, 1.0},
        {"width=0", -1, 0, 0.0},
        {"width=-100", -1, 0, -1.0},
        {"width=50", -1, 0, 0.5},
        {"width=0 width_oncc30=100", 30, 127, 1.0},
        {"width_oncc30=-100", 30, 127, 0.0},
        {"width_oncc30=-200 width_curvecc30=4", 30, 64, 1.0 - 2.0 * std::pow(64.0 / 127, 2)},
    };
    for (const Case& c : cases)
    {
        InstrumentVoicePool pool(sfzProgram(std::string("<region> sample=stereo.wav ") + c.opcodes), rate);
        if (c.cc >= 0)
            pool.setController(0, c.cc, c.value);
        pool.noteOn(0, 60, 1.0f, 0);
        const Levels out = render(pool);
        EXPECT_NEAR(out.left, own(c.width), 1e-5) << c.opcodes;
        EXPECT_NEAR(out.right, other(c.width), 1e-5) << c.opcodes;
    }

    // A sounding voice follows the controller.
    InstrumentVoicePool pool(sfzProgram("<region> sample=stereo.wav width_oncc30=-100"), rate);
    pool.noteOn(0, 60, 1.0f, 0);
    EXPECT_NEAR(render(pool).right, 0.0, 1e-6);
    pool.setController(0, 30, 127);
    EXPECT_NEAR(render(pool).right, other(0.0), 1e-5);
}

TEST(SfzControllers, ControllerRangesChooseTheRegionsANoteStarts)
{
    const std::string text = "<region> sample=a.wav locc64=64 amplitude=50\n"
                             "<region> sample=a.wav hicc64=63 amplitude=25\n"
                             "<region> sample=a.wav locc1=10 hicc1=20\n";
    const double full = noteLevel("<region> sample=a.wav", 60, 127);
    EXPECT_NEAR(noteLevel(text, 60, 127, 64, 0) / full, 0.25, 1e-6);  // second only
    EXPECT_NEAR(noteLevel(text, 60, 127, 64, 127) / full, 0.5, 1e-6); // first only
    EXPECT_NEAR(noteLevel(text, 60, 127, 1, 15) / full, 1.25, 1e-6);  // second and third
    EXPECT_NEAR(noteLevel("<control> set_cc64=100\n" + text, 60, 127) / full, 0.5, 1e-6);

    // Controllers beyond MIDI's, set only by the file: a drum kit's
    // microphone levels (DrumGizmo's kits), one off and one at half.
    const std::string mics = "<control> set_hdcc200=0 set_hdcc201=0.5\n"
                             "<region> sample=a.wav locc200=1 amplitude_oncc200=100\n"
                             "<region> sample=a.wav locc201=1 amplitude_oncc201=100\n";
    EXPECT_NEAR(noteLevel(mics, 60, 127) / full, 0.5, 1e-6);
}

TEST(SfzControllers, VelocityCurvesGiveTheAuthorsLevel)
{
    // The hand-hit keys of the Discord GM kit: one layer a velocity band,
    // full level at the band's top. At velocity 20 the layer plays at 20/31
    // of full, not at (20/127)^2 (12.3 dB lower).
    const std::string handHit = "<region> sample=a.wav lovel=16 hivel=31 amp_velcurve_31=1\n";
    const double full = noteLevel("<region> sample=a.wav amp_veltrack=0", 60, 127);
    EXPECT_NEAR(dB(noteLevel(handHit, 60, 20)) - dB(full), dB(20.0 / 31.0), 0.05);
    EXPECT_NEAR(dB(noteLevel(handHit, 60, 31)) - dB(full), 0.0, 0.05);
    // Points between, from (0, 0) to (127, 1), with amp_veltrack.
    const std::string curve = "<region> sample=a.wav amp_velcurve_64=0.5 amp_veltrack=50\n";
    struct Point
    {
        int velocity;
        double share;
    };
    for (const Point& p : {Point{32, 0.25}, Point{64, 0.5}, Point{96, 0.5 + 0.5 * 32 / 63}, Point{127, 1.0}})
        EXPECT_NEAR(noteLevel(curve, 60, p.velocity) / full, 0.5 + 0.5 * p.share, 1e-4) << p.velocity;
    // Without points the curve stays (velocity / 127)^2.
    EXPECT_NEAR(noteLevel("<region> sample=a.wav", 60, 64) / full, std::pow(64.0 / 127, 2), 1e-4);
}

TEST(SfzControllers, CrossfadesFadeLayersOverVelocityKeyAndController)
{
    const double full = noteLevel("<region> sample=a.wav amp_veltrack=0", 60, 127);
    struct Case
    {
        const char* text;
        int key, velocity, cc, value;
        double gain;
    };
    const Case cases[] = {
        {"xfin_lovel=20 xfin_hivel=60", 60, 10, -1, 0, 0.0},
        {"xfin_lovel=20 xfin_hivel=60", 60, 40, -1, 0, std::sqrt(0.5)},
        {"xfin_lovel=20 xfin_hivel=60 xf_velcurve=gain", 60, 40, -1, 0, 0.5},
        {"xfin_lovel=20 xfin_hivel=60", 60, 100, -1, 0, 1.0},
        {"xfout_lovel=20 xfout_hivel=60", 60, 30, -1, 0, std::sqrt(0.75)},
        {"xfout_lovel=20 xfout_hivel=60", 60, 70, -1, 0, 0.0},
        {"xfin_lokey=60 xfin_hikey=64", 62, 127, -1, 0, std::sqrt(0.5)},
        {"xfout_lokey=c4 xfout_hikey=e4 xf_keycurve=gain", 63, 127, -1, 0, 0.25},
        {"xfin_locc1=0 xfin_hicc1=100", 60, 127, 1, 25, 0.5},
        {"xfout_locc1=0 xfout_hicc1=100 xf_cccurve=gain", 60, 127, 1, 75, 0.25},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(noteLevel(std::string("<region> sample=a.wav amp_veltrack=0 ") + c.text, c.key,
                              c.velocity, c.cc, c.value) /
                        full,
                    c.gain, 1e-4)
            << c.text << " key " << c.key << " velocity " << c.velocity;

    // A controller crossfade follows the controller while the note sounds.
    InstrumentVoicePool pool(sfzProgram("<region> sample=a.wav amp_veltrack=0 xfin_locc1=0 xfin_hicc1=100"),
                             rate);
    pool.noteOn(0, 60, 1.0f, 0);
    EXPECT_LT(render(pool).left, 1e-6f);
    pool.setController(0, 1, 100);
    EXPECT_NEAR(render(pool).left / full, 1.0, 1e-4);
}

TEST(SfzControllers, NotePolyphonyReleasesTheOldestVoicesOfAKey)
{
    InstrumentVoicePool pool(sfzProgram("<region> sample=a.wav note_polyphony=2\n"), rate);
    for (int i = 0; i < 4; ++i)
    {
        pool.noteOn(0, 60, 1.0f, 0);
        render(pool, 128);
    }
    pool.noteOn(0, 61, 1.0f, 0); // another key is not counted
    render(pool, 4800);          // the released voices' 1 ms release is over
    EXPECT_EQ(pool.getActiveVoiceCount(), 3);
}

TEST(SfzControllers, OffTimeIsTheFadeOfAVoiceCutByItsGroup)
{
    struct Case
    {
        const char* opcodes;
        double stillSoundingAfter; // seconds
        double silentAfter;
    };
    for (const Case& c : {Case{"off_mode=fast", 0.0, 0.02}, Case{"off_time=0.2", 0.1, 0.25}})
    {
        InstrumentVoicePool pool(sfzProgram(std::string("<region> sample=a.wav key=60 group=1 off_by=2 ") +
                                            c.opcodes +
                                            "\n<region> sample=a.wav key=61 group=2 amplitude=0\n"),
                                 rate);
        pool.noteOn(0, 60, 1.0f, 0);
        render(pool, 480);
        pool.noteOn(0, 61, 1.0f, 0);
        if (c.stillSoundingAfter > 0.0)
        {
            EXPECT_GT(render(pool, static_cast<int>(c.stillSoundingAfter * rate)).left, 1e-4f) << c.opcodes;
        }
        render(pool, static_cast<int>((c.silentAfter - c.stillSoundingAfter) * rate));
        EXPECT_EQ(pool.getActiveVoiceCount(), 1) << c.opcodes;
    }
}

TEST(SfzControllers, EnvelopeStagesFollowControllersAtNoteOnAndWithAmpegDynamicAfter)
{
    struct Case
    {
        const char* opcodes;
        int before;          // cc 70 at note-on
        int during;          // cc 70 while the note is held
        bool soundsAfter300; // ms after the note-off
    };
    const Case cases[] = {
        {"", 127, 127, true},                                     // 0.1 + 1 s
        {"", 0, 0, false},                                        // 0.1 s
        {"", 0, 127, false},                                      // read at note-on only
        {"ampeg_dynamic=1", 0, 127, true},                        // read again when it changes
        {"ampeg_dynamic=1 ampeg_releasecc70=0", 127, 127, false}, // the older spelling, depth 0
    };
    for (const Case& c : cases)
    {
        InstrumentVoicePool pool(sfzProgram(std::string("<region> sample=a.wav ampeg_release=0.1 "
                                                        "ampeg_release_oncc70=1 ") +
                                            c.opcodes),
                                 rate);
        pool.setController(0, 70, c.before);
        pool.noteOn(0, 60, 1.0f, 0);
        render(pool, 480);
        pool.setController(0, 70, c.during);
        render(pool, 480);
        pool.noteOff(0, 60, 0);
        render(pool, static_cast<int>(0.3 * rate));
        EXPECT_EQ(pool.getActiveVoiceCount(), c.soundsAfter300 ? 1 : 0) << c.opcodes << " " << c.before;
    }
}

TEST(SfzControllers, TheNotesOwnSourcesModulateAndChooseLikeControllers)
{
    // sfizz's numbers above 127: 130 the key's aftertouch, 131 velocity,
    // 133 key; and opcodes read at note-on: amp_veltrack_onccN.
    const double full = noteLevel("<region> sample=a.wav amp_veltrack=0", 60, 127);
    struct Case
    {
        const char* opcodes;
        int key, velocity, cc, value;
        double gain;
    };
    const Case cases[] = {
        {"amplitude_oncc131=100", 60, 64, -1, 0, 64.0 / 127},
        {"amplitude_oncc133=100", 64, 127, -1, 0, 64.0 / 127},
        {"amp_veltrack=0 amp_veltrack_oncc20=100", 60, 64, 20, 127, std::pow(64.0 / 127, 2)},
        {"amp_veltrack=0 amp_veltrack_oncc20=100 amp_veltrack_curvecc20=4", 60, 64, 20, 64,
         1.0 - std::pow(64.0 / 127, 2) * (1.0 - std::pow(64.0 / 127, 2))},
        {"locc131=100", 60, 64, -1, 0, 0.0},
        {"locc131=100", 60, 110, -1, 0, 1.0},
        {"locc133=61", 60, 127, -1, 0, 0.0},
        {"locc130=127 hicc130=127", 60, 127, -1, 0, 0.0}, // no aftertouch at note-on
    };
    for (const Case& c : cases)
        EXPECT_NEAR(noteLevel(std::string("<region> sample=a.wav amp_veltrack=0 ") + c.opcodes, c.key,
                              c.velocity, c.cc, c.value) /
                        full,
                    c.gain, 1e-4)
            << c.opcodes;

    // offset_onccN: the note starts 95000 frames in and ends 1000 later.
    for (const int value : {0, 127})
    {
        InstrumentVoicePool pool(sfzProgram("<region> sample=a.wav offset_oncc20=95000"), rate);
        pool.setController(0, 20, value);
        pool.noteOn(0, 60, 1.0f, 0);
        render(pool, 2048);
        EXPECT_EQ(pool.getActiveVoiceCount(), value == 0 ? 1 : 0);
    }
}

TEST(SfzControllers, CutoffFollowsItsController)
{
    // A one-pole low-pass at 8 kHz lets a signal at half the sample rate
    // through far more than at 8 kHz four octaves down.
    const std::string text = "<region> sample=nyquist.wav amp_veltrack=0 fil_type=lpf_1p cutoff=8000 "
                             "cutoff_oncc20=-4800\n";
    InstrumentVoicePool pool(sfzProgram(text), rate);
    pool.noteOn(0, 60, 1.0f, 0);
    const float open = std::fabs(render(pool).left);
    pool.setController(0, 20, 127);
    const float closed = std::fabs(render(pool).left);
    EXPECT_GT(open, 0.2f);
    EXPECT_LT(closed, open / 8.0f);
    // At note-on too.
    EXPECT_NEAR(std::fabs(noteLevel(text, 60, 127, 20, 127)), closed, 1e-4);
}

TEST(SfzControllers, TheFilterEnvelopeOpensTheCutoffAndClosesIt)
{
    // fileg_*: four octaves above a 500 Hz cutoff at its peak, back down
    // over 0.2 s to its 0 % sustain; fileg_vel2depth adds its depth at full
    // velocity only.
    for (const char* depth : {"fileg_depth=4800", "fileg_vel2depth=4800"})
    {
        InstrumentVoicePool pool(sfzProgram(std::string("<region> sample=nyquist.wav amp_veltrack=0 "
                                                        "fil_type=lpf_1p cutoff=500 fileg_decay=0.2 ") +
                                            depth),
                                 rate);
        pool.noteOn(0, 60, 1.0f, 0);
        const float open = std::fabs(render(pool, 128).left);
        render(pool, static_cast<int>(0.3 * rate));
        const float closed = std::fabs(render(pool, 128).left);
        EXPECT_GT(open, 4.0f * closed) << depth;
    }
    const float plain =
        std::fabs(noteLevel("<region> sample=nyquist.wav fil_type=lpf_1p cutoff=500", 60, 127));
    EXPECT_NEAR(std::fabs(noteLevel("<region> sample=nyquist.wav fil_type=lpf_1p cutoff=500 fileg_depth=4800 "
                                    "fileg_decay=0.001",
                                    60, 127)),
                plain, 1e-4);
}

TEST(SfzControllers, HeaderLevelsKeyTrackedPanProgramRangesBendRangesAndControllerPitch)
{
    const double full = noteLevel("<region> sample=a.wav amp_veltrack=0", 60, 127);
    struct Case
    {
        const char* text;
        int key;
        double gain;
    };
    const Case cases[] = {
        {"<group> group_volume=-6 volume=-6\n<region> sample=a.wav amp_veltrack=0", 60,
         std::pow(10.0, -12.0 / 20)},
        {"<master> master_amplitude=50\n<region> sample=a.wav amp_veltrack=0 amplitude=50", 60, 0.25},
        {"<global> global_volume=-20\n<region> sample=a.wav amp_veltrack=0 group_volume=20", 60, 1.0},
        {"<region> sample=a.wav amp_veltrack=0 pan_keytrack=10 pan_keycenter=50", 60, 0.0}, // hard right
        // Hard left: the SFZ pan law's +3 dB at the side (sfizz's equal-power
        // pan, made up to unity at the centre).
        {"<region> sample=a.wav amp_veltrack=0 pan_keytrack=-10 pan_keycenter=50", 60, std::sqrt(2.0)},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(noteLevel(c.text, c.key, 127) / full, c.gain, 1e-4) << c.text;

    // loprog/hiprog: a bank of instruments in one file, chosen by program.
    InstrumentVoicePool bank(sfzProgram("<master> loprog=0 hiprog=0\n<region> sample=a.wav amp_veltrack=0 "
                                        "amplitude=50\n<master> loprog=5 hiprog=9\n<region> sample=a.wav "
                                        "amp_veltrack=0 amplitude=25\n"),
                             rate);
    for (const auto& [program, gain] : {std::pair<int, double>{0, 0.5}, {7, 0.25}, {3, 0.0}})
    {
        bank.reset();
        bank.setProgramNumber(0, program);
        bank.noteOn(0, 60, 1.0f, 0);
        EXPECT_NEAR(render(bank).left / full, gain, 1e-4) << program;
    }

    // bend_up: the region's own bend range in place of the channel's: an
    // octave up at full bend plays the two-second sample in one.
    for (const bool own : {false, true})
    {
        InstrumentVoicePool pool(
            sfzProgram(own ? "<region> sample=a.wav bend_up=1200 bend_down=-100" : "<region> sample=a.wav"),
            rate);
        pool.setChannelBend(0, 200.0); // the channel's two semitones
        pool.setChannelBendPosition(0, 1.0);
        pool.noteOn(0, 60, 1.0f, 0);
        render(pool, static_cast<int>(1.2 * rate));
        EXPECT_EQ(pool.getActiveVoiceCount(), own ? 0 : 1);
    }

    // tune_onccN: an octave up plays the two-second sample in one.
    for (const int value : {0, 127})
    {
        InstrumentVoicePool pool(sfzProgram("<region> sample=a.wav tune_oncc20=1200"), rate);
        pool.setController(0, 20, value);
        pool.noteOn(0, 60, 1.0f, 0);
        render(pool, static_cast<int>(1.2 * rate));
        EXPECT_EQ(pool.getActiveVoiceCount(), value == 0 ? 1 : 0);
    }
}

TEST(SfzControllers, EachNoteDrawsItsRandomLevelAndOffset)
{
    // amp_random: 0 to 6 dB louder; offset_random: 0 to 90000 frames in, so
    // about a fifth of the two-second notes have ended after half a second.
    const double full = noteLevel("<region> sample=a.wav amp_veltrack=0", 60, 127);
    InstrumentVoicePool pool(sfzProgram("<region> sample=a.wav amp_veltrack=0 amp_random=6\n"), rate);
    double low = 100.0, high = -100.0;
    for (int i = 0; i < 40; ++i)
    {
        pool.reset();
        pool.noteOn(0, 60, 1.0f, 0);
        const double level = dB(render(pool, 128).left / full);
        low = std::min(low, level);
        high = std::max(high, level);
    }
    EXPECT_GE(low, -1e-6);
    EXPECT_LE(high, 6.0 + 1e-6);
    EXPECT_GT(high - low, 4.0);

    InstrumentVoicePool offsets(sfzProgram("<region> sample=a.wav offset_random=90000\n"), rate);
    for (int i = 0; i < 40; ++i)
        offsets.noteOn(0, 30 + i, 1.0f, 0);
    render(offsets, static_cast<int>(0.5 * rate));
    EXPECT_GT(offsets.getActiveVoiceCount(), 24);
    EXPECT_LT(offsets.getActiveVoiceCount(), 38);
}

TEST(SfzControllers, GroupPolyphonyCutsTheGroupsOldestVoices)
{
    InstrumentVoicePool pool(sfzProgram("<group> group=5 polyphony=2\n<region> sample=a.wav\n"
                                        "<group> group=6\n<region> sample=a.wav key=70\n"),
                             rate);
    for (const int key : {60, 61, 62, 70})
    {
        pool.noteOn(0, key, 1.0f, 0);
        render(pool, 128);
    }
    render(pool, 4800);
    EXPECT_EQ(pool.getActiveVoiceCount(), 3); // two of group 5, one of group 6
}

TEST(SfzControllers, AftertouchStartsTheRegionsItTriggers)
{
    // A drum kit's cymbal choke: a silent region of a group the cymbal is
    // off by, started by the key's aftertouch reaching 127 and never by
    // the note itself.
    InstrumentVoicePool pool(
        sfzProgram("<group> group=1 off_by=2\n<region> sample=a.wav key=49 amp_veltrack=0\n"
                   "<group> group=2 amplitude=0\n<region> sample=a.wav key=49 locc130=127 hicc130=127 "
                   "on_locc130=127 on_hicc130=127\n"),
        rate);
    pool.noteOn(0, 49, 1.0f, 0);
    EXPECT_NEAR(render(pool).left, 1.0f, 1e-4);
    pool.setPolyPressure(0, 49, 100); // not yet in the range
    EXPECT_NEAR(render(pool).left, 1.0f, 1e-4);
    pool.setPolyPressure(0, 49, 127);
    EXPECT_LT(std::fabs(render(pool, 960).left), 1e-6f);
    EXPECT_EQ(pool.getActiveVoiceCount(), 1); // the silent one
}

namespace
{
// The left and right level of a note of the text's instrument at the end of
// each 64-sample chunk over seconds, controller cc at value first.
struct Trace
{
    std::vector<float> left, right;
};
Trace trace(const std::string& text, double seconds, int cc = -1, int value = 0)
{
    InstrumentVoicePool pool(sfzProgram(text), rate);
    if (cc >= 0)
        pool.setController(0, cc, value);
    pool.noteOn(0, 60, 1.0f, 0);
    Trace t;
    for (int at = 0; at < static_cast<int>(seconds * rate); at += 64)
    {
        const Levels l = render(pool, 64);
        t.left.push_back(l.left);
        t.right.push_back(l.right);
    }
    return t;
}

// Cycles of v around its mean: rising crossings.
int cycles(const std::vector<float>& v)
{
    double mean = 0.0;
    for (float x : v)
        mean += x;
    mean /= static_cast<double>(v.size());
    int n = 0;
    for (size_t i = 1; i < v.size(); ++i)
        n += v[i - 1] < mean && v[i] >= mean ? 1 : 0;
    return n;
}
} // namespace

TEST(SfzControllers, LfosModulateAtTheirRateAndDepth)
{
    const std::string base = "<region> sample=a.wav amp_veltrack=0 ";
    struct Case
    {
        const char* opcodes;
        int cc, value;
        int cycles;           // in one second
        double highDb, lowDb; // the level's extremes
    };
    const Case cases[] = {
        {"lfo01_freq=10 lfo01_volume=6", -1, 0, 10, 6.0, -6.0},
        {"lfo01_freq=4 lfo01_wave=1 lfo01_volume=3", -1, 0, 4, 3.0, -3.0},
        {"lfo01_freq=0 lfo01_freq_oncc20=20 lfo01_volume_oncc21=12", 20, 127, 20, 0.0, 0.0}, // cc 21 at 0
        {"lfo01_freq=5 lfo01_freq_oncc20=20 lfo01_volume=6", 20, 127, 25, 6.0, -6.0},
        {"lfo01_freq=8 lfo01_wave=3 lfo01_amplitude=50 lfo01_phase=0.5", -1, 0, 8, dB(1.5), 0.0},
        {"lfo01_freq=6 lfo01_amplitude=100 lfo01_phase=0.75", -1, 0, 6, dB(2.0), -200.0},
        {"amplfo_freq=10 amplfo_depth=6", -1, 0, 10, 6.0, -6.0}, // SFZ v1: a sine
        {"amplfo_freq=3 amplfo_depthcc20=6 amplfo_freq_oncc21=4", 20, 127, 3, 6.0, -6.0},
    };
    for (const Case& c : cases)
    {
        const Trace t = trace(base + c.opcodes, 1.0, c.cc, c.value);
        float high = 0.0f, low = 1e9f;
        for (float x : t.left)
        {
            high = std::max(high, x);
            low = std::min(low, x);
        }
        if (c.highDb != c.lowDb)
        {
            EXPECT_EQ(cycles(t.left), c.cycles) << c.opcodes;
        }
        // Sampled once per 64-sample chunk: within a few percent of the peak.
        EXPECT_NEAR(dB(high), c.highDb, 0.5) << c.opcodes;
        if (c.lowDb > -100.0)
        {
            EXPECT_NEAR(dB(low), c.lowDb, 0.5) << c.opcodes;
        }
        else
        {
            EXPECT_LT(dB(low), -30.0) << c.opcodes;
        }
    }

    // Delay and fade: flat for 0.2 s, then growing to full depth over 0.4 s.
    const Trace delayed = trace(base + "lfo01_freq=10 lfo01_volume=6 lfo01_delay=0.2 lfo01_fade=0.4", 1.0);
    const size_t chunk200 = static_cast<size_t>(0.2 * rate / 64),
                 chunk600 = static_cast<size_t>(0.6 * rate / 64);
    for (size_t i = 0; i + 1 < chunk200; ++i)
        EXPECT_FLOAT_EQ(delayed.left[i], 1.0f) << i;
    float early = 0.0f, late = 0.0f;
    for (size_t i = chunk200; i < chunk200 + 150; ++i)
        early = std::max(early, delayed.left[i]);
    for (size_t i = chunk600; i < delayed.left.size(); ++i)
        late = std::max(late, delayed.left[i]);
    EXPECT_LT(dB(early), 3.0);
    EXPECT_NEAR(dB(late), 6.0, 0.5);

    // Phase: a triangle from half a cycle starts at 0 and falls first.
    const Trace late2 = trace(base + "lfo01_freq=1 lfo01_volume=6 lfo01_phase=0.5", 0.1);
    EXPECT_NEAR(late2.left[0], 1.0f, 0.01f);
    EXPECT_LT(late2.left[20], late2.left[0]);

    // Pan: hard left and hard right at the wave's extremes.
    const Trace panned = trace(base + "lfo01_freq=5 lfo01_pan=100", 0.5);
    float leftLow = 1.0f, rightLow = 1.0f;
    for (size_t i = 0; i < panned.left.size(); ++i)
    {
        leftLow = std::min(leftLow, panned.left[i]);
        rightLow = std::min(rightLow, panned.right[i]);
    }
    EXPECT_LT(leftLow, 0.05f);
    EXPECT_LT(rightLow, 0.05f);
}

TEST(SfzControllers, FlexEnvelopesRunTheirPointsAndWaitAtTheSustainPoint)
{
    // Up to 1 over 0.1 s, down to 0.5 over 0.1 s and held; after the
    // release down to 0 over 0.2 s. Against the same note without it (the
    // volume envelope's own long release divides out).
    const std::string base = "<region> sample=a.wav amp_veltrack=0 ampeg_release=20 ";
    const std::string eg = "eg01_time0=0.1 eg01_level0=1 eg01_time1=0.1 eg01_level1=0.5 eg01_sustain=1 "
                           "eg01_time2=0.2 eg01_level2=0 eg01_amplitude=100";
    auto run = [](const std::string& text)
    {
        InstrumentVoicePool pool(sfzProgram(text), rate);
        pool.noteOn(0, 60, 1.0f, 0);
        std::vector<float> levels;
        for (int chunk = 0; chunk < static_cast<int>(0.8 * rate / 64); ++chunk)
        {
            if (chunk == static_cast<int>(0.4 * rate / 64))
                pool.noteOff(0, 60, 0);
            levels.push_back(render(pool, 64).left);
        }
        return levels;
    };
    const std::vector<float> shaped = run(base + eg), plain = run(base);
    auto at = [&](double seconds)
    {
        const size_t i = static_cast<size_t>(seconds * rate / 64);
        return shaped[i] / plain[i];
    };
    struct Point
    {
        double seconds, level;
    };
    for (const Point& p : {Point{0.05, 0.5}, Point{0.1, 1.0}, Point{0.15, 0.75}, Point{0.3, 0.5},
                           Point{0.39, 0.5}, Point{0.5, 0.25}, Point{0.7, 0.0}})
        EXPECT_NEAR(at(p.seconds), p.level, 0.02) << p.seconds;

    // The key delta (sfizz's source 140, 141 unsigned): semitones from the
    // channel's previous note; 0 for the first.
    InstrumentVoicePool pool(sfzProgram("<region> sample=a.wav amp_veltrack=0 amplitude_oncc141=50"), rate);
    pool.noteOn(0, 60, 1.0f, 0);
    EXPECT_LT(render(pool).left, 1e-6f);
    pool.noteOn(0, 62, 1.0f, 0); // two semitones up: 2 * 50 %
    EXPECT_NEAR(render(pool).left, 1.0f, 1e-5);
}

TEST(SfzControllers, ControllerChangesAndNotesNeverAllocate)
{
    InstrumentVoicePool pool(
        sfzProgram("<control> set_cc20=64\n<curve> curve_index=8 v000=1 v127=0\n"
                   "<region> sample=a.wav amplitude_oncc20=100 amplitude_curvecc20=8 pan_oncc21=50 "
                   "volume_oncc22=-6 xfin_locc23=0 xfin_hicc23=127 locc24=0 hicc24=100 amp_velcurve_64=0.7 "
                   "xfin_lovel=0 xfin_hivel=100 note_polyphony=3 group=1 off_by=1 off_time=0.05 polyphony=40 "
                   "fil_type=lpf_2p cutoff=2000 cutoff_oncc25=1200 amplitude_oncc131=100 width_oncc21=-50 "
                   "offset_oncc22=10 amp_veltrack_oncc23=-50 ampeg_release_oncc24=1 ampeg_dynamic=1\n"
                   "lfo01_freq=3 lfo01_pitch_oncc26=50 lfo02_freq_oncc27=5 lfo02_pan=50 lfo03_cutoff=600 "
                   "lfo03_delay_oncc28=0.1 lfo03_fade=0.2 lfo04_amplitude=20 lfo04_wave=3 eg01_time0=0.01 "
                   "eg01_level0=1 eg01_time1=0.2 eg01_level1=-1 eg01_sustain=1 eg01_pitch_oncc140=100 "
                   "eg02_time0=0.1 eg02_level0=1 eg02_amplitude=100 eg02_cutoff_oncc29=1200\n"
                   "<region> sample=stereo.wav on_locc130=64 on_hicc130=127 amplitude_oncc130=100\n"),
        rate);
    std::vector<float> left(512), right(512);
    allocation_counter::Counting counting;
    for (int i = 0; i < 400; ++i)
    {
        pool.noteOn(i % 16, i % 128, 0.7f, i % 64);
        pool.setController(i % 16, 20 + i % 6, i % 128);
        pool.setPolyPressure(i % 16, i % 128, (i * 5) % 128);
    }
    for (int b = 0; b < 50; ++b)
    {
        pool.setController(b % 16, 20 + b % 6, (b * 7) % 128);
        pool.renderAdd(left.data(), right.data(), 512);
    }
    pool.allNotesOff();
    pool.renderAdd(left.data(), right.data(), 512);
    EXPECT_EQ(allocation_counter::allocations, 0u);
    EXPECT_EQ(allocation_counter::releases, 0u);
}

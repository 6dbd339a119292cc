// The voice pool on small instruments: which region sounds, loops, envelope
// stage lengths, choking, round robin, release triggers, stealing and
// sample-accurate starts; and that the audio-thread calls never allocate.

#include "InstrumentFixtures.h"
#include "ThreadAllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Drives a voice pool directly, without tracks or a sampler, and judges it by the sound it
// renders. Apart from the kernel comparison and the allocation test, a test gives its regions
// constant-level samples, builds them into a program, sends notes and reads the output; levels of
// simultaneous voices add, so one number tells which of them sound. Velocities are fractions of
// 127, and a note's offset counts frames from the start of the next render call, so notes must be
// sent before the render that is to contain them. The pool keeps its voices between renders, which
// lets a test strike, render, release and render again.
constexpr double rate = 48000.0;

// The last sample of a short render after a note-on.
float levelAfterNoteOn(InstrumentVoicePool& pool, int channel, int key, float velocity)
{
    // Drops the voices of earlier notes so that the level belongs to this note alone. The
    // round-robin and key-switch tests also rely on reset() keeping the turn counter and the last
    // switch, since they call this helper between the notes that should show them.
    pool.reset();
    pool.noteOn(channel, key, velocity, 0);
    // 256 frames are two blocks of 128, so the level is read well after the start and across a
    // block boundary.
    return renderLeft(pool, 256).back();
}
} // namespace

// Sits on both sides of each split: the key split is tried at 59 and 60, the velocity split at
// 63/127 and 64/127, and a channel that no region covers must stay silent.
TEST(InstrumentVoicePool, TheZoneMapChoosesTheRegionOfEachKeyVelocityAndChannel)
{
    // Four regions split at key 60 and velocity 64; a fifth only on channel 9.
    std::vector<InstrumentRegion> regions;
    const float levels[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    // Bit 0 of i picks the key half and bit 1 the velocity half: i = 2 gives keys 0 to 59 with
    // velocities 64 to 127 at level 0.3.
    for (int i = 0; i < 4; ++i)
    {
        InstrumentRegion r = plainRegion(constantSample(levels[i], 48000));
        r.loKey = i % 2 == 0 ? 0 : 60;
        r.hiKey = i % 2 == 0 ? 59 : 127;
        r.loVelocity = i < 2 ? 0 : 64;
        r.hiVelocity = i < 2 ? 63 : 127;
        // Keeps these four off channel 9, where the drum region would otherwise sound together
        // with them, and off channel 12, which the last case expects to be silent.
        r.hiChannel = 8;
        regions.push_back(r);
    }
    InstrumentRegion drums = plainRegion(constantSample(levels[4], 48000));
    drums.loChannel = drums.hiChannel = 9;
    regions.push_back(drums);
    InstrumentVoicePool pool(programOf(regions), rate);

    struct Case
    {
        int channel, key;
        float velocity;
        // Zero means that no region matches. For instance key 127 at 0.4 is velocity 50.8, below
        // 64, so region 1 answers with 0.2.
        float expected;
    } cases[] = {{0, 0, 0.1f, 0.1f},   {0, 59, 63 / 127.0f, 0.1f}, {0, 60, 0.1f, 0.2f},
                 {0, 127, 0.4f, 0.2f}, {0, 59, 64 / 127.0f, 0.3f}, {0, 30, 1.0f, 0.3f},
                 {3, 60, 1.0f, 0.4f},  {9, 60, 1.0f, 0.5f},        {12, 60, 1.0f, 0.0f}};
    for (const Case& c : cases)
        EXPECT_NEAR(levelAfterNoteOn(pool, c.channel, c.key, c.velocity), c.expected, 1e-5)
            << "channel " << c.channel << " key " << c.key << " velocity " << c.velocity;
}

// Both regions use samples of the same length and level and differ in loop mode, so the key alone
// decides whether the note outlives its sample.
TEST(InstrumentVoicePool, AHeldNoteOnALoopedSampleSoundsLongPastTheSampleAndAnUnloopedOneEnds)
{
    // 1000 frames; the looped copy repeats frames 200..800 (exclusive end).
    InstrumentRegion looped = plainRegion(constantSample(0.5f, 1000));
    looped.loopMode = InstrumentLoopMode::Continuous;
    looped.loopStart = 200;
    looped.loopEnd = 800;
    // The key ranges must not overlap, or one note would start both voices and the level would be
    // 1.0 instead of 0.5.
    looped.hiKey = 59;
    InstrumentRegion once = plainRegion(constantSample(0.5f, 1000));
    once.loKey = 60;
    InstrumentVoicePool pool(programOf({looped, once}), rate);

    pool.noteOn(0, 40, 1.0f, 0);
    std::vector<float> out = renderLeft(pool, 48000);
    EXPECT_NEAR(out[47999], 0.5f, 1e-5) << "one second, 48 times the sample's length";
    EXPECT_EQ(pool.getActiveVoiceCount(), 1);

    pool.reset();
    pool.noteOn(0, 60, 1.0f, 0);
    out = renderLeft(pool, 4800);
    // The sample's frames are 0 to 999. The checks stand on either side of the end, at 998 and
    // 1000, and leave the very last frame open.
    EXPECT_NEAR(out[998], 0.5f, 1e-5);
    EXPECT_EQ(out[1000], 0.0f);
    EXPECT_EQ(pool.getActiveVoiceCount(), 0) << "the voice ends with its unlooped sample";
}

// With a sample of constant 1.0 the output is the envelope's gain itself, so stage lengths can be
// measured by finding where the output crosses a threshold.
TEST(InstrumentVoicePool, EachEnvelopeStageLastsAsLongAsTheRegionSays)
{
    InstrumentRegion r = plainRegion(constantSample(1.0f, 480000));
    // Ten seconds of sample, looped as well, so that the voice can only end through its release.
    r.loopMode = InstrumentLoopMode::Continuous;
    r.loopStart = 0;
    r.loopEnd = 480000;
    InstrumentEnvelope& e = r.volumeEnvelope;
    e.delay = 0.010;
    e.attack = 0.020;
    e.hold = 0.030;
    e.decay = 0.040;
    e.sustain = 0.5;
    e.release = 0.050;
    InstrumentVoicePool pool(programOf({r}), rate);
    pool.noteOn(0, 60, 1.0f, 0);
    // Delay, attack, hold and decay add up to 100 ms, or 4800 frames, so the note has been at its
    // sustain level for another 100 ms when it is let go.
    const int offAt = 9600; // 200 ms
    std::vector<float> out = renderLeft(pool, offAt);
    pool.noteOff(0, 60, 0);
    std::vector<float> tail = renderLeft(pool, 9600);
    // Joins both renders into one timeline, where the note-off falls on index offAt.
    out.insert(out.end(), tail.begin(), tail.end());

    // Both searches go forward from a given frame and return the first crossing, or -1 when there
    // is none.
    auto firstAbove = [&](float level, int from)
    {
        for (int i = from; i < static_cast<int>(out.size()); ++i)
            if (out[static_cast<size_t>(i)] > level)
                return i;
        return -1;
    };
    auto firstBelow = [&](float level, int from)
    {
        for (int i = from; i < static_cast<int>(out.size()); ++i)
            if (out[static_cast<size_t>(i)] < level)
                return i;
        return -1;
    };
    // Each search starts where the stage before it ended. The order matters: looking for a level
    // below 0.999 from frame 0 would find the delay's silence, not the end of the hold.
    const int attackStart = firstAbove(0.0f, 0);
    const int attackEnd = firstAbove(0.999f, 0);
    const int holdEnd = firstBelow(0.999f, attackEnd);
    // The decay counts as done just above the sustain level, at 0.5001, because the gain settles
    // at 0.5 and need not go below it.
    const int decayEnd = firstBelow(0.5001f, holdEnd);
    const int releaseEnd = firstBelow(1e-5f, offAt);
    struct Stage
    {
        const char* name;
        int measured;
        // Seconds times 48000: the decay of 0.040 s is 1920 frames for the whole way from 1.0 to
        // 0.5, which is what StageLength timing means here.
        int expected;
    } stages[] = {{"delay", attackStart, 480},
                  {"attack", attackEnd - attackStart, 960},
                  {"hold", holdEnd - attackEnd, 1440},
                  {"decay", decayEnd - holdEnd, 1920},
                  {"release", releaseEnd - offAt, 2400}};
    // Three frames of slack, since a threshold is crossed slightly before or after the true stage
    // boundary.
    for (const Stage& s : stages)
        EXPECT_NEAR(s.measured, s.expected, 3) << s.name;
    EXPECT_NEAR(out[static_cast<size_t>(offAt - 1)], 0.5f, 1e-4) << "sustain level";
    EXPECT_EQ(pool.getActiveVoiceCount(), 0) << "the voice ends with its release";
}

// Cutting goes one way: the voice that is off by a group is cut when a note of that group starts,
// while a note of another group leaves it alone.
TEST(InstrumentVoicePool, AGroupCutsTheVoicesThatAreOffByIt)
{
    // Open hi-hat (key 46) is off by group 1; the closed one (key 42) is group 1.
    InstrumentRegion open = plainRegion(constantSample(0.3f, 48000));
    open.loKey = open.hiKey = 46;
    open.group = 2;
    open.hasOffBy = true;
    open.offBy = 1;
    InstrumentRegion closed = plainRegion(constantSample(0.2f, 48000));
    closed.loKey = closed.hiKey = 42;
    closed.group = 1;
    InstrumentRegion other = plainRegion(constantSample(0.1f, 48000));
    other.loKey = other.hiKey = 50;
    InstrumentVoicePool pool(programOf({open, closed, other}), rate);

    pool.noteOn(0, 46, 1.0f, 0);
    renderLeft(pool, 256);
    // 0.3 + 0.1 shows that the open hi-hat survived this note.
    pool.noteOn(0, 50, 1.0f, 0); // group 0: cuts nothing
    EXPECT_NEAR(renderLeft(pool, 256).back(), 0.4f, 1e-5);
    pool.noteOn(0, 42, 1.0f, 0);
    // 960 frames are 20 ms, which gives the cut voice time to fade before its level is read.
    std::vector<float> out = renderLeft(pool, 960);
    EXPECT_NEAR(out.back(), 0.3f, 1e-5) << "the open hi-hat is gone within 20 ms; 0.2 + 0.1 remain";
    EXPECT_EQ(pool.getActiveVoiceCount(), 2);
}

// A region that is off by its own group makes its notes cut each other. The new note must not cut
// itself, and the cut stays within one MIDI channel.
TEST(InstrumentVoicePool, SoundFontExclusiveClassesCutEarlierNotesOfTheirClassOnly)
{
    InstrumentRegion a = plainRegion(constantSample(0.25f, 48000));
    a.group = 7;
    a.hasOffBy = true;
    a.offBy = 7;
    InstrumentVoicePool pool(programOf({a}), rate);
    pool.noteOn(0, 60, 1.0f, 0);
    pool.noteOn(1, 61, 1.0f, 0); // another channel keeps its voice
    renderLeft(pool, 256);
    pool.noteOn(0, 62, 1.0f, 0);
    // Key 62 replaces key 60 on channel 0 and key 61 plays on in channel 1: 0.25 + 0.25 = 0.5.
    EXPECT_NEAR(renderLeft(pool, 960).back(), 0.5f, 1e-5);
    EXPECT_EQ(pool.getActiveVoiceCount(), 2);
}

// The three regions match the same notes and differ only in their place in the sequence, so the
// level names the region whose turn it was. Seven notes go round twice and begin a third time.
TEST(InstrumentVoicePool, RoundRobinRegionsTakeTurns)
{
    std::vector<InstrumentRegion> regions;
    for (int i = 0; i < 3; ++i)
    {
        InstrumentRegion r = plainRegion(constantSample(0.1f * (i + 1), 48000));
        r.seqLength = 3;
        // Positions count from 1, up to seqLength.
        r.seqPosition = i + 1;
        regions.push_back(r);
    }
    InstrumentVoicePool pool(programOf(regions), rate);
    const float expected[] = {0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 0.1f};
    for (float level : expected)
    {
        EXPECT_NEAR(levelAfterNoteOn(pool, 0, 60, 1.0f), level, 1e-5);
        pool.noteOff(0, 60, 0);
    }
}

// The note-off call carries no velocity, so a release region can be chosen by velocity only if the
// pool remembers the one from the note-on.
TEST(InstrumentVoicePool, ReleaseTriggersSoundAtNoteOffWithTheNoteOnVelocity)
{
    InstrumentRegion held = plainRegion(constantSample(0.5f, 48000));
    InstrumentRegion release = plainRegion(constantSample(0.25f, 4800));
    release.trigger = InstrumentTrigger::Release;
    release.hiVelocity = 63; // only soft notes have a release sound
    InstrumentVoicePool pool(programOf({held, release}), rate);

    // 0.3 is velocity 38.1, inside the release region's range that ends at 63.
    pool.noteOn(0, 60, 0.3f, 0);
    EXPECT_NEAR(renderLeft(pool, 480).back(), 0.5f, 1e-5) << "nothing but the held region before note-off";
    pool.noteOff(0, 60, 100);
    // The held voice fades within 1 ms of frame 100, so by frame 959 only the release sample is
    // left; at 4800 frames it is still running then.
    std::vector<float> out = renderLeft(pool, 960);
    EXPECT_NEAR(out[99], 0.5f, 1e-5);
    EXPECT_NEAR(out[959], 0.25f, 1e-5) << "the release region from the note-off on";
    EXPECT_EQ(pool.getActiveVoiceCount(), 1);

    pool.reset();
    pool.noteOn(0, 60, 1.0f, 0);
    renderLeft(pool, 480);
    pool.noteOff(0, 60, 0);
    EXPECT_EQ(renderLeft(pool, 960).back(), 0.0f) << "a loud note has none";
}

// Key 60 starts with no other key down and plays the First region. Key 62 comes while 60 is held
// and adds the Legato region to the voice still sounding: 0.1 + 0.2 = 0.3.
TEST(InstrumentVoicePool, FirstAndLegatoTriggersDependOnOtherKeysHeld)
{
    InstrumentRegion first = plainRegion(constantSample(0.1f, 48000));
    first.trigger = InstrumentTrigger::First;
    InstrumentRegion legato = plainRegion(constantSample(0.2f, 48000));
    legato.trigger = InstrumentTrigger::Legato;
    InstrumentVoicePool pool(programOf({first, legato}), rate);
    pool.noteOn(0, 60, 1.0f, 0);
    EXPECT_NEAR(renderLeft(pool, 256).back(), 0.1f, 1e-5);
    pool.noteOn(0, 62, 1.0f, 0);
    EXPECT_NEAR(renderLeft(pool, 256).back(), 0.3f, 1e-5);
}

TEST(InstrumentVoicePool, KeySwitchesSelectTheRegionsThatPlay)
{
    InstrumentRegion a = plainRegion(constantSample(0.1f, 48000));
    // Keeps the switch keys 24 and 25 below the playing range, so striking one selects a region
    // without making a sound.
    a.loKey = 48;
    a.swLoKey = 24;
    a.swHiKey = 25;
    a.swLast = 24;
    a.swDefault = 24;
    // The copy shares the key range, the switch range and the default with a; only the sample and
    // the selecting key differ.
    InstrumentRegion b = a;
    b.sample = constantSample(0.2f, 48000);
    b.swLast = 25;
    InstrumentVoicePool pool(programOf({a, b}), rate);
    EXPECT_NEAR(levelAfterNoteOn(pool, 0, 60, 1.0f), 0.1f, 1e-5) << "the default switch";
    // The switch stays chosen after its key is let go, so the next note on key 60 plays the second
    // region.
    pool.noteOn(0, 25, 1.0f, 0);
    pool.noteOff(0, 25, 0);
    EXPECT_NEAR(levelAfterNoteOn(pool, 0, 60, 1.0f), 0.2f, 1e-5);
}

TEST(InstrumentVoicePool, NotesStartOnTheirExactSample)
{
    InstrumentVoicePool pool(programOf({plainRegion(constantSample(0.5f, 48000))}), rate);
    // Offsets on both sides of the 128-frame block edge. 128 and 300 lie beyond the first render
    // call, so the pool must carry them over: 300 is frame 44 of the third block.
    for (int offset : {0, 1, 31, 32, 100, 127, 128, 300})
    {
        pool.reset();
        pool.noteOn(0, 60, 1.0f, offset);
        std::vector<float> out = renderLeft(pool, 512, 128);
        int first = -1;
        for (int i = 0; i < 512 && first < 0; ++i)
            if (out[static_cast<size_t>(i)] != 0.0f)
                first = i;
        // The sample is constant and the envelope has no attack, so the first nonzero output frame
        // is the note's start; a start one frame off fails.
        EXPECT_EQ(first, offset);
    }
}

// Fills the pool and keeps a running sum of the gains. Each further note must change the sum by
// its own gain less that of the voice it took, which identifies the voice.
TEST(InstrumentVoicePool, WhenAllVoicesAreBusyTheQuietestReleasingGoesFirstThenTheOldest)
{
    InstrumentRegion r = plainRegion(constantSample(0.001f, 480000));
    r.ampVelocityTrack = 1.0;
    r.volumeEnvelope.release = 50.0; // tails that barely fall while the test runs
    InstrumentVoicePool pool(programOf({r}), rate);
    // With full velocity tracking the gain goes with the square of the velocity, here times the
    // sample's level of 0.001.
    auto gainOf = [](int velocity) { return 0.001f * (velocity / 127.0f) * (velocity / 127.0f); };
    // Velocities run from 20 to 119 and repeat every 100 notes, so the first notes struck have
    // known, different gains.
    auto velocityOf = [](int i) { return 20 + i % 100; };
    float total = 0.0f;
    for (int i = 0; i < InstrumentVoicePool::maxVoices; ++i)
    {
        // Channel and key together differ for each i, so no note strikes a key that is already
        // held.
        pool.noteOn(i / 128, i % 128, velocityOf(i) / 127.0f, 0);
        total += gainOf(velocityOf(i));
    }
    EXPECT_NEAR(renderLeft(pool, 128).back(), total, 1e-5);

    // Two notes released: the quieter of them goes for a new note, the
    // louder keeps its tail.
    pool.noteOff(0, 0, 0);  // velocity 20
    pool.noteOff(0, 99, 0); // velocity 119
    renderLeft(pool, 128);
    pool.noteOn(3, 60, 1.0f, 0);
    total += gainOf(127) - gainOf(20);
    // The tolerance must stay below the gap between neighbouring velocities: 20 gives 0.0000248
    // and 21 gives 0.0000273, so taking the wrong one of these would miss by 0.0000025.
    EXPECT_NEAR(renderLeft(pool, 128).back(), total, 2e-6);

    // Only the loud releasing voice is left to take, then the oldest held one (key 1, velocity 21).
    pool.noteOn(3, 61, 1.0f, 0);
    total += gainOf(127) - gainOf(119);
    EXPECT_NEAR(renderLeft(pool, 128).back(), total, 2e-6);
    // No releasing voice remains. Key 0 was struck first but is already gone, which makes key 1
    // the oldest.
    pool.noteOn(3, 62, 1.0f, 0);
    total += gainOf(127) - gainOf(21);
    EXPECT_NEAR(renderLeft(pool, 128).back(), total, 2e-6);
    EXPECT_EQ(pool.getActiveVoiceCount(), InstrumentVoicePool::maxVoices);
}

// Renders one score twice, with the vector kernel allowed and not allowed, and compares the
// outputs frame by frame for each interpolation and both mono sample formats.
TEST(InstrumentVoicePool, TheVectorKernelRendersWhatTheScalarPathDoes)
{
    // Stereo and mono regions, loops, both filters with modulation, LFOs,
    // envelopes, notes starting and ending inside chunks; every kernel, the
    // mono sample as floats and as 16-bit points.
    auto stereo = std::make_shared<InstrumentSample>();
    std::vector<float> stereoLeft, stereoRight, monoValues;
    for (int i = 0; i < 20000; ++i)
    {
        stereoLeft.push_back(static_cast<float>(std::sin(i * 0.05)));
        stereoRight.push_back(static_cast<float>(std::cos(i * 0.031)));
    }
    stereo->data = makeBuffer(stereoLeft, stereoRight, 44100);
    // Differs from the output rate of 48000, so these voices are resampled and read between sample
    // frames; the loop start at 1000.5 adds a fractional jump.
    stereo->sampleRate = 44100;
    auto mono = std::make_shared<InstrumentSample>();
    for (int i = 0; i < 9000; ++i)
        monoValues.push_back(static_cast<float>(std::sin(i * 0.2) * 0.5));
    std::vector<int16_t> monoPoints;
    // The values stay within 0.5 either way, so scaling by 32767 cannot overflow 16 bits.
    for (float value : monoValues)
        monoPoints.push_back(static_cast<int16_t>(std::lrint(value * 32767.0f)));
    mono->sampleRate = 48000;
    InstrumentRegion a;
    a.sample = stereo;
    a.hiKey = 63;
    a.loopMode = InstrumentLoopMode::Sustain;
    a.loopStart = 1000.5;
    a.loopEnd = 15000;
    a.filterType = InstrumentFilterType::LowPass2Pole;
    a.cutoffHz = 3000;
    a.resonanceDb = 6;
    a.lfos[0].frequency = 4;
    a.lfos[0].toCutoffCents = 600;
    a.lfos[1].frequency = 5;
    a.lfos[1].toPitchCents = 30;
    a.volumeEnvelope = {0.001, 0.01, 0.02, 0.3, 0.4, 0.05, 0, 0, EnvelopeTiming::FullScale};
    InstrumentRegion b;
    b.sample = mono;
    b.loKey = 64;
    b.filterType = InstrumentFilterType::LowPass1Pole;
    b.cutoffHz = 5000;
    b.pan = 0.3;
    b.volumeEnvelope = {0, 0.005, 0, 0.1, 0.5, 0.02, 0, 0, EnvelopeTiming::StageLength};
    for (const bool points16 : {false, true})
        for (const Interpolation kind : {Interpolation::Linear, Interpolation::Cubic, Interpolation::Sinc})
        {
            SCOPED_TRACE(::testing::Message()
                         << "kernel " << static_cast<int>(kind) << " 16-bit " << points16);
            // Region b shares this sample object, so its data is exchanged before the program for
            // this round is built.
            mono->data =
                points16 ? makeInt16Buffer(monoPoints, {}, 48000) : makeMonoBuffer(monoValues, 48000);
            const InstrumentProgramPtr program = programOf({a, b});

            auto render = [&](bool vector)
            {
                // A new pool for each pass, so that both start from the same state and only the
                // kernel setting differs.
                InstrumentVoicePool pool(program, rate);
                pool.allowVectorKernel(vector);
                pool.setInterpolation(kind);
                std::vector<float> left(48000), right(48000);
                // 160 blocks of 300 frames. A note starts in each seventh block at an offset equal
                // to the block's number, so starts fall at many places inside a block.
                for (int block = 0; block < 48000 / 300; ++block)
                {
                    if (block % 7 == 0)
                        pool.noteOn(block % 3, 40 + block % 50, 0.3f + 0.1f * (block % 7), block % 300);
                    if (block % 11 == 5)
                        pool.noteOff(block % 3, 40 + (block - 5) % 50, 77);
                    pool.renderAdd(left.data() + block * 300, right.data() + block * 300, 300);
                }
                // Appends the right channel to the left, so one comparison covers both.
                left.insert(left.end(), right.begin(), right.end());
                return left;
            };
            const std::vector<float> scalar = render(false);
            const std::vector<float> vector = render(true);
            double peak = 0.0, difference = 0.0;
            for (size_t i = 0; i < scalar.size(); ++i)
            {
                peak = std::max(peak, static_cast<double>(std::fabs(scalar[i])));
                difference = std::max(difference, static_cast<double>(std::fabs(scalar[i] - vector[i])));
            }
            // Two silent renders would agree perfectly; this makes sure there is something to
            // compare.
            EXPECT_GT(peak, 0.1);
            // Relative to the loudest sample, so the limit is about 80 dB below the peak whatever
            // the level.
            EXPECT_LT(difference, 1e-4 * peak);
        }
}

// Gives the voices filter, LFO, loop and modulator work at once, then counts heap calls while
// notes, controller changes and rendering run.
TEST(InstrumentVoicePool, NotesAndRenderingNeverAllocate)
{
    InstrumentRegion r = plainRegion(constantSample(0.5f, 4800));
    r.filterType = InstrumentFilterType::LowPass2Pole;
    r.cutoffHz = 2000;
    r.lfos[0].frequency = 5;
    r.lfos[0].toCutoffCents = 1200;
    r.lfos[1].frequency = 6;
    r.lfos[1].toPitchCents = 50;
    r.loopMode = InstrumentLoopMode::Continuous;
    // The sample lasts only 0.1 s; the loop keeps held notes sounding through all 50 blocks of 512
    // frames, so the later controller changes still reach live voices.
    r.loopEnd = 4800;
    // Live modulators on the held notes: wheel, pressures, bend and a
    // controller on pitch, cutoff, pan and gain, and NRPN offsets.
    InstrumentModulator wheel;
    wheel.source.kind = InstrumentModulatorSource::Controller;
    wheel.source.controller = 1;
    wheel.amount = 50;
    wheel.target = InstrumentModulatorTarget::VibLfoToPitchCents;
    // The copies keep the amount of 50 and replace only the source and target.
    InstrumentModulator pressure = wheel;
    pressure.source.kind = InstrumentModulatorSource::PolyPressure;
    pressure.target = InstrumentModulatorTarget::CutoffCents;
    InstrumentModulator bend = wheel;
    bend.source.kind = InstrumentModulatorSource::PitchWheel;
    bend.source.bipolar = true;
    bend.target = InstrumentModulatorTarget::Pan;
    InstrumentModulator brightness = wheel;
    brightness.source.controller = 74;
    brightness.source.curve = InstrumentModulatorSource::Concave;
    brightness.amountSource.kind = InstrumentModulatorSource::ChannelPressure;
    brightness.target = InstrumentModulatorTarget::GainDb;
    r.modulators = {wheel, pressure, bend, brightness};
    r.followsSoundFontNrpns = true;
    r.panLaw = InstrumentPanLaw::SoundFont;
    InstrumentVoicePool pool(programOf({r}), rate);
    // The buffers, the pool and the channel state must exist before counting begins. That is also
    // why renderAdd is called directly: renderLeft allocates its vectors on each call.
    std::vector<float> left(512), right(512);
    MidiChannelState state;
    allocation_counter::Counting counting;
    for (int i = 0; i < 400; ++i)
        pool.noteOn(i % 16, i % 128, 0.7f, i % 64);
    for (int b = 0; b < 50; ++b)
    {
        // The 400 notes put key k on channel k % 16, so the poly pressure below meets a struck
        // key: at b = 20 it addresses key 20 on channel 4.
        const int channel = b % 16;
        state.apply(0xB0, 1, b * 5 % 128);
        state.apply(0xB0, 74, b * 7 % 128);
        state.apply(0xA0, b % 128, b * 3 % 128);
        state.apply(0xD0, b * 11 % 128, 0);
        state.apply(0xE0, b % 128, b * 13 % 128);
        // Controllers 99 and 98 select the NRPN and must come before controller 6, which sets the
        // value of whatever is selected.
        state.apply(0xB0, 99, 120);
        state.apply(0xB0, 98, 8);
        state.apply(0xB0, 6, b % 128);
        pool.setChannelControls(channel, state);
        pool.renderAdd(left.data(), right.data(), 512);
    }
    // Lets the notes go and renders once more, so that ending the voices is counted too.
    pool.allNotesOff();
    pool.renderAdd(left.data(), right.data(), 512);
    EXPECT_EQ(allocation_counter::allocations, 0u);
    EXPECT_EQ(allocation_counter::releases, 0u);
}

// The pan laws: SoundFont (sin/cos, -3 dB at the centre), SFZ (the same
// raised 3 dB), and the plain balance; the channel's pan adds to each
// voice's own, so a hard-panned voice moves rather than fades out.
TEST(InstrumentVoicePool, EachFormatsPanLawPlacesTheVoiceAndTheChannelPanMovesIt)
{
    const double root = std::sqrt(0.5);
    // Controller 10 is centred at 64, so 96 adds 32/63 = 0.508 and a voice panned to -1 lands at
    // -0.492.
    const double moved = 32.0 / 63.0 - 1.0; // pan -1 moved by CC 10 at 96
    struct Case
    {
        InstrumentPanLaw law;
        double pan;
        int controller; // CC 10
        // Factors on the sample's level of 0.5. For the SoundFont law at pan -0.5 the angle is
        // (-0.5 + 1) * pi/4 = pi/8, giving 0.924 left and 0.383 right; the Sfz law multiplies by
        // the square root of 2. Balance only lowers the far side: pan 0.5 halves the left and
        // leaves the right at 1.
        double left, right;
    };
    const Case cases[] = {
        {InstrumentPanLaw::SoundFont, 0.0, 64, root, root},
        {InstrumentPanLaw::SoundFont, 1.0, 64, 0.0, 1.0},
        {InstrumentPanLaw::SoundFont, -0.5, 64, std::cos(0.125 * M_PI), std::sin(0.125 * M_PI)},
        {InstrumentPanLaw::SoundFont, -1.0, 96, std::cos((moved + 1.0) * M_PI / 4.0),
         std::sin((moved + 1.0) * M_PI / 4.0)},
        {InstrumentPanLaw::Sfz, 0.0, 64, 1.0, 1.0},
        {InstrumentPanLaw::Sfz, 1.0, 64, 0.0, std::sqrt(2.0)},
        {InstrumentPanLaw::Sfz, 0.5, 64, std::sqrt(2.0) * std::cos(0.375 * M_PI),
         std::sqrt(2.0) * std::sin(0.375 * M_PI)},
        {InstrumentPanLaw::Balance, 0.0, 64, 1.0, 1.0},
        {InstrumentPanLaw::Balance, 0.5, 64, 0.5, 1.0},
        {InstrumentPanLaw::Balance, -1.0, 96, 1.0, 1.0 + moved},
    };
    for (const Case& c : cases)
    {
        InstrumentRegion r = plainRegion(constantSample(0.5f, 4800));
        r.panLaw = c.law;
        r.pan = c.pan;
        InstrumentVoicePool pool(programOf({r}), rate);
        MidiChannelState state;
        state.apply(0xB0, 10, c.controller);
        // Set before the note-on, so the voice starts at the moved position and frame 100 shows
        // the final gains.
        pool.setChannelControls(0, state);
        pool.noteOn(0, 60, 1.0f, 0);
        // Both channels are needed, so this does not use renderLeft. The buffers must start at
        // zero because renderAdd adds to what they hold.
        std::vector<float> left(256), right(256);
        pool.renderAdd(left.data(), right.data(), 256);
        EXPECT_NEAR(left[100], 0.5 * c.left, 1e-3)
            << static_cast<int>(c.law) << " pan " << c.pan << " CC " << c.controller;
        EXPECT_NEAR(right[100], 0.5 * c.right, 1e-3)
            << static_cast<int>(c.law) << " pan " << c.pan << " CC " << c.controller;
    }
}

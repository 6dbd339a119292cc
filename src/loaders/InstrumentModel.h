#pragma once
// The description of a whole sampled instrument, common to every file format:
// a SoundFont preset, an SFZ file, a GF1 patch and a lone WAV file all become
// one InstrumentDescription. A reader builds it on the host thread; after
// that it is never changed, so any thread may read it and the voice engine
// plays it without locks. Plain C++17.
//
// Units: times in seconds, pitches in cents, gains in decibels unless named
// linear, pans from -1 (left) to +1 (right), keys and velocities as MIDI
// numbers 0..127, channels 0-based (0..15), sample positions in frames of the
// region's own sample (fractions allowed where the type is double).

#include "samples/OrvanelSampleBuffer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Decoded sample frames, shared by every region (and every cached instrument)
// that plays them.
struct InstrumentSample
{
    std::string name; // for messages and inspection
    // The frames at the file's precision, mono or stereo; never null in a
    // finished description.
    SampleBufferPtr data;
    double sampleRate = 44100.0;

    // What the file itself says, for readers that fall back to it (a WAV's
    // smpl chunk, a SoundFont sample header). Voices never read these.
    int fileRootKey = -1; // -1: not given
    double fileTuneCents = 0.0;
    bool fileHasLoop = false;
    double fileLoopStart = 0.0; // first frame of the loop
    double fileLoopEnd = 0.0;   // frame after the loop's last one

    bool isStereo() const noexcept { return data && data->channels == 2; }
    int64_t frameCount() const noexcept { return data ? data->frames : 0; }
};
using InstrumentSamplePtr = std::shared_ptr<const InstrumentSample>;

enum class InstrumentLoopMode : uint8_t
{
    NoLoop,     // plays once; note-off starts the release
    OneShot,    // plays the whole range once; note-off is ignored
    Continuous, // loops for as long as the voice sounds, release included
    Sustain,    // loops until note-off, then plays on to the end
};

enum class InstrumentTrigger : uint8_t
{
    Attack,  // at note-on
    Release, // at note-off of a key that was down, with the note-on velocity
    First,   // at note-on when no other key of the channel is down
    Legato,  // at note-on while another key of the channel is down
};

enum class InstrumentFilterType : uint8_t
{
    None,
    LowPass1Pole,
    LowPass2Pole, // resonant, the SoundFont filter
};

enum class InstrumentOffMode : uint8_t
{
    Fast,   // a few milliseconds' fade
    Normal, // the region's own release stage
    Time,   // a linear fade over the region's offTime
};

// How decay and release times are read.
enum class EnvelopeTiming : uint8_t
{
    // SoundFont: decay and release are the times a full-scale fall takes
    // (100 dB for the volume envelope, 1.0 for the modulation envelope); a
    // shorter fall (to a higher sustain, from a lower level) takes less.
    FullScale,
    // SFZ: decay lasts exactly `decay` (peak to sustain) and release exactly
    // `release` (from wherever the level is to silence).
    StageLength,
};

// Delay, attack, hold, decay, sustain, release. The volume envelope's attack
// rises linearly in amplitude; its decay and release fall linearly in
// decibels, down to -100 dB where the voice ends. The modulation envelope's
// stages are all linear in its 0..1 value.
struct InstrumentEnvelope
{
    double delay = 0.0;
    double attack = 0.0;
    double hold = 0.0;
    double decay = 0.0;
    double sustain = 1.0; // linear level 0..1 (amplitude for the volume envelope)
    double release = 0.0;
    // Key tracking of hold and decay in timecents per key above key 60
    // (SoundFont keynumToHold/keynumToDecay): the time is multiplied by
    // 2^(perKey * (60 - key) / 1200).
    double holdPerKeyTimecents = 0.0;
    double decayPerKeyTimecents = 0.0;
    EnvelopeTiming timing = EnvelopeTiming::FullScale;
    // The attack rises on the SoundFont convex curve (the format's
    // modulation envelope) instead of a straight line.
    bool convexAttack = false;
    // StageLength timing: the fall in dB the release covers in its time
    // before the voice ends (SFZ: 100, to silence; GF1 patches: 40, as
    // TiMidity, the player their banks were voiced on, plays them).
    double releaseRangeDb = 100.0;
};

// A triangle low-frequency oscillator starting at 0 after its delay, rising
// first; frequency 0 means off.
struct InstrumentLfo
{
    double delay = 0.0;
    double frequency = 0.0; // Hz
    double toPitchCents = 0.0;
    double toCutoffCents = 0.0;
    double toVolumeDb = 0.0; // gain change at the top of the wave
};

// ---- Modulation ----------------------------------------------------------
// SoundFont 2.04 modulators (section 8.2), kept whole: amount * source(x) *
// amountSource(x), added to the target. The voice works every modulator out
// at note-on and again, while it sounds, whenever a controller its sources
// read moves (live sources: controllers, pressures, the pitch wheel).
struct InstrumentModulatorSource
{
    enum Kind : uint8_t
    {
        None,            // 1 (an absent amount source multiplies by 1)
        Velocity,        // x = velocity / 128
        Key,             // x = key / 128
        Constant,        // x = value
        PolyPressure,    // x = the key's pressure / 128
        ChannelPressure, // x = channel pressure / 128
        PitchWheel,      // x = (bend + 8192) / 16384
        PitchWheelRange, // x = bend range in semitones / 128
        Controller,      // x = controller `controller` / 128
    };
    enum Curve : uint8_t
    {
        Linear,
        Concave,
        Convex,
        Switch,
    };
    Kind kind = None;
    Curve curve = Linear;
    bool negative = false; // x -> 1 - x first
    bool bipolar = false;  // result mapped from 0..1 to -1..1
    uint8_t controller = 0;
    double value = 0.0; // for Constant

    // Whether the source follows the channel while a note sounds.
    bool isLive() const noexcept { return kind >= PolyPressure; }
};

enum class InstrumentModulatorTarget : uint8_t
{
    CutoffCents,
    GainDb,
    PitchCents,
    Pan, // -1..1
    ResonanceDb,
    AttackTimecents, // volume envelope stage times, scaled by 2^(v/1200)
    HoldTimecents,
    DecayTimecents,
    ReleaseTimecents,
    SustainDb, // volume envelope sustain, lowered by v dB when negative
    ModEnvelopeToCutoffCents,
    ModEnvelopeToPitchCents,
    ModAttackTimecents, // modulation envelope stage times
    ModHoldTimecents,
    ModDecayTimecents,
    ModReleaseTimecents,
    VibLfoToPitchCents,
    ModLfoToPitchCents,
    ModLfoToCutoffCents,
    ModLfoToVolumeDb,
    ModLfoFrequencyCents, // LFO frequencies, scaled by 2^(v/1200)
    VibLfoFrequencyCents,
    ModLfoDelayTimecents, // LFO delays, scaled by 2^(v/1200)
    VibLfoDelayTimecents,
    DelayTimecents, // volume envelope delay
    ModDelayTimecents,
    ModSustain,      // modulation envelope sustain, 0..1, added
    OffsetFrames,    // sample start, added
    EndFrames,       // sample end, added
    LoopStartFrames, // loop points, added
    LoopEndFrames,
};
constexpr int instrumentModulatorTargetCount = static_cast<int>(InstrumentModulatorTarget::LoopEndFrames) + 1;

struct InstrumentModulator
{
    InstrumentModulatorSource source;
    InstrumentModulatorSource amountSource;
    double amount = 0.0;
    bool absolute = false; // SoundFont transform 2: the absolute value of the product
    InstrumentModulatorTarget target = InstrumentModulatorTarget::CutoffCents;

    bool isLive() const noexcept { return source.isLive() || amountSource.isLive(); }
};

// How a voice's pan position (region pan plus the channel's CC 10) becomes
// the gains of its two outputs.
enum class InstrumentPanLaw : uint8_t
{
    // Unity at the centre; towards one side the other output fades linearly.
    Balance,
    // SoundFont: equal power, each output sin/cos of the position, -3 dB at
    // the centre (as FluidSynth renders it).
    SoundFont,
    // SFZ: equal power raised by 3 dB, unity at the centre (as sfizz).
    Sfz,
};

// ---- SFZ controllers, curves and crossfades ------------------------------

// A curve over a 0..127 input (a controller or the velocity): its value at
// each of the 128 points, read between them linearly.
struct InstrumentCurve
{
    std::array<float, 128> points{};
    // At x in 0..1 (x * 127 between two points).
    float at(double x) const noexcept
    {
        const double p = (x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x)) * 127.0;
        const int i = static_cast<int>(p);
        if (i >= 127)
            return points[127];
        const float t = static_cast<float>(p - i);
        return points[static_cast<size_t>(i)] +
               t * (points[static_cast<size_t>(i) + 1] - points[static_cast<size_t>(i)]);
    }
};
using InstrumentCurvePtr = std::shared_ptr<const InstrumentCurve>;

// An SFZ controller modulation (amplitude_onccN, pan_onccN, ...): depth *
// curve(cc / 127) added to the target, followed while the voice sounds
// (the envelope's stages at note-on, and after it with ampegDynamic).
struct InstrumentControllerModulation
{
    enum Target : uint8_t
    {
        AmplitudePercent, // the region's amplitude, in percent of full
        PanPercent,       // pan, -100..100
        WidthPercent,     // stereo width, -100..100
        VolumeDb,
        // Volume envelope stages (ampeg_*_onccN), seconds or sustain percent.
        AmpegDelay,
        AmpegAttack,
        AmpegHold,
        AmpegDecay,
        AmpegSustain,
        AmpegRelease,
        // Read at note-on.
        AmpVeltrackPercent, // amp_veltrack_onccN
        OffsetFrames,       // offset_onccN
        CutoffCents,        // cutoff_onccN, followed while the voice sounds
        PitchCents,         // tune_onccN, pitch_onccN, followed
        // The parameters of SFZ LFO number lfo (lfoN_freq_onccN, ...): delay
        // and fade read at note-on, the others followed.
        LfoFrequency,
        LfoDelay,
        LfoFade,
        LfoPitchCents,
        LfoVolumeDb,
        LfoAmplitudePercent,
        LfoPanPercent,
        LfoCutoffCents,
        // The depths of SFZ flex envelope number unit (egN_pitch_onccN, ...).
        EnvelopePitchCents,
        EnvelopeVolumeDb,
        EnvelopeAmplitudePercent,
        EnvelopePanPercent,
        EnvelopeCutoffCents,
    };
    Target target = AmplitudePercent;
    // 0..127 (MIDI), 142..511 (values only set_ccN gives: sfizz's and
    // ARIA's controllers beyond MIDI, such as a drum kit's microphone
    // levels), or one of the note's own sources as sfizz numbers them: 130
    // polyphonic aftertouch, 131 velocity, 133 key, 135 random 0..1, 136
    // random -1..1, 137 alternating 0 and 1, 140 semitones from the
    // channel's previous note (141 their number, unsigned).
    uint16_t controller = 0;
    // For the Lfo and Envelope targets: the index into InstrumentRegion::sfzLfos
    // or flexEnvelopes.
    uint8_t unit = 0;
    double depth = 0.0;
    InstrumentCurvePtr curve; // null: linear 0..1
};

// Most SFZ v2 LFOs and flex envelopes one voice plays, and points of one
// flex envelope; those above are reported unsupported.
constexpr int sfzMaxLfos = 4;
// The SFZ v1 LFOs (amplfo_, pitchlfo_, fillfo_) play as sfzLfos after those.
constexpr int sfzAmpLfoSlot = sfzMaxLfos, sfzPitchLfoSlot = sfzMaxLfos + 1, sfzFilterLfoSlot = sfzMaxLfos + 2;
constexpr int sfzLfoSlots = sfzMaxLfos + 3;
constexpr int sfzMaxFlexEnvelopes = 8;
constexpr int sfzMaxFlexPoints = 16;

// An SFZ flex envelope (egN_*), as sfizz plays it: from level 0 it moves
// in straight lines to each point's level over the point's time; at the
// sustain point it waits for the note's release, then goes on; after the
// last point it gives 0. Its level (-1..1) times each depth is added to
// pitch, volume, pan and cutoff; amplitude is multiplied by level * percent
// / 100.
struct InstrumentFlexEnvelope
{
    struct Point
    {
        double time = 0.0; // seconds from the point before
        double level = 0.0;
    };
    std::vector<Point> points;
    int sustain = 0; // the point held until release
    double toPitchCents = 0.0, toVolumeDb = 0.0, toPanPercent = 0.0, toCutoffCents = 0.0;
    double toAmplitudePercent = 0.0;
    bool shapesAmplitude = false; // egN_amplitude given
};

// An SFZ v2 LFO (lfoN_*), as sfizz plays it: after delay seconds it fades
// in over fade seconds from phase (0..1 of a cycle); its wave, from -1 to 1
// (pulses and squares from 0 to 1), times each depth is added to pitch,
// volume, pan and cutoff, and amplitude is multiplied by 1 + wave * percent
// / 100.
struct InstrumentSfzLfo
{
    enum Wave : uint8_t
    {
        Triangle, // 0 rising first
        Sine,
        Pulse75,
        Square,
        Pulse25,
        Pulse12,
        Ramp, // rising
        Saw,  // falling
    };
    Wave wave = Triangle;
    double frequency = 0.0; // Hz
    double delay = 0.0, fade = 0.0;
    double phase = 0.0;
    double toPitchCents = 0.0, toVolumeDb = 0.0, toAmplitudePercent = 0.0, toPanPercent = 0.0,
           toCutoffCents = 0.0;
};

// A note plays the region only while the controller lies in lo..hi
// (loccN, hiccN); or, as a trigger (on_loccN, on_hiccN), the controller
// entering lo..hi starts it. Controllers as InstrumentControllerModulation
// numbers them.
struct InstrumentControllerRange
{
    uint16_t controller = 0;
    uint8_t lo = 0, hi = 127;
};

// A crossfade of the region's level over the key, the velocity or a
// controller: fading in from lo (silent) to hi (full), or out from lo
// (full) to hi (silent). Power curves keep the summed power of two
// crossfading layers; gain curves their summed amplitude.
struct InstrumentCrossfade
{
    enum Source : uint8_t
    {
        Key,
        Velocity,
        Controller,
    };
    Source source = Velocity;
    bool fadeIn = true;
    bool power = true;
    uint16_t controller = 0;
    double lo = 0.0, hi = 0.0; // in key, velocity or controller steps 0..127
};

struct InstrumentRegion
{
    InstrumentSamplePtr sample; // never null in a finished description

    // Which notes play this region (all bounds inclusive).
    int loKey = 0, hiKey = 127;
    int loVelocity = 0, hiVelocity = 127;
    int loChannel = 0, hiChannel = 15;
    InstrumentTrigger trigger = InstrumentTrigger::Attack;

    // Round robin: a region plays on the seqPosition-th (1-based) of every
    // seqLength notes that reach it; and only when the voice's random number
    // in [0, 1) lies in [loRandom, hiRandom).
    int seqLength = 1;
    int seqPosition = 1;
    double loRandom = 0.0;
    double hiRandom = 1.0;

    // Key switches: when swLoKey <= swHiKey, those keys select instead of
    // sounding; the region plays only while the last switch pressed is
    // swLast (swDefault counts as pressed before any). -1: not given.
    int swLoKey = -1, swHiKey = -1;
    int swLast = -1;
    int swDefault = -1;

    // Pitch: the played key sounds
    //   (key - rootKey) * keytrackCents + transpose * 100 + tuneCents + pitchCorrectionCents
    // cents above the sample's recorded pitch, resampled from the sample's rate.
    int rootKey = 60;
    double keytrackCents = 100.0;
    int transpose = 0;
    double tuneCents = 0.0;
    double pitchCorrectionCents = 0.0;

    // Frames played: [offset, end) of the sample, end -1 for the sample's end.
    int64_t offset = 0;
    int64_t end = -1;
    InstrumentLoopMode loopMode = InstrumentLoopMode::NoLoop;
    double loopStart = 0.0;         // first frame of the loop
    double loopEnd = 0.0;           // frame after the loop's last one; looping needs loopEnd > loopStart
    bool loopBidirectional = false; // plays the loop forth and back
    bool reverse = false;           // plays from end to offset

    // Level: gainDb + 20 * log10(amplitude), then velocity: the gain is
    // multiplied by (1 - t) + t * (velocity / 127)^2 with t = ampVelocityTrack
    // (0 in SoundFonts, whose velocity curve is a modulator).
    double gainDb = 0.0;
    double amplitude = 1.0; // linear
    double ampVelocityTrack = 1.0;
    double pan = 0.0;

    InstrumentEnvelope volumeEnvelope;
    InstrumentEnvelope modEnvelope; // sustain is the 0..1 value
    double modEnvelopeToPitchCents = 0.0;
    double modEnvelopeToCutoffCents = 0.0;
    std::array<InstrumentLfo, 2> lfos; // SoundFont: [0] modulation LFO, [1] vibrato LFO

    // Filter: cutoff in Hz (above ~20 kHz or type None: no filter),
    // resonance as the peak in dB. The cutoff is shifted by
    // velocityToCutoffCents * (1 - velocity / 127) and by
    // cutoffKeytrackCents per key above key 60.
    InstrumentFilterType filterType = InstrumentFilterType::None;
    double cutoffHz = 20000.0;
    double resonanceDb = 0.0;
    double velocityToCutoffCents = 0.0;
    double cutoffKeytrackCents = 0.0;

    // ---- Modulation and balance ----
    // Modulators beyond the velocity tracking above (SoundFont: the default
    // ones and the bank's, identical ones merged).
    std::vector<InstrumentModulator> modulators;
    InstrumentPanLaw panLaw = InstrumentPanLaw::Balance;
    // The resonant filter takes back half its peak: the gain is divided by
    // the square root of its linear Q (SoundFont, as FluidSynth reads it;
    // +1.5 dB at 0 dB of resonance).
    bool filterQAttenuates = false;
    // The region's gain and its modulators' together are an attenuation,
    // kept within 0..144 dB (SoundFont initialAttenuation).
    bool attenuationOnly = false;
    // The key and velocity the region's pitch and modulators see instead of
    // the played ones (SoundFont keynum and velocity); -1: the played ones.
    int forcedKey = -1;
    int forcedVelocity = -1;
    // The channel's SoundFont NRPN generator offsets apply (SoundFont regions).
    bool followsSoundFontNrpns = false;

    // Choking: a starting voice of a region with group G turns off the
    // channel's sounding voices whose region has hasOffBy and offBy == G, in
    // their own offMode. A SoundFont exclusive class X is group X, offBy X,
    // fast. Group 0 with no offBy anywhere chokes nothing.
    int64_t group = 0;
    bool hasOffBy = false;
    int64_t offBy = 0;
    InstrumentOffMode offMode = InstrumentOffMode::Fast;
    double offTime = 0.006; // seconds, for InstrumentOffMode::Time

    // ---- SFZ controllers, curves and crossfades ----
    // The velocity's share of the gain before ampVelocityTrack (null:
    // (velocity / 127)^2), from amp_velcurve_N points.
    InstrumentCurvePtr velocityCurve;
    std::vector<InstrumentControllerModulation> controllerModulations;
    std::vector<InstrumentControllerRange> controllerRanges;
    // Polyphonic aftertouch (130) of a key entering these ranges starts the
    // region on that key, as a release trigger plays: once, to its end.
    std::vector<InstrumentControllerRange> controllerTriggers;
    std::vector<InstrumentCrossfade> crossfades;
    // Most voices of this region one key may sound at once; a new one
    // releases the oldest. 0: no limit.
    int notePolyphony = 0;
    // Most voices of the region's group (any key) a channel may sound at
    // once (SFZ polyphony); 0: no limit.
    int groupPolyphony = 0;
    // SFZ v2 LFOs, lfo01 first (up to sfzMaxLfos play), then the v1 ones
    // at their slots.
    std::vector<InstrumentSfzLfo> sfzLfos;
    // SFZ flex envelopes, eg01 first (up to sfzMaxFlexEnvelopes play).
    std::vector<InstrumentFlexEnvelope> flexEnvelopes;
    // The channel's program (0..127) must lie in loProgram..hiProgram (SFZ
    // loprog/hiprog: a bank of instruments in one file).
    int loProgram = 0, hiProgram = 127;
    // Each note adds a random share (0..1) of these (SFZ amp_random,
    // pitch_random, offset_random, fil_random, as sfizz draws them).
    double randomGainDb = 0.0, randomPitchCents = 0.0, randomOffsetFrames = 0.0, randomCutoffCents = 0.0;
    // The region's own pitch-bend range (SFZ bend_up, bend_down): cents at
    // full bend up and down, in place of the channel's range (RPN 0).
    bool hasBendRange = false;
    double bendUpCents = 200.0, bendDownCents = -200.0;
    // Pan added per key above panKeycenter (SFZ pan_keytrack), -1..1 units.
    double panKeytrack = 0.0;
    int panKeycenter = 60;
    // Stereo width of a stereo sample, -1..1 (1 as recorded, 0 mono).
    double width = 1.0;
    // The volume envelope follows controller changes while it sounds.
    bool ampegDynamic = false;
};

struct InstrumentDescription
{
    std::string name;
    std::vector<InstrumentRegion> regions;
    // Opcodes / generators met but not played, sorted, each once.
    std::vector<std::string> unsupportedOpcodes;
    // Sample files named but not found (their regions are left out), as
    // the paths looked at, in the order first named, each once.
    std::vector<std::string> missingSamples;
    // Controller values before any message (SFZ set_ccN, set_hdccN): the
    // controller (0..127, 142..511) and its value 0..1.
    std::vector<std::pair<uint16_t, float>> initialControllers;
};
using InstrumentDescriptionPtr = std::shared_ptr<const InstrumentDescription>;

// One entry of a file's preset list.
struct InstrumentPresetInfo
{
    int bank = 0;
    int program = 0;
    std::string name;
    std::vector<std::string> unsupportedOpcodes;
    std::vector<std::string> missingSamples; // see InstrumentDescription
};

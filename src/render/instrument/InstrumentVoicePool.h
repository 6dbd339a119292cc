#pragma once
// The voices of one track playing a whole instrument: region choice per
// key, velocity and channel, looped and one-shot samples, the volume
// envelope (delay, attack, hold, decay, sustain, release), the modulation
// envelope and two LFOs on pitch, cutoff and volume, a low-pass filter,
// exclusive groups, round robin, key switches and release triggers.
//
// Threads: built on the host thread (all memory is taken there), then owned
// by the audio thread, where every operation runs without allocating or
// locking. Notes carry an offset into the next renderAdd call, so starts and
// releases land on the exact sample.
//
// Files: InstrumentVoicePool.cpp (notes, channels, region choice),
// InstrumentVoiceStart.cpp (voice allocation and a voice's start),
// InstrumentEnvelopes.cpp (envelopes, LFOs, the filter),
// InstrumentFrameReads.cpp (a voice's frames, looped and streamed),
// InstrumentKernel.cpp (control chunks into lane batches, renderAdd),
// InstrumentVectorLanes.cpp (the AVX2 batch).

#include "render/InstrumentProgram.h"
#include "render/Interpolation.h"
#include "render/MidiChannelState.h"
#include "render/instrument/SfzControllerStage.h"
#include "render/instrument/SfzFlexEnvelopeStage.h"
#include "render/instrument/SfzLfoStage.h"

class SampleStream;

#include <cstdint>
#include <vector>

class InstrumentVoicePool
{
public:
    static constexpr int maxVoices = 512;
    // Modulation (LFOs, modulation envelope, pitch, cutoff) is worked out once
    // per this many samples; the volume envelope per sample.
    static constexpr int controlSamples = 64;

    // Host thread.
    InstrumentVoicePool(InstrumentProgramPtr program, double outputRate);
    // Lets go of the streams its sounding voices read.
    ~InstrumentVoicePool();
    InstrumentVoicePool(const InstrumentVoicePool&) = delete;
    InstrumentVoicePool& operator=(const InstrumentVoicePool&) = delete;

    const InstrumentProgram& getProgram() const noexcept { return *program; }
    const InstrumentProgramPtr& getProgramPtr() const noexcept { return program; }

    // Audio thread. Used by notes that start after the call.
    void setOutputRate(double rate) noexcept;
    // Audio thread. velocity 0..1 (0 acts as noteOff); channel 0..15; offset
    // in samples from the start of the next renderAdd call.
    void noteOn(int channel, int key, float velocity, int offset) noexcept;
    // Audio thread. Releases the key's voices and starts its release regions.
    void noteOff(int channel, int key, int offset) noexcept;
    // Audio thread. Releases every sounding voice.
    void allNotesOff() noexcept;
    // Audio thread. Silences every voice at once.
    void reset() noexcept;

    // Audio thread. The program the channel's next notes play (null: the
    // pool's own). The caller keeps it alive for as long as any voice of the
    // pool may play it.
    void setChannelProgram(int channel, const InstrumentProgram* program) noexcept;
    // Audio thread. The channel's mix (gains on the left and right output,
    // from its volume, expression and pan) and its pitch bend in cents, for
    // sounding voices and later ones.
    void setChannelMix(int channel, float gainLeft, float gainRight) noexcept;
    void setChannelBend(int channel, double cents) noexcept;
    // Audio thread. The channel's controllers, pressures, pitch wheel, pan
    // (CC 10, which moves each voice's own pan), portamento and SoundFont
    // NRPN offsets, as the voices' modulators read them: sounding voices
    // follow at their next control chunk, later notes from their start.
    void setChannelControls(int channel, const MidiChannelState& state) noexcept;
    // Audio thread. The channel's pitch bend as a position, -1..1, for SFZ
    // regions with their own bend range (bend_up, bend_down), and the cents
    // of the channel's tuning they keep (RPN tuning, master tuning).
    void setChannelBendPosition(int channel, double position, double tuningCents = 0.0) noexcept;
    // Audio thread. A control change (controller 0..127, value 0..127), for
    // the SFZ opcodes that read controllers: the regions later notes start
    // and the level and pan of sounding voices (InstrumentSfzControllers.cpp).
    void setController(int channel, int controller, int value) noexcept;
    // Audio thread. Polyphonic aftertouch (value 0..127) of a key: SFZ
    // regions that read it, and those it starts (on_locc130).
    void setPolyPressure(int channel, int key, int value) noexcept;
    // Audio thread. The channel's program number (0..127), for the SFZ
    // regions of a program range (loprog/hiprog).
    void setProgramNumber(int channel, int program) noexcept;
    // Audio thread. The channel's voices released (as note-offs) or silenced.
    void releaseChannel(int channel) noexcept;
    void silenceChannel(int channel) noexcept;
    // Audio thread. Adds numSamples of every voice into left and right.
    void renderAdd(float* left, float* right, int numSamples) noexcept;
    // Audio thread. The same for the voices of the channels in channelMask
    // (bit c for channel c) only; the others stay where they are, for a
    // call with their own channels in the same block.
    void renderAdd(float* left, float* right, int numSamples, uint32_t channelMask) noexcept;

    // The voices render in parts of at most partVoices active voices (in
    // voice order), each part summed on its own, then the parts added in
    // order: a part is what another thread may render, and the sum is the
    // same whichever threads render them. renderAdd does all of it; a
    // renderer that spreads the parts over threads calls beginParts, then
    // renderPart for each part, then addParts.
    static constexpr int partVoices = 32;
    static constexpr int maxParts = maxVoices / partVoices;
    static constexpr int partSamples = 256; // the most samples a part renders at once
    // Audio thread: the streams' progress taken in and the active voices
    // dealt into parts; returns how many parts there are.
    int beginParts() noexcept;
    // After beginParts, numSamples <= partSamples. Any thread, each part on
    // one thread at a time: renders the part into buffers of its own.
    void renderPart(int part, int numSamples) noexcept;
    // Audio thread, once every part has rendered: adds them in order.
    void addParts(float* left, float* right, int numSamples) const noexcept;
    // Audio thread, after beginParts: every part, on this thread, added
    // into left and right (one part directly, several through addParts).
    void renderParts(float* left, float* right, int numSamples) noexcept;

    // Any thread that owns the pool (tests, status).
    int getActiveVoiceCount() const noexcept;
    // Host thread (tests, benchmarks): whether the AVX2 kernel may be used;
    // it is only when the processor has AVX2 and FMA.
    void allowVectorKernel(bool allow) noexcept;
    // Audio thread: the kernel every voice reads its frames with from the
    // next renderAdd call on (cubic until set).
    void setInterpolation(Interpolation kind) noexcept { interpolation = kind; }
    Interpolation getInterpolation() const noexcept { return interpolation; }

private:
    struct Envelope
    {
        enum Stage : uint8_t
        {
            Delay,
            Attack,
            Hold,
            Decay,
            Sustain,
            Release,
            Done
        };
        Stage stage = Done;
        bool volume = true;       // decibel-linear decay and release
        bool exponential = false; // current segment multiplies instead of adds
        bool convexAttack = false;
        double level = 0.0;
        double step = 0.0;
        int64_t remaining = 0;
        double delay = 0, attack = 0, hold = 0, decay = 0, sustain = 1, release = 0; // in samples
        EnvelopeTiming timing = EnvelopeTiming::FullScale;
        double releaseRangeDb = 100.0;
        // step^powerSteps, kept for the chunk-sized advances of a long segment.
        int powerSteps = 0;
        double powerBase = 0.0, power = 1.0;

        void enter(Stage next) noexcept;
        // Writes up to n levels into out (or only advances when out is null);
        // returns how many samples passed before the envelope ended.
        int fill(float* out, int n) noexcept;
        // The value the envelope gives now (its level, or the convex curve
        // of it during a convex attack).
        double output() const noexcept;
    };

    struct Lfo
    {
        double phase = 0.0;
        double increment = 0.0;
        int64_t delay = 0;
        // Here, so that the chunk kernel (another file) inlines it.
        double value() const noexcept
        {
            if (delay > 0 || increment <= 0.0)
                return 0.0;
            // Triangle starting at 0, rising first.
            const double p = phase;
            return p < 0.25 ? 4.0 * p : p < 0.75 ? 2.0 - 4.0 * p : 4.0 * p - 4.0;
        }
        void advance(int n) noexcept;
    };

    struct Voice
    {
        bool active = false;
        bool held = false; // key still down
        bool ignoresOff = false;
        bool looping = false; // currently inside a loop that repeats
        bool ended = false;
        bool stereo = false;
        bool bidirectional = false;
        int8_t direction = 1;
        uint8_t channel = 0;
        uint8_t key = 0;
        uint32_t regionIndex = 0;
        const InstrumentProgram* program = nullptr; // the program the region is of
        uint32_t noteEvent = 0;
        uint64_t serial = 0;
        const uint8_t* frames = nullptr; // the sample's region
        SampleFormat format = SampleFormat::Float32;
        uint8_t frameBytes = 4;
        // A streamed sample: its stream (the voice is one of its users while
        // active), the frames readable in this block, and whether this
        // block's underrun has been counted.
        SampleStream* stream = nullptr;
        bool underrun = false;
        bool underrunCounted = false;
        int64_t readable = 0;
        double position = 0.0;
        double baseIncrement = 1.0;
        double modToPitchCents = 0.0; // modulation envelope depths of this note
        double modToCutoffCents = 0.0;
        double firstFrame = 0.0; // offset
        double endFrame = 0.0;
        double loopStart = 0.0, loopEnd = 0.0;
        int startDelay = 0;
        int releaseAt = -1;
        float gainLeft = 1.0f, gainRight = 1.0f;
        // ---- Modulation: worked out at note-on and again whenever the
        // channel's controls move (a control-rate stage before the kernel).
        uint8_t velocity = 0;
        bool liveModulated = false; // modulators with live sources, or NRPN offsets
        uint32_t controlSerial = 0; // the channel controls the fields below follow
        double gain = 1.0;          // linear, before the SFZ controller stage and pan
        double pan = 0.0;           // the region's and its modulators', before the channel's
        double modPitchCents = 0.0; // modulators and NRPN offsets on pitch
        double lfoToPitchCents[2] = {0, 0}, lfoToCutoffCents[2] = {0, 0}, lfoToVolumeDb[2] = {0, 0};
        double glideCents = 0.0, glideStep = 0.0; // portamento: offset now, change per sample
        // The note's own share of the level, fixed at note-on: the velocity
        // curve, key and velocity crossfades, amp_random.
        float noteGain = 1.0f;
        // ---- The SFZ controller stage on top, for controller changes while
        // the voice sounds.
        bool followsControllers = false;
        bool dynamicEnvelope = false; // ampeg_dynamic with controller modulations
        bool sfzMovesCutoff = false;  // SFZ LFOs or flex envelopes on the cutoff
        // A stereo sample's channels on their own side and on the other
        // (SFZ width: 1 and 0 as recorded).
        float widthOwn = 1.0f, widthOther = 0.0f;
        SfzNoteSources sources;              // what the note's own SFZ sources were
        float mixGain = 1.0f, mixPan = 0.0f; // after the controllers, before the channel's pan
        uint8_t sfzLfoCount = 0;
        SfzLfoState sfzLfos[sfzLfoSlots];
        uint8_t flexCount = 0;
        SfzFlexState flexEnvelopes[sfzMaxFlexEnvelopes];
        double randomCutoffCents = 0.0; // fil_random's draw
        double baseCutoffHz = 0.0;      // before the controllers' cutoff modulation
        double controllerPitchCents = 0.0;
        Envelope amp;
        Envelope mod;
        Lfo lfos[2];
        // Filter: biquad (or one pole) state per channel.
        uint8_t filterType = 0;
        bool filterModulated = false;
        double cutoffHz = 0.0;
        double filterQ = 0.7071;
        double lastCutoffCents = 1e9;
        float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        float z1[2] = {0, 0}, z2[2] = {0, 0};
    };

    void startVoice(uint32_t regionIndex, int channel, int key, int velocity, int offset,
                    bool released) noexcept;
    Voice& freeVoice() noexcept;
    void releaseVoice(Voice& voice) noexcept;
    void chokeGroup(int channel, int64_t group, uint32_t event) noexcept;
    // The SFZ controller stage (InstrumentSfzControllers.cpp): the voice's
    // level, pan, width, pitch and cutoff from its modulated gain and pan
    // and the channel's controllers, then its output gains (applyPan); the
    // envelope's controller modulations; note polyphony.
    void applyControllerMix(Voice& voice, const InstrumentRegion& region) noexcept;
    // The SFZ LFOs and flex envelopes of a starting voice
    // (InstrumentSfzControllers.cpp).
    void startSfzLfos(Voice& voice, const InstrumentRegion& region) noexcept;
    // The share of sample channel c (0 or 1) a voice sends to output side
    // (0 left, 1 right): all of a mono sample; a stereo one's by its width.
    static float widthShare(const Voice& voice, int c, int side) noexcept
    {
        if (!voice.stereo)
            return 1.0f;
        return c == side ? voice.widthOwn : voice.widthOther;
    }
    static void setVoiceWidth(Voice& voice, double width) noexcept;
    void modulateEnvelope(const InstrumentRegion& region, int channel, const SfzNoteSources& note,
                          InstrumentEnvelope& envelope) const noexcept;
    // Cuts the oldest voices of the region's group (of the key when key >=
    // 0) until fewer than limit sound.
    void limitPolyphony(int channel, int key, const InstrumentRegion& region, int limit) noexcept;
    // The SFZ sources of a note starting now.
    SfzNoteSources noteSources(int channel, int key, int velocity, float random) const noexcept;
    // Starts the release of a voice cut by its group or its note polyphony,
    // in the region's off mode.
    void cutVoice(Voice& voice, const InstrumentRegion& region) noexcept;
    bool regionAccepts(uint32_t regionIndex, int channel, int key, int velocity, float random) noexcept;
    // Voices render a control chunk at a time, their channels gathered as
    // lanes of one batch so that one pass filters several at once.
    struct LaneBatch
    {
        static constexpr int width = 8;
        struct Lane
        {
            Voice* voice = nullptr;
            int channel = 0;
            int from = 0;
            int count = 0;
            float gainLeft = 0.0f, gainRight = 0.0f;
            // A lane planned for the vector kernel: its frames and envelope ramp.
            bool vector = false;
            const uint8_t* data =
                nullptr;         // the lane's channel of the frame at the chunk's whole start position
            uint32_t stride = 4; // bytes from one frame to the next
            SampleFormat format = SampleFormat::Float32;
            uint64_t phase = 0, step = 0; // 32.32 fixed point from data
            float envelopeLevel = 0.0f, envelopeMultiply = 1.0f, envelopeAdd = 0.0f;
        };
        alignas(32) float x[controlSamples * width]; // sample i of lane l at i * width + l
        float envelope[width][controlSamples];
        Lane lanes[width];
        int used = 0;
        int vectorLanes = 0;
    };
    bool prepareChunk(Voice& voice, int length, LaneBatch& batch) noexcept;
    void flushBatch(LaneBatch& batch, int length, float* left, float* right) noexcept;
    void renderVectorBatch(LaneBatch& batch, int length, float* left, float* right) noexcept;
#if defined(__x86_64__)
    template <Interpolation kind>
    void renderVectorKernel(LaneBatch& batch, int length, float* left, float* right) noexcept;
    template <SampleFormat F, bool packed, Interpolation kind>
    __attribute__((target("avx2,fma"))) void renderVectorLanes(LaneBatch& batch, int length, float* left,
                                                               float* right) noexcept;
#endif
    // Ends a voice: inactive, and no longer a user of its stream.
    void stopVoice(Voice& voice) noexcept;
    int readFrames(Voice& voice, double increment, int count, float* outLeft, float* outRight,
                   int stride) noexcept;
    template <Interpolation kind, class Frames>
    int readPointsOf(const Frames& frames, Voice& voice, double increment, int count, float* outLeft,
                     float* outRight, int stride) noexcept;
    template <class Frames>
    int readFramesOf(const Frames& frames, Voice& voice, double increment, int count, float* outLeft,
                     float* outRight, int stride) noexcept;
    void setFilter(Voice& voice, double modCents) noexcept;
    float nextRandom() noexcept;
    // What the region's modulators (and the channel's NRPN offsets) add to
    // each target for the voice now.
    struct ModulatorSums
    {
        double value[instrumentModulatorTargetCount] = {};
        double operator[](InstrumentModulatorTarget t) const noexcept { return value[static_cast<int>(t)]; }
    };
    void sumModulators(const Voice& voice, const InstrumentRegion& region,
                       ModulatorSums& sums) const noexcept;
    // The live fields of the voice (gain, pan, pitch, depths, filter) from the sums.
    void applyModulation(Voice& voice, const InstrumentRegion& region, const ModulatorSums& sums) noexcept;
    // The voice's output gains from its gain and pan after the SFZ
    // controller stage and the channel's pan, by the region's pan law.
    void applyPan(Voice& voice, const InstrumentRegion& region) noexcept;
    // The same gains with extraPan (an SFZ LFO's) added to the pan.
    void panGains(const Voice& voice, const InstrumentRegion& region, double extraPan, float& left,
                  float& right) const noexcept;
    // At the start of a control chunk: follows the channel's controls.
    void followControls(Voice& voice) noexcept;
    // A random share of range (0 without drawing when range is 0).
    double noteRandom(double range) noexcept
    {
        return range != 0.0 ? nextRandom() * range : 0.0;
    }

    InstrumentProgramPtr program;
    const InstrumentProgram* channelProgram[16] = {}; // null: program
    const InstrumentProgram* current = nullptr;       // the program of the note at hand
    float channelGainLeft[16];
    float channelGainRight[16];
    double channelBendCents[16] = {};
    // ---- Channel controls the modulators read ----
    struct ChannelControls
    {
        MidiChannelState state;
        float pan = 0.0f;    // CC 10 as -1..1
        uint32_t serial = 1; // counts changes
        // The serial of each source's last change, so that a voice works its
        // modulators out again only when a source they read has moved.
        uint32_t panChanged = 0;
        // SoundFont voices take volume and expression on the format's
        // concave curves (its default modulators, 96 dB deep) rather than
        // General MIDI's squares: the ratio of the two gains.
        float soundFontVolume = 1.0f;
        uint32_t controllerChanged[128] = {};
        uint32_t pressureChanged = 0, keyPressureChanged = 0, wheelChanged = 0, offsetsChanged = 0;
        int lastKey = -1; // the last key started, for legato portamento

        bool moved(const InstrumentModulatorSource& source, uint32_t since) const noexcept;
    };
    ChannelControls controls[16];
    int glideFrom = -1; // the key the note at hand glides from, -1 none
    SfzControllerValues channelControllers[16];
    uint8_t polyPressure[16][128] = {};
    uint8_t programNumber[16] = {};
    double channelBendPosition[16] = {};
    double channelTuningCents[16] = {};
    // The bend a voice of region r follows: its own range's (with the
    // channel's tuning), or the channel's.
    double bendCents(const Voice& voice, const InstrumentRegion& r) const noexcept
    {
        if (!r.hasBendRange)
            return channelBendCents[voice.channel];
        const double p = channelBendPosition[voice.channel];
        return (p >= 0.0 ? p * r.bendUpCents : -p * r.bendDownCents) + channelTuningCents[voice.channel];
    }
    int8_t lastKey[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}; // SFZ key delta
    SfzNoteSources noteAtHand; // of the note being started
    bool alternate = false;    // SFZ source 137, turned at each note-on
    double outputRate = 48000.0;
    std::vector<Voice> voices;
    std::vector<uint32_t> sequenceCounters; // per region
    uint8_t heldVelocity[16][128] = {};
    int heldCount[16] = {};
    int currentSwitch = -1;
    uint32_t noteEvents = 0;
    uint64_t serials = 0;
    uint32_t randomState = 0x9E3779B9u;
    LaneBatch batch;                    // the first part's
    std::vector<LaneBatch> partBatches; // the other parts'
    // The active voices in voice order, part p from partStart[p] on.
    uint16_t partVoiceList[maxVoices] = {};
    int partStart[maxParts + 1] = {};
    int parts = 0;
    std::vector<float> partBuffers; // left then right of each part, partSamples each
    // The voices of the channels in channelMask (bit c: channel c).
    void refreshStreams(uint32_t channelMask) noexcept;
    int planParts(uint32_t channelMask) noexcept;
    void renderPartInto(int part, float* left, float* right, int numSamples) noexcept;
    bool vectorKernel = false; // AVX2 and FMA present
    Interpolation interpolation = Interpolation::Cubic;
};

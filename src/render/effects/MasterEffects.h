#pragma once
// The reverb and the chorus on the master bus, and what feeds them: each
// track's sound after its strip times the track's sends, and the sends
// renderers add directly (a whole instrument's channels, each at its own
// CC 91 and CC 93). Their wet sound joins the tracks' sum ahead of the
// master inserts and the master gain.
//
// With both effects off (the default) nothing here touches a block. An
// effect that is on but has been fed nothing for a while, and whose tail has
// died away below -140 dB, is cleared and skipped, so that an unused effect
// costs nothing and adds nothing (not even a zero) to the output.
//
// Threads: built on the host (every buffer is allocated here); from then on
// it belongs to the rendering thread, and the host changes it by render
// command (setSettings, swapTrackSends).

#include "render/effects/FdnReverb.h"
#include "render/effects/StereoChorus.h"

#include <cstdint>
#include <vector>

struct MasterEffectsSettings
{
    ReverbSettings reverb;
    ChorusSettings chorus;
};

// One track's sends, 0..1 of its sound after its strip.
struct TrackSend
{
    int32_t trackId = 0;
    float reverb = 0.0f;
    float chorus = 0.0f;
};

class MasterEffects
{
public:
    // The longest block (or piece of one) the effects take.
    static constexpr int maxBlockSamples = 4096;
    // An effect fed nothing whose output stayed below this for
    // idleSeconds is cleared and skipped.
    static constexpr float idleLevel = 1.0e-7f;
    static constexpr double idleSeconds = 0.25;

    MasterEffects();
    MasterEffects(const MasterEffects&) = delete;
    MasterEffects& operator=(const MasterEffects&) = delete;

    // Owner.
    void setSettings(const MasterEffectsSettings& settings) noexcept;
    const MasterEffectsSettings& getSettings() const noexcept { return settings; }
    bool isEnabled() const noexcept { return settings.reverb.enabled || settings.chorus.enabled; }
    // Owner: the track sends, sorted by track; sends receives the table
    // before, for the host to free.
    void swapTrackSends(std::vector<TrackSend>& sends) noexcept { trackSends.swap(sends); }
    TrackSend sendOf(int32_t trackId) const noexcept;
    // Owner: the state is cleared at the next block (a new render or
    // device start begins without the tail of the one before).
    void requestClear() noexcept { clearPending = true; }

    // Audio thread, once per block (or piece) before any send: empties
    // the send buffers; a new rate sets the effects up for it.
    void beginBlock(int numSamples, double sampleRate) noexcept;
    // Audio thread: adds left/right (right may equal left) times the
    // gains into the send buffers.
    void addToSends(float reverbGain, float chorusGain, const float* left, const float* right,
                    int numSamples) noexcept;
    void addTrack(int32_t trackId, const float* left, const float* right, int numSamples) noexcept;
    // Audio thread: the send buffers of this block, for a renderer that
    // adds its sends itself (null when the effect is off); markFed tells the
    // effect that something was added.
    float* reverbSend(int side) noexcept;
    float* chorusSend(int side) noexcept;
    void markFed(bool reverb, bool chorus) noexcept;
    // Audio thread: runs the effects and adds their sound into outputs 0
    // and 1 (a mono output gets both sides' mean).
    void process(float* const* outputs, int numChannels, int numSamples) noexcept;

    // For tests and status.
    bool isReverbSounding() const noexcept { return reverbSounding; }
    bool isChorusSounding() const noexcept { return chorusSounding; }
    const FdnReverb& getReverb() const noexcept { return reverb; }
    const StereoChorus& getChorus() const noexcept { return chorus; }

private:
    // One effect's idle bookkeeping after it ran over a block.
    void settle(bool fed, float peak, bool& sounding, int& quietSamples, int numSamples) noexcept;

    MasterEffectsSettings settings;
    FdnReverb reverb;
    StereoChorus chorus;
    std::vector<TrackSend> trackSends;
    double rate = 0.0;
    int blockSamples = 0;
    bool clearPending = false;
    bool reverbFed = false;
    bool chorusFed = false;
    bool reverbSounding = false;
    bool chorusSounding = false;
    int reverbQuietSamples = 0;
    int chorusQuietSamples = 0;
    std::vector<float> reverbLeft, reverbRight, chorusLeft, chorusRight, wetLeft, wetRight;
};

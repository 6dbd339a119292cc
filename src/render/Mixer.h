#pragma once
// Master gain on output channels 0 and 1, a table of the host's mixer channel
// settings, and the peak meters of the last block as JSON text.
//
// Threads: applyMasterAndMeter runs on the audio thread, the rest on the host
// thread. Every operation takes the mixer's mutex for a short, bounded time;
// the audio thread rewrites the meters text in place, within capacity
// reserved on the host thread, so it never allocates.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct MixerChannel
{
    float gain = 1.0f;
    float pan = 0.0f;
    bool mute = false;
    bool solo = false;
};

class Mixer
{
public:
    Mixer();

    // Host thread. Gain limited to 0..2 (NaN gives 2).
    void setMasterGain(float gain);
    // Host thread. Creates the channel on first use; gain limited to 0..2,
    // pan to -1..+1 (NaN gives the upper bound).
    void setChannel(int32_t channelId, float gain, float pan, bool mute, bool solo);

    // Audio thread. Scales channels 0 and 1 by the master gain, measures their
    // peaks (right = left on a mono output) and rebuilds the meters text.
    void applyMasterAndMeter(float* const* outputs, int numChannels, int numSamples) noexcept;

    // Host thread. A copy of the meters text of the last block.
    std::string getMetersJson() const;
    float getMasterGain() const;

private:
    void rebuildMetersJson() noexcept; // caller holds the mutex
    void reserveMetersCapacity();      // caller holds the mutex

    mutable std::mutex mutex;
    std::map<int32_t, MixerChannel> channels;
    std::string metersJson;
    float masterGain = 1.0f;
    float masterPeakLeft = 0.0f;
    float masterPeakRight = 0.0f;
};

#pragma once
// Timeline audio clips: WAV files placed at sample positions, resampled to the
// device rate by linear interpolation while the transport plays.
//
// Threads: render runs on the audio thread, the rest on the host thread. Each
// operation takes the store's mutex for its own duration; files are read
// before the mutex is taken.

#include <cstdint>
#include <string>

class AudioClipStore
{
public:
    AudioClipStore();
    ~AudioClipStore();
    AudioClipStore(const AudioClipStore&) = delete;
    AudioClipStore& operator=(const AudioClipStore&) = delete;

    // Host thread.
    bool addClip(int32_t clipId, int32_t trackId, const char* path, int64_t startSample, int64_t sourceOffset,
                 int64_t lengthSamples, std::string& error);
    bool removeClip(int32_t clipId);
    bool setClipGain(int32_t clipId, float gain);
    void clearClips();

    // Audio thread. Adds the clips' audio of one span at timeline position
    // spanPosition into channels 0 and 1 (or their average on a mono output).
    void render(float* const* outputs, int numChannels, int numSamples, int64_t spanPosition,
                double deviceSampleRate) noexcept;

private:
    struct Impl;
    Impl* impl;
};

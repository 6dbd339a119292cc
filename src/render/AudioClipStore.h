#pragma once
// Timeline audio clips: WAV files placed at sample positions, resampled to the
// device rate by linear interpolation while the transport plays.
//
// Threads: render runs on the audio thread, the rest on the host thread. Each
// operation takes the store's mutex for its own duration; files are read
// before the mutex is taken, and buffers that a clip lets go of are freed on
// the host thread after the mutex.
//
// Clip window: a clip sounds from startSample on for its length in device
// samples. A length of 0 or less means "to the end of the file": the window
// closes where the file's frames after sourceOffset run out at the device
// rate of the moment, i.e. after the first timeline sample whose read
// position (sourceOffset + n * fileRate / deviceRate) reaches the frame
// count. An explicit length is bounded by that same end.

#include "loaders/OrvanelSampleBuffer.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct AudioClip
{
    int32_t clipId = 0;
    int32_t trackId = 0;
    int64_t startSample = 0;  // never negative
    int64_t sourceOffset = 0; // never negative
    // Length in device samples; 0 with toFileEnd set means "to the end of the
    // file", which render works out from the rate of the moment.
    int64_t lengthSamples = 0;
    bool toFileEnd = false;
    float gain = 1.0f;
    SampleBufferPtr sample; // this clip is its only holder
};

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

    // Host thread. The storing step of addClip for an already decoded buffer
    // (not checked for validity: an invalid buffer is stored and stays
    // silent). Replaces a clip of the same number and resets its gain to 1.0.
    void addClipBuffer(int32_t clipId, int32_t trackId, SampleBufferPtr sample, int64_t startSample,
                       int64_t sourceOffset, int64_t lengthSamples);

    // Audio thread. Adds the clips' audio of one span at timeline position
    // spanPosition into channels 0 and 1 (or their average on a mono output).
    void render(float* const* outputs, int numChannels, int numSamples, int64_t spanPosition,
                double deviceSampleRate) noexcept;

    // Any thread with the clip's buffer at hand: how many device samples
    // the clip sounds for at deviceSampleRate (0 for an invalid buffer).
    static int64_t windowLength(const AudioClip& clip, double deviceSampleRate) noexcept;

    // Host thread, for inspection: a copy of the clip (sharing its buffer).
    bool getClip(int32_t clipId, AudioClip& copy) const;
    size_t getNumClips() const;

private:
    using ClipMap = std::map<int32_t, AudioClip>;

    mutable std::mutex mutex;
    ClipMap clips;
};

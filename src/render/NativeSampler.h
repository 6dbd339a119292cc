#pragma once
// The built-in sampled instrument: one sample per track number, 64 voices per
// track, linear release, volume, pan, mute and solo.
//
// Threads: the note and render operations run on the audio thread, the rest
// on the host thread. Every operation takes the sampler's one mutex for its
// own duration only.

#include "loaders/OrvanelSampleBuffer.h"

#include <cstdint>
#include <string>

class NativeSampler
{
public:
    NativeSampler();
    ~NativeSampler();
    NativeSampler(const NativeSampler&) = delete;
    NativeSampler& operator=(const NativeSampler&) = delete;

    // Audio thread.
    void noteOn(int32_t trackId, int32_t note, float velocity, double deviceSampleRate) noexcept;
    void noteOff(int32_t trackId, int32_t note, double deviceSampleRate) noexcept;
    // Adds into channel 0 and (numChannels >= 2) channel 1; null entries are skipped.
    void render(float* const* outputs, int numChannels, int numSamples) noexcept;

    // Host thread.
    void createTrack(int32_t trackId);       // CreateSamplerInstrument
    void clearTrack(int32_t trackId);        // drops the sample, frees the voices
    void allVoicesOff();                     // every voice of every track
    void setTrackVolume(int32_t trackId, float volume);
    void setTrackPan(int32_t trackId, float pan);
    void setTrackMute(int32_t trackId, bool mute);
    void setTrackSolo(int32_t trackId, bool solo);

    // Host thread. Read and decode outside the lock, install under it.
    bool loadInstrumentIntoTrack(int32_t trackId, const char* path, int32_t rootKey, std::string& error);
    bool loadSampleIntoTrack(int32_t trackId, const char* path, int32_t rootKey, std::string& error);

private:
    struct Impl;
    Impl* impl;
};

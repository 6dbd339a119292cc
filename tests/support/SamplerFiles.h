#pragma once
// Files read straight into a sampler track or a clip store, for the tests of
// render alone. The engine's own loads go through the sample cache and the
// streamer instead; these read the whole file on the calling thread.

#include "loaders/InstrumentLoader.h"
#include "loaders/WavReader.h"
#include "render/AudioClipStore.h"
#include "render/sampler/NativeSampler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// Reads and decodes any instrument file and installs its sample.
inline bool loadInstrumentIntoTrack(NativeSampler& sampler, int32_t trackId, const char* path,
                                    int32_t rootKey, std::string& error)
{
    LoadedInstrument loaded;
    if (!loadInstrumentFile(path, rootKey, loaded, error))
        return false;
    if (!loaded.sample || !loaded.sample->isValid())
    {
        error = "Instrument loader returned no valid sample data.";
        return false;
    }
    sampler.installSample(trackId, std::move(loaded.sample), loaded.rootKey, loaded.pitchCorrectionCents);
    error.clear();
    return true;
}

// Reads a WAV file and installs it without a validity test: a file whose
// header rate is 0 is accepted and the track stays silent, since rendering
// skips such buffers.
inline bool loadSampleIntoTrack(NativeSampler& sampler, int32_t trackId, const char* path, int32_t rootKey,
                                std::string& error)
{
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    if (!readWavFile(*buffer, path, error))
        return false;
    sampler.installSample(trackId, std::move(buffer), rootKey);
    error.clear();
    return true;
}

// Reads a WAV file and stores it as a clip; a failure leaves any clip stored
// under clipId as it was.
inline bool addClipFile(AudioClipStore& store, int32_t clipId, int32_t trackId, const char* path,
                        int64_t startSample, int64_t sourceOffset, int64_t lengthSamples, std::string& error)
{
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    if (!readWavFile(*buffer, path, error))
        return false;
    store.addClipBuffer(clipId, trackId, std::move(buffer), startSample, sourceOffset, lengthSamples);
    error.clear();
    return true;
}

// The tracks' exports: mixer settings, instruments and samples loaded onto
// tracks, audio clips, and the mixer's meters.
#include "core/JsonText.h"
#include "engine/AudioEngine.h"
#include "loaders/InstrumentLoader.h"
#include "loaders/LoadDetail.h"
#include "loaders/SampleFileCache.h"
#include "loaders/WavReader.h"
#include "render/RenderCommands.h"

namespace
{
// A WAV file's frames as samples and clips play them, shared with every other
// track or clip that plays the same file.
bool readSharedWav(const char* path, SampleBufferPtr& buffer, std::string& error)
{
    // The lambda below makes its own buffer because readWavFile fills an object it is given by
    // reference. The root key is passed as 0: only the sample is taken from the result, and
    // loadSampleToInstrument hands its caller's key to installSample itself.
    LoadedInstrument loaded;
    const bool read = loadSharedSampleFile(path, SampleFileUse::WavFrames, 0, loaded, error,
                                           [path](LoadedInstrument& fresh, std::string& readError)
                                           {
                                               fresh.sample = std::make_shared<OrvanelSampleBuffer>();
                                               return readWavFile(*fresh.sample, path, readError,
                                                                  streamingWavReadOptions());
                                           });
    // On failure the caller's pointer is set to null, so a buffer it held before the call is let
    // go of either way.
    buffer = read ? std::move(loaded.sample) : nullptr;
    return read;
}
} // namespace

// Calling this first is optional: the setters and installSample below ensure the track too. The
// result is true unless something throws.
bool AudioEngine::createSamplerTrack(int32_t trackId)
{
    ensureSamplerTrack(trackId);
    return true;
}

// The track is ensured before the command is posted, so a volume may be set before anything is
// loaded onto the track. The value goes on as given, with no clamping here.
void AudioEngine::setTrackVolume(int32_t trackId, float volume)
{
    ensureSamplerTrack(trackId);
    commands.post(rendercmd::SetTrackVolume{sampler, trackId, volume});
}

void AudioEngine::setTrackPan(int32_t trackId, float pan)
{
    ensureSamplerTrack(trackId);
    commands.post(rendercmd::SetTrackPan{sampler, trackId, pan});
}

// The range is checked before the cast, so no number outside the three qualities reaches the
// command. A quality of 3 sets the last error and returns false, with the track neither created
// nor changed.
bool AudioEngine::setTrackInterpolation(int32_t trackId, int quality)
{
    if (quality < 0 || quality > 2)
    {
        setLastError("Interpolation quality must be 0 (linear), 1 (cubic) or 2 (sinc).");
        return false;
    }
    clearLastError();
    ensureSamplerTrack(trackId);
    commands.post(rendercmd::SetTrackInterpolation{sampler, trackId, static_cast<Interpolation>(quality)});
    return true;
}

void AudioEngine::setTrackMute(int32_t trackId, bool mute)
{
    ensureSamplerTrack(trackId);
    commands.post(rendercmd::SetTrackMute{sampler, trackId, mute});
}

void AudioEngine::setTrackSolo(int32_t trackId, bool solo)
{
    ensureSamplerTrack(trackId);
    commands.post(rendercmd::SetTrackSolo{sampler, trackId, solo});
}

// Shared first step of clearing and loading. A track missing from samplerTracks gets no command,
// so clearing does not create it. The two load methods pass false, which unloads the track's
// instrument plug-in only; clearTrackInstrument passes true and unloads all the host has for the
// track.
void AudioEngine::clearTrackAndPlugins(int32_t trackId, bool withEffects)
{
    if (samplerTracks.count(trackId) != 0)
        commands.post(rendercmd::ClearTrack{sampler, trackId});
    if (withEffects)
        pluginHost.unloadTrack(trackId);
    else
        pluginHost.unloadInstrument(trackId);
}

// Takes over the caller's reference to the buffer and moves it into the command, so the caller
// must check the sample before this call: its own pointer is empty afterwards.
void AudioEngine::installSample(int32_t trackId, SampleBufferPtr sample, int32_t rootKey,
                                double pitchCorrectionCents)
{
    ensureSamplerTrack(trackId);
    // The command keeps the buffer it swaps out, to be freed on this side.
    commands.post(
        rendercmd::InstallSample{sampler, trackId, std::move(sample), rootKey, pitchCorrectionCents});
}

// True also for a track that had nothing on it; clearing twice is no error.
bool AudioEngine::clearTrackInstrument(int32_t trackId)
{
    clearTrackAndPlugins(trackId, true);
    clearLastError();
    return true;
}

// The track is cleared before the file is read, so a failed load leaves it cleared instead of
// playing the former instrument. addAudioClip works the other way round.
bool AudioEngine::loadInstrumentToTrack(int32_t trackId, const char* path, int32_t rootKey)
{
    clearTrackAndPlugins(trackId, false);
    std::string error;
    LoadedInstrument loaded;
    // Cleared before the read, so that detail left by an earlier load is not taken for this one's.
    clearLoadDetail();
    if (!loadSharedSampleFile(path, SampleFileUse::Instrument, rootKey, loaded, error,
                              [&](LoadedInstrument& read, std::string& readError)
                              { return loadInstrumentFile(path, rootKey, read, readError); }))
    {
        // The general text stands in only when the loader failed without giving a reason.
        setLoadError(error.empty() ? std::string("Instrument could not be loaded.") : error, path);
        return false;
    }
    // A load may report success and still bring no usable frames. The null test comes first
    // because isValid is called through the pointer.
    if (!loaded.sample || !loaded.sample->isValid())
    {
        setLastError("Instrument loader returned no valid sample data.");
        return false;
    }
    // The key installed is the one in the loaded result, not the argument, which was only an input
    // to the loader.
    installSample(trackId, std::move(loaded.sample), loaded.rootKey, loaded.pitchCorrectionCents);
    clearLastError();
    return true;
}

// Plays a WAV file as the instrument. Unlike loadInstrumentToTrack, the caller's root key is
// installed as it stands and no pitch correction is passed.
bool AudioEngine::loadSampleToInstrument(int32_t trackId, const char* path, int32_t rootKey)
{
    clearTrackAndPlugins(trackId, false);
    std::string error;
    SampleBufferPtr buffer;
    clearLoadDetail();
    if (!readSharedWav(path, buffer, error))
    {
        setLoadError(error, path);
        return false;
    }
    installSample(trackId, std::move(buffer), rootKey);
    clearLastError();
    return true;
}

bool AudioEngine::addAudioClip(int32_t clipId, int32_t trackId, const char* path, int64_t startSample,
                               int64_t sourceOffset, int64_t lengthSamples)
{
    std::string error;
    // A failure leaves any clip stored under clipId as it was.
    SampleBufferPtr buffer;
    clearLoadDetail();
    if (!readSharedWav(path, buffer, error))
    {
        setLoadError(error.empty() ? std::string("Audio clip could not be loaded.") : error, path);
        return false;
    }
    // Host-side record of the ids in use, which lets removeAudioClip and setAudioClipGain answer
    // at once without asking the render side. Adding an id again keeps one entry, and the command
    // is posted all the same.
    clipIds.insert(clipId);
    commands.post(rendercmd::InsertAudioClip{
        clips, AudioClipStore::makeClipRecord(clipId, trackId, std::move(buffer), startSample, sourceOffset,
                                              lengthSamples)});
    clearLastError();
    return true;
}

bool AudioEngine::removeAudioClip(int32_t clipId)
{
    // erase returns how many entries went: 0 means an unknown id, or one already removed, and then
    // no command is posted.
    if (clipIds.erase(clipId) == 0)
        return false;
    commands.post(rendercmd::RemoveAudioClip{clips, clipId});
    return true;
}

bool AudioEngine::setAudioClipGain(int32_t clipId, float gain)
{
    if (clipIds.count(clipId) == 0)
        return false;
    commands.post(rendercmd::SetAudioClipGain{clips, clipId, gain});
    return true;
}

// Merges two sources into one object: the mixer's text loses its closing brace, the track list is
// appended as a further member, and the brace is put back. With no tracks the list is an empty
// array.
const char* AudioEngine::getMixerMetersJson()
{
    std::string text = mixer.takeMetersJson();
    // back() on an empty string is undefined, hence the test for empty first.
    if (!text.empty() && text.back() == '}')
        text.pop_back();
    text += ",\"tracks\":[";
    bool first = true;
    for (const TrackMeters::Peak& peak : trackMeters.takeSnapshot())
    {
        if (!first)
            text += ',';
        first = false;
        text += "{\"id\":";
        appendJsonInt(text, peak.trackId);
        text += ",\"left\":";
        appendJsonNumber(text, peak.left);
        text += ",\"right\":";
        appendJsonNumber(text, peak.right);
        text += ",\"peakLeft\":";
        appendJsonNumber(text, peak.heldLeft);
        text += ",\"peakRight\":";
        appendJsonNumber(text, peak.heldRight);
        text += '}';
    }
    text += "]}";
    // The text moves into a member so that the returned pointer outlives this call. It holds until
    // the next call replaces the text, so a caller that needs it longer must copy it.
    metersResult = std::move(text);
    return metersResult.c_str();
}

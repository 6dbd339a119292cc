// Track recording from the device's inputs, and input monitoring.
#include "engine/AudioEngine.h"

// Hands recording requests to the recorder owned by the audio callback and reports its error
// texts. An input channel of -1 disarms the track; other values arm it with the device's current
// sample rate and round-trip latency.
bool AudioEngine::armTrackRecording(int32_t trackId, int inputChannel, const char* wavPath)
{
    TrackRecorder& recorder = callback.getRecorder();
    std::string error;
    const bool done =
        inputChannel == -1
            ? recorder.disarm(trackId, error)
            : recorder.arm(trackId, inputChannel, wavPath != nullptr ? wavPath : "",
                           devices.getCurrentSampleRate(), devices.getRoundTripLatencySamples(), error);
    if (!done)
    {
        setLastError(error);
        return false;
    }
    clearLastError();
    return true;
}

bool AudioEngine::setTrackInputMonitoring(int32_t trackId, bool enabled)
{
    std::string error;
    if (!callback.getRecorder().setMonitoring(trackId, enabled, error))
    {
        setLastError(error);
        return false;
    }
    clearLastError();
    return true;
}

const char* AudioEngine::getRecordingStatusJson()
{
    // Kept in a member so the returned pointer lasts until the next call.
    recordingStatusResult = callback.getRecorder().statusJson();
    return recordingStatusResult.c_str();
}

// Offline rendering: a bounce of the timeline to a WAV file, run beside the
// live device and reported by status.
#include "engine/AudioEngine.h"
#include "render/TimelineScale.h"

void AudioEngine::settleOfflineRender()
{
    offlineRenderer.settle();
    if (offlineSession.isEngaged() && !offlineRenderer.isRunning())
        offlineSession.settle();
}

bool AudioEngine::startOfflineRender(const char* wavPath, int64_t startSample, int64_t lengthSamples,
                                     double sampleRate, int bitsPerSample)
{
    settleOfflineRender();
    if (offlineRenderer.isRunning())
    {
        setLastError("An offline render is already running.");
        return false;
    }
    midiClipBook.publishNow(); // the render plays every edit made before it
    OfflineRenderRequest request;
    request.path = wavPath != nullptr ? wavPath : "";
    request.startSample = startSample < 0 ? 0 : startSample;
    request.lengthSamples = lengthSamples;
    request.sampleRate = sampleRate;
    request.bitsPerSample = bitsPerSample;
    const std::string refusal = OfflineRenderer::refusalFor(request);
    if (!refusal.empty())
    {
        setLastError(refusal);
        return false;
    }
    // Start and length are timeline samples: the render covers the same
    // stretch in seconds at its own rate.
    const TimelineScale scale{sampleRate, transport.getSampleRate()};
    request.startSample = scale.toRender(request.startSample);
    if (request.lengthSamples > 0)
        request.lengthSamples = std::max<int64_t>(1, scale.lengthToRender(request.lengthSamples));
    // The device's block size (or the requested one without a device), so
    // that a render at the device's rate cuts the blocks as the device does.
    const int blockSize = devices.getCurrentBufferSize();
    request.blockSize = blockSize >= 16 && blockSize <= DeviceController::maxBufferSize ? blockSize : 512;
    const PluginFormat live = livePluginFormat();
    offlineSession.setLiveFormat(live.sampleRate, live.blockSize);
    // A file that cannot be written ends the render as "failed" at once; the
    // status says why.
    offlineRenderer.start(request);
    settleOfflineRender();
    clearLastError();
    return true;
}

const char* AudioEngine::getOfflineRenderStatusJson()
{
    settleOfflineRender();
    return offlineRenderer.getStatusJson();
}

void AudioEngine::cancelOfflineRender()
{
    if (offlineRenderer.isRunning())
        offlineRenderer.cancel();
    settleOfflineRender();
}

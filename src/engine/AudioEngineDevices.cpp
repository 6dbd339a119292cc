// The audio device's exports: drivers, devices, sample rate and block size,
// the test tone and the sample preload the device format bounds.
#include "engine/AudioEngine.h"
#include "loaders/SampleStreamer.h"

// Passes the host's device requests on to `devices` and the audio callback, and records refusals
// as the last error. A new sample rate or block size goes to the device first; the values read
// back from it then prepare the callback and go to applyDeviceFormat, in that order. Calls that
// the device refuses return before the callback is touched.
void AudioEngine::setSamplePreloadFrames(int frames)
{
    if (frames < 0)
    {
        setLastError("Sample preload must be 0 frames or more.");
        return;
    }
    ::setSamplePreloadFrames(frames);
}

bool AudioEngine::setSampleRate(double sampleRate)
{
    if (!devices.setSampleRate(sampleRate))
    {
        setLastError("Unsupported sample rate.");
        return false;
    }
    // Both values are read back from the device, not taken from the argument, so the callback is
    // prepared with what the device reports. The size is needed too, as prepare takes the pair.
    const double rate = devices.getCurrentSampleRate();
    const int size = devices.getCurrentBufferSize();
    callback.prepare(rate, size);
    applyDeviceFormat(rate, size);
    return true;
}

bool AudioEngine::setBufferSize(int bufferSize)
{
    if (!devices.setBufferSize(bufferSize))
    {
        setLastError("Unsupported buffer size.");
        return false;
    }
    // Same steps as for the sample rate: the rate was not asked to change, but prepare and
    // applyDeviceFormat need it beside the size.
    const double rate = devices.getCurrentSampleRate();
    const int size = devices.getCurrentBufferSize();
    callback.prepare(rate, size);
    applyDeviceFormat(rate, size);
    return true;
}

bool AudioEngine::playTestTone(float frequencyHz, float level)
{
    if (!initialized)
    {
        setLastError("Audio engine is not initialized.");
        return false;
    }
    callback.setTestTone(true, frequencyHz, level);
    return true;
}

void AudioEngine::stopTestTone()
{
    // Needs no initialized check, unlike playTestTone, as it only switches the tone off.
    callback.setTestTone(false, 440.0f, 0.0f);
}

const char* AudioEngine::getAvailableDevicesJson()
{
    devices.rebuildDevicesJson();
    return devices.getDevicesJson().c_str();
}

const char* AudioEngine::getAvailableDriverTypesJson()
{
    devices.rebuildDriversJson();
    return devices.getDriversJson().c_str();
}

bool AudioEngine::setDriverType(const char* driverType)
{
    return devices.setDriverType(driverType);
}

bool AudioEngine::setInputDevice(const char* deviceName)
{
    return devices.setInputDevice(deviceName);
}

bool AudioEngine::setOutputDevice(const char* deviceName)
{
    return devices.setOutputDevice(deviceName);
}

const char* AudioEngine::getCurrentDriverType()
{
    // Kept in a member so the returned pointer outlives this call; the next call overwrites the
    // text.
    driverText = devices.getCurrentDriverType();
    return driverText.c_str();
}

const char* AudioEngine::getCurrentOutputDeviceName()
{
    deviceText = devices.getCurrentOutputDeviceName();
    return deviceText.c_str();
}

double AudioEngine::getCurrentSampleRate() const
{
    return devices.getCurrentSampleRate();
}

int AudioEngine::getCurrentBufferSize() const
{
    return devices.getCurrentBufferSize();
}

double AudioEngine::getCurrentLatencyMs() const
{
    return devices.getCurrentLatencyMs();
}

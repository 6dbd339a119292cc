/*
 * Hands the requested driver type, device, sample rate and buffer size to the engine, starts it,
 * then compares what the engine reports with what was asked. A different driver or device counts
 * as failure and prints the device list, while a different rate or buffer size only puts a note on
 * stderr. A driver left empty, or a rate or buffer size of zero, skips both its setter and its
 * check.
 */
#include "AudioDevice.h"

#include "Display.h"
#include "EngineJson.h"
#include "Messages.h"
#include "Names.h"

#include "OrvanelAudioEngine.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace orvanel_demo
{

bool openDevice(const Options& options)
{
    if (!options.driver.empty())
    {
        // Accept the type name in any letter case.
        std::string driver = options.driver;
        // A name that matches no listed type is passed on as typed; the comparison after the start
        // then decides whether the engine took it.
        for (const std::string& type : driverTypes())
            if (lowerCase(type) == lowerCase(driver))
                driver = type;
        SetDriverType(driver.c_str());
    }
    // A device given as an empty string is still set here, but the name comparison after the start
    // skips it.
    if (options.deviceGiven)
        SetOutputDevice(options.device.c_str());
    if (options.sampleRate > 0 && !SetSampleRate(options.sampleRate))
    {
        fail("sample rate " + std::to_string(options.sampleRate) + ": " + lastError());
        return false;
    }
    if (options.bufferSize > 0 && !SetBufferSize(options.bufferSize))
    {
        fail("buffer size " + std::to_string(options.bufferSize) + ": " + lastError());
        return false;
    }

    if (!InitAudioEngine())
    {
        fail("no audio device could be opened: " + lastError());
        return false;
    }

    // The engine falls back to another driver type when the requested one
    // does not open; the demo treats that as the user's device missing.
    if (!options.driver.empty() && lowerCase(GetCurrentDriverType()) != lowerCase(options.driver))
    {
        fail("driver type \"" + options.driver + "\" could not be opened (the engine fell back to \"" +
             GetCurrentDriverType() + "\").");
        printDevices();
        return false;
    }
    if (options.deviceGiven && !options.device.empty() && options.device != GetCurrentOutputDeviceName())
    {
        fail("output device \"" + options.device + "\" could not be opened (the engine opened \"" +
             GetCurrentOutputDeviceName() + "\" of " + GetCurrentDriverType() + ").");
        printDevices();
        return false;
    }
    // Rates are compared with half a hertz of slack, so a device reporting 44100.2 for 44100
    // prints no note.
    if (options.sampleRate > 0 && std::fabs(GetCurrentSampleRate() - options.sampleRate) > 0.5)
        std::fprintf(stderr, "orvanel-demo: note: the device runs at %g Hz, not the requested %g Hz.\n",
                     GetCurrentSampleRate(), options.sampleRate);
    if (options.bufferSize > 0 && GetCurrentBufferSize() != options.bufferSize)
        std::fprintf(stderr, "orvanel-demo: note: the device uses %d-sample buffers, not the requested %d.\n",
                     GetCurrentBufferSize(), options.bufferSize);
    return true;
}

} // namespace orvanel_demo

#pragma once
// Opening the audio device the options ask for, and telling the user when the
// engine opened another one.

#include "Options.h"

namespace orvanel_demo
{

// Sets the driver type, device, rate and buffer size asked for and starts the
// engine. False, after printing why, when no device opened or not the one
// asked for.
bool openDevice(const Options& options);

} // namespace orvanel_demo

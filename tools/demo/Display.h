#pragma once
// What the demo shows on the terminal: the live status line with the
// position, tempo and master meters, and the list of devices.

#include "EngineJson.h"

#include <string>

namespace orvanel_demo
{

// m:ss.t of a time in seconds (negative shown as 0).
std::string clockText(double seconds);

// A 20-character bar from -48 dB to 0 dB, "!" at its end above full scale.
std::string meterBar(double peak);

// A peak in dB, "  -inf" below -96 dB.
std::string decibels(double peak);

std::string statusLine(double seconds, double totalSeconds, double bpm, const Peaks& peaks);

// Prints the driver types and output devices.
void printDevices();

} // namespace orvanel_demo

/*
 * Formats times and peak levels as short text and joins them into the status line, and prints the
 * engine's drivers and devices. The text helpers keep no state and build a new string on each
 * call. Meter bars and decibel texts keep their width at ordinary levels, so the line does not
 * shift as levels change.
 */
#include "Display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvanel_demo
{

std::string clockText(double seconds)
{
    // Written as a negated test so that NaN becomes 0 as well.
    if (!(seconds >= 0))
        seconds = 0;
    // Rounding to whole tenths before splitting carries correctly: 59.96 s becomes 600 tenths and
    // prints as 1:00.0, not 0:60.0.
    const long tenths = long(seconds * 10.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, (tenths / 10) % 60, tenths % 10);
    return text;
}

std::string meterBar(double peak)
{
    const int width = 20;
    // -48 dB .. 0 dB across the bar.
    double fill = 0;
    if (peak > 0)
        fill = (20.0 * std::log10(peak) + 48.0) / 48.0;
    // Clamping keeps n within 0 to 20, as width - n must not go negative before its cast to
    // size_t. A peak of 0.1 is -20 dB, so fill is 28/48 and 12 of the 20 cells are filled.
    fill = std::max(0.0, std::min(1.0, fill));
    const int n = int(std::lround(fill * width));
    std::string bar = "[";
    bar.append(std::size_t(n), '#');
    bar.append(std::size_t(width - n), '-');
    bar += peak > 1.0 ? "!" : "]";
    return bar;
}

std::string decibels(double peak)
{
    char text[16];
    if (!(peak > 0.0000158)) // below -96 dB
        return "  -inf";
    std::snprintf(text, sizeof text, "%+6.1f", 20.0 * std::log10(peak));
    return text;
}

std::string statusLine(double seconds, double totalSeconds, double bpm, const Peaks& peaks)
{
    char text[200];
    std::snprintf(text, sizeof text, "%s / %s  %6.1f BPM  L %s %s dB  R %s %s dB", clockText(seconds).c_str(),
                  clockText(totalSeconds).c_str(), bpm, meterBar(peaks.left).c_str(),
                  decibels(peaks.left).c_str(), meterBar(peaks.right).c_str(), decibels(peaks.right).c_str());
    return text;
}

void printDevices()
{
    std::printf("Driver types:\n");
    for (const std::string& type : driverTypes())
        std::printf("  %s\n", type.c_str());
    const std::vector<OutputDevice> devices = outputDevices();
    std::printf("Output devices:\n");
    if (devices.empty())
        std::printf("  (none)\n");
    for (const OutputDevice& device : devices)
        std::printf("  %-8s %s\n", device.driverType.c_str(), device.name.c_str());
}

} // namespace orvanel_demo

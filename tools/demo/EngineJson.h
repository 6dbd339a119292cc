#pragma once
// Reading the engine's JSON texts: only the few values the demo shows, found
// by their keys in the texts as the engine writes them.

#include <string>
#include <vector>

namespace orvanel_demo
{

// The number after the first "key": in json, or false.
bool jsonNumber(const char* json, const char* key, double& value);

// Every string value that follows "key": in json, unescaped, in order.
std::vector<std::string> jsonStrings(const char* json, const char* key);

// The engine's driver types, in its order.
std::vector<std::string> driverTypes();

struct OutputDevice
{
    std::string driverType; // "?" where the text names none
    std::string name;
};

// The output devices the engine lists.
std::vector<OutputDevice> outputDevices();

struct Peaks
{
    double left = 0;
    double right = 0;
};

// The master peak meters: the highest peaks since the previous call.
Peaks masterPeaks();

// What the plug-in catalogue says after a scan of one path.
struct ScannedPlugin
{
    std::string name;        // the first plug-in's name, empty if none
    bool effectOnly = false; // only effects found, no instrument
};

ScannedPlugin scannedPlugin();

} // namespace orvanel_demo

/*
 * Picks single values out of the engine's JSON texts by searching for quoted keys, without parsing
 * the structure. The two generic readers take the first number or every string found after a key,
 * and the functions below them turn the engine's device, meter and plug-in texts into small
 * structs. Nesting is ignored, so the results depend on the order in which the engine writes its
 * values.
 */
#include "EngineJson.h"

#include "OrvanelAudioEngine.h"

#include <cstdlib>
#include <cstring>

namespace orvanel_demo
{

// The number after the first "key": in json, or false.
bool jsonNumber(const char* json, const char* key, double& value)
{
    if (json == nullptr)
        return false;
    // The quotes around the key make it match whole: "left" does not match inside "peakLeft". The
    // colon must follow the key with no space between.
    const std::string pattern = std::string("\"") + key + "\":";
    const char* at = std::strstr(json, pattern.c_str());
    if (at == nullptr)
        return false;
    char* end = nullptr;
    // A missing key leaves value as it was, but a key followed by something that is not a number
    // sets it to 0 and returns false.
    value = std::strtod(at + pattern.size(), &end);
    return end != at + pattern.size();
}

// Every string value that follows "key": in json, unescaped, in order.
std::vector<std::string> jsonStrings(const char* json, const char* key)
{
    std::vector<std::string> values;
    if (json == nullptr)
        return values;
    const std::string pattern = std::string("\"") + key + "\":\"";
    for (const char* at = std::strstr(json, pattern.c_str()); at != nullptr;
         at = std::strstr(at, pattern.c_str()))
    {
        at += pattern.size();
        std::string value;
        while (*at != '\0' && *at != '"')
        {
            // Skipping the backslash first keeps an escaped quote from ending the string.
            if (*at == '\\' && at[1] != '\0')
            {
                ++at;
                value += *at == 'n' ? '\n' : *at == 't' ? '\t' : *at == 'r' ? '\r' : *at;
            }
            else
            {
                value += *at;
            }
            ++at;
        }
        values.push_back(value);
    }
    return values;
}

// The driver types array is written as {"drivers":["ALSA","JACK",...]}.
std::vector<std::string> driverTypes()
{
    std::vector<std::string> types;
    const char* json = GetAvailableDriverTypesJson();
    const char* at = json ? std::strchr(json, '[') : nullptr;
    while (at != nullptr)
    {
        const char* open = std::strchr(at, '"');
        if (open == nullptr)
            break;
        const char* close = std::strchr(open + 1, '"');
        if (close == nullptr)
            break;
        types.emplace_back(open + 1, close);
        // Continuing past the closing quote keeps it from being taken as the next opening one.
        at = close + 1;
    }
    return types;
}

std::vector<OutputDevice> outputDevices()
{
    const char* devices = GetAvailableDevicesJson();
    const std::vector<std::string> names = jsonStrings(devices, "deviceName");
    const std::vector<std::string> types = jsonStrings(devices, "driverType");
    std::vector<OutputDevice> out;
    // Names and types are paired by position, which holds while each device carries both keys. If
    // there are fewer types than names, the last devices get "?".
    for (std::size_t i = 0; i < names.size(); ++i)
        out.push_back({i < types.size() ? types[i] : "?", names[i]});
    return out;
}

Peaks masterPeaks()
{
    Peaks p;
    const char* meters = GetMixerMetersJson();
    // The master values come first in the text; its held peaks cover every
    // block since the previous reading, so the meters miss no peak.
    if (!jsonNumber(meters, "peakLeft", p.left) || !jsonNumber(meters, "peakRight", p.right))
    {
        // If either held peak is missing, both sides are read again from the plain levels, so left
        // and right come from the same kind of reading.
        jsonNumber(meters, "left", p.left);
        jsonNumber(meters, "right", p.right);
    }
    return p;
}

ScannedPlugin scannedPlugin()
{
    ScannedPlugin plugin;
    const char* catalogue = GetVST3PluginsJson();
    const std::vector<std::string> names = jsonStrings(catalogue, "name");
    if (!names.empty())
        plugin.name = names.front();
    // Needs at least one effect and no instrument, so an empty or null catalogue leaves this
    // false.
    plugin.effectOnly = catalogue && std::strstr(catalogue, "\"isInstrument\":false") &&
                        !std::strstr(catalogue, "\"isInstrument\":true");
    return plugin;
}

} // namespace orvanel_demo

// The master effects' exports: track sends and the reverb and chorus
// settings, read from and written as JSON on the host and handed to the
// renderer by command.

#include "core/JsonText.h"
#include "engine/AudioEngine.h"
#include "render/RenderCommands.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// One settings object's keys: each reads its value into the settings, or
// gives the reason it cannot.
struct NumberKey
{
    const char* name;
    // Both bounds are inclusive: with 0 to 10, the value 10 passes and 10.5 is refused.
    double low;
    double high;
    // When set, 3 and 3.0 pass but 2.5 is refused.
    bool whole;
};

// Leaves out untouched on failure and puts the full key, such as "chorus.speed", in the error.
bool readNumber(const juce::var& value, const char* section, const NumberKey& key, double& out,
                std::string& error)
{
    // juce::var would convert a string or a bool to a double, so the type is tested first; "0.5"
    // in quotes is refused.
    const bool number = value.isInt() || value.isInt64() || value.isDouble();
    const double given = number ? static_cast<double>(value) : 0.0;
    const bool fits = number && std::isfinite(given) && given >= key.low && given <= key.high &&
                      (!key.whole || std::floor(given) == given);
    if (!fits)
    {
        char range[96];
        std::snprintf(range, sizeof range, "%s from %g to %g", key.whole ? "a whole number" : "a number",
                      key.low, key.high);
        error = std::string("\"") + section + "." + key.name + "\" must be " + range + ".";
        return false;
    }
    out = given;
    return true;
}

// Writes each value into settings as it is read, so a failure can leave earlier keys changed. The
// caller must pass a copy it can drop.
bool readSection(const juce::var& section, const char* name, MasterEffectsSettings& settings,
                 std::string& error)
{
    auto* object = section.getDynamicObject();
    if (object == nullptr || section.isArray())
    {
        error = std::string("\"") + name + "\" must be an object.";
        return false;
    }
    // Any other name is treated as chorus, so the caller must let only the two section names
    // through.
    const bool reverb = std::strcmp(name, "reverb") == 0;
    // Each key here needs its own branch in the chains below: their last else takes whatever is
    // left, so a key added only to this table would be stored as level, or as depth for chorus.
    static const NumberKey reverbKeys[] = {{"roomSize", 0.0, 1.0, false},
                                           {"damping", 0.0, 1.0, false},
                                           {"width", 0.0, 1.0, false},
                                           {"level", 0.0, 1.0, false}};
    static const NumberKey chorusKeys[] = {{"voices", 0.0, StereoChorus::maxVoices, true},
                                           {"level", 0.0, 10.0, false},
                                           {"speed", 0.1, 5.0, false},
                                           {"depth", 0.0, StereoChorus::maxDepthMs, false}};
    for (const auto& property : object->getProperties())
    {
        const std::string key = property.name.toString().toStdString();
        const juce::var& value = property.value;
        // Handled ahead of the number tables because it is the one bool; 1 or "true" in quotes is
        // refused.
        if (key == "enabled")
        {
            if (!value.isBool())
            {
                error = std::string("\"") + name + ".enabled\" must be true or false.";
                return false;
            }
            (reverb ? settings.reverb.enabled : settings.chorus.enabled) = static_cast<bool>(value);
            continue;
        }
        const NumberKey* found = nullptr;
        // The two tables must stay the same length: the conditional yields an array to loop over
        // only when both have the same type, size included.
        for (const NumberKey& candidate : reverb ? reverbKeys : chorusKeys)
            if (key == candidate.name)
                found = &candidate;
        if (found == nullptr)
        {
            error = std::string("Unknown key \"") + name + "." + key + "\" in the master effects JSON.";
            return false;
        }
        double number = 0.0;
        if (!readNumber(value, name, *found, number, error))
            return false;
        const float f = static_cast<float>(number);
        if (reverb)
        {
            if (key == "roomSize")
                settings.reverb.roomSize = f;
            else if (key == "damping")
                settings.reverb.damping = f;
            else if (key == "width")
                settings.reverb.width = f;
            else
                settings.reverb.level = f;
        }
        else
        {
            // The whole-number and range checks have already passed, so the cast to int drops
            // nothing.
            if (key == "voices")
                settings.chorus.voices = static_cast<int>(number);
            else if (key == "level")
                settings.chorus.level = f;
            else if (key == "speed")
                settings.chorus.speed = f;
            else
                settings.chorus.depth = f;
        }
    }
    return true;
}

// Where the object or array that text starts with ends (past its closing
// bracket; npos when it does not close), and how deeply it nests. JUCE's
// parser stops at that end without looking at what follows, and recurses
// once a level: a text nested deeper than the settings ever are is refused
// before it is parsed.
struct JsonExtent
{
    // Index just past the closing bracket, which may equal the text's length.
    size_t end = std::string::npos;
    size_t depth = 0;
};

// For {"reverb":{"level":1}} x the depth rises to 2, the last bracket sits at index 21 and end
// becomes 22, so the caller finds the x after it. Bracket kinds are not matched against each
// other; that is left to the parser.
JsonExtent extentOfFirstValue(const std::string& text)
{
    JsonExtent extent;
    size_t depth = 0;
    bool inString = false;
    // For blank text the start is npos, which is not below the size, so the loop never runs.
    for (size_t i = text.find_first_not_of(" \t\r\n"); i < text.size(); ++i)
    {
        const char c = text[i];
        // Brackets inside a string must not count, and a backslash skips the next character so
        // that an escaped quote does not end the string.
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
            extent.depth = std::max(extent.depth, ++depth);
        else if ((c == '}' || c == ']') && depth > 0 && --depth == 0)
        {
            extent.end = i + 1;
            return extent;
        }
    }
    // Reached when the text never closes or holds no bracket at all; end stays npos, and the
    // parser judges the text.
    return extent;
}

// Valid settings nest 2 deep: the root object and a section. The room above that lets slightly
// deeper texts reach the more exact errors further on.
constexpr size_t deepestSettings = 8;

// Keys absent from the JSON keep the values settings came in with, and settings changes only when
// the whole text is accepted.
bool parseMasterEffects(const char* json, MasterEffectsSettings& settings, std::string& error)
{
    if (json == nullptr)
    {
        error = "The master effects JSON is missing (NULL).";
        return false;
    }
    if (!isValidUtf8(json))
    {
        error = "The master effects JSON is not valid UTF-8.";
        return false;
    }
    const std::string text(json);
    const JsonExtent extent = extentOfFirstValue(text);
    if (extent.depth > deepestSettings)
    {
        error = "The master effects JSON nests deeper than its settings do.";
        return false;
    }
    // Trailing blanks are allowed; anything else after the closing bracket is refused here, since
    // the parser would ignore it.
    if (extent.end != std::string::npos && text.find_first_not_of(" \t\r\n", extent.end) != std::string::npos)
    {
        error = "The master effects JSON is not valid JSON: text follows its value.";
        return false;
    }
    juce::var parsed;
    const juce::Result result = juce::JSON::parse(juce::String::fromUTF8(json), parsed);
    if (result.failed())
    {
        error = "The master effects JSON is not valid JSON: " + result.getErrorMessage().toStdString();
        return false;
    }
    // A parse can succeed and still yield no value, so this is checked apart from the result.
    if (parsed.isVoid())
    {
        error = "The master effects JSON is not valid JSON: it holds no value.";
        return false;
    }
    auto* object = parsed.getDynamicObject();
    if (object == nullptr || parsed.isArray())
    {
        error = "The master effects JSON must be an object with \"reverb\" and/or \"chorus\".";
        return false;
    }
    // Sections are read into a copy: a good reverb followed by a bad chorus changes neither.
    MasterEffectsSettings next = settings;
    for (const auto& property : object->getProperties())
    {
        const std::string key = property.name.toString().toStdString();
        if (key != "reverb" && key != "chorus")
        {
            error = "Unknown key \"" + key + "\" in the master effects JSON.";
            return false;
        }
        if (!readSection(property.value, key.c_str(), next, error))
            return false;
    }
    settings = next;
    return true;
}
} // namespace

bool AudioEngine::setTrackSends(int32_t trackId, float reverb, float chorus)
{
    // Written as a negated in-range test so that NaN, which fails every comparison, is refused
    // too.
    if (!(reverb >= 0.0f && reverb <= 1.0f) || !(chorus >= 0.0f && chorus <= 1.0f))
    {
        setLastError("Track sends must be from 0 to 1.");
        return false;
    }
    // A track with both sends at 0 has no entry, so the table and the JSON list only tracks that
    // send something.
    if (reverb == 0.0f && chorus == 0.0f)
        trackSends.erase(trackId);
    else
        trackSends[trackId] = TrackSend{trackId, reverb, chorus};
    // The table is rebuilt whole on each change, because the command replaces the renderer's table
    // instead of editing one entry.
    std::vector<TrackSend> table;
    table.reserve(trackSends.size());
    for (const auto& entry : trackSends)
        table.push_back(entry.second);
    // The renderer swaps the table in; the one it held comes back with the
    // command and is freed here, on the host.
    commands.post(rendercmd::SwapTrackSends{callback.getRenderer().getMasterEffects(), std::move(table)});
    clearLastError();
    return true;
}

bool AudioEngine::setMasterEffectsJson(const char* json)
{
    std::string error;
    // Starting from the current settings makes a partial JSON an update: {"reverb":{"level":0.5}}
    // leaves the rest as it was.
    MasterEffectsSettings next = masterEffects;
    if (!parseMasterEffects(json, next, error))
    {
        setLastError(error);
        return false;
    }
    // The host keeps its own copy, which getMasterEffectsJson reports without asking the renderer.
    masterEffects = next;
    commands.post(rendercmd::SetMasterEffects{callback.getRenderer().getMasterEffects(), next});
    clearLastError();
    return true;
}

const char* AudioEngine::getMasterEffectsJson()
{
    const ReverbSettings& reverb = masterEffects.reverb;
    const ChorusSettings& chorus = masterEffects.chorus;
    std::string text = "{\"reverb\":{\"enabled\":";
    appendJsonBool(text, reverb.enabled);
    text += ",\"roomSize\":";
    appendJsonNumber(text, reverb.roomSize);
    text += ",\"damping\":";
    appendJsonNumber(text, reverb.damping);
    text += ",\"width\":";
    appendJsonNumber(text, reverb.width);
    text += ",\"level\":";
    appendJsonNumber(text, reverb.level);
    text += "},\"chorus\":{\"enabled\":";
    appendJsonBool(text, chorus.enabled);
    text += ",\"voices\":";
    appendJsonInt(text, chorus.voices);
    text += ",\"level\":";
    appendJsonNumber(text, chorus.level);
    text += ",\"speed\":";
    appendJsonNumber(text, chorus.speed);
    text += ",\"depth\":";
    appendJsonNumber(text, chorus.depth);
    // The sends are for reading only: parseMasterEffects accepts just reverb and chorus at the
    // root, and sends are set through setTrackSends.
    text += "},\"sends\":[";
    bool first = true;
    for (const auto& entry : trackSends)
    {
        if (!first)
            text += ',';
        first = false;
        text += "{\"trackId\":";
        appendJsonInt(text, entry.first);
        text += ",\"reverb\":";
        appendJsonNumber(text, entry.second.reverb);
        text += ",\"chorus\":";
        appendJsonNumber(text, entry.second.chorus);
        text += '}';
    }
    text += "]}";
    // Held in a member so the returned pointer stays good until the next call replaces the text.
    masterEffectsResult = std::move(text);
    return masterEffectsResult.c_str();
}

void AudioEngine::resetMasterEffects()
{
    // The host's settings and sends are cleared together with the command, so that later reads,
    // and tables built by setTrackSends, start from the defaults.
    masterEffects = MasterEffectsSettings{};
    trackSends.clear();
    commands.post(rendercmd::ResetMasterEffects{callback.getRenderer().getMasterEffects()});
}

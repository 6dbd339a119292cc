/*
 * Turns the results of a plug-in scan into JSON text. Each bundle carries its probe's findings as
 * XML, which readFindings parses back into descriptions; buildCatalogueJson writes one object per
 * description and gathers a message for each bundle without any and for each failed probe.
 * buildFailuresJson writes the failures alone, with their details. The text is put together by
 * hand, so commas and key order are decided here, while the appendJson helpers write the values.
 */
#include "plugins/scan/PluginCatalogue.h"
#include "core/Utf8.h"

#include "core/JsonText.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
std::string toUtf8(const juce::String& text)
{
    return text.toStdString();
}

// Appends one plug-in object. first belongs to the caller and is shared by all bundles, so a comma
// comes before every object but the very first, even when earlier bundles gave none.
void writeDescriptionJson(std::string& out, const juce::PluginDescription& description,
                          const std::string& file, const std::string& candidate, const std::string* uri,
                          int classIndex, bool& first)
{
    if (!first)
        out += ',';
    first = false;
    out += "{\"name\":";
    appendJsonString(out, toUtf8(description.name));
    out += ",\"descriptiveName\":";
    appendJsonString(out, toUtf8(description.descriptiveName));
    out += ",\"manufacturer\":";
    appendJsonString(out, toUtf8(description.manufacturerName));
    out += ",\"version\":";
    appendJsonString(out, toUtf8(description.version));
    out += ",\"category\":";
    appendJsonString(out, toUtf8(description.category));
    out += ",\"format\":";
    appendJsonString(out, toUtf8(description.pluginFormatName));
    out += ",\"file\":";
    appendJsonString(out, file);
    out += ",\"path\":";
    appendJsonString(out, candidate);
    // A null uri leaves the key out altogether instead of writing an empty value; VST3 entries
    // come without it.
    if (uri != nullptr)
    {
        out += ",\"uri\":";
        appendJsonString(out, *uri);
    }
    out += ",\"uniqueId\":";
    appendJsonInt(out, static_cast<int32_t>(description.uniqueId));
    out += ",\"classIndex\":";
    appendJsonInt(out, classIndex);
    out += ",\"isInstrument\":";
    appendJsonBool(out, description.isInstrument);
    out += ",\"inputChannels\":";
    appendJsonInt(out, description.numInputChannels);
    out += ",\"outputChannels\":";
    appendJsonInt(out, description.numOutputChannels);
    out += ",\"hasSharedContainer\":";
    appendJsonBool(out, description.hasSharedContainer);
    out += ",\"compatibility\":\"metadata-ok\"}";
}
} // namespace

// Text that is not XML, or has another root tag than PROBE, gives an empty list, the same as a
// probe that found nothing. A PLUGIN element that fails to load is passed over and the others are
// kept.
std::vector<juce::PluginDescription> readFindings(const std::string& findings)
{
    std::vector<juce::PluginDescription> descriptions;
    const std::unique_ptr<juce::XmlElement> xml = juce::parseXML(juce::String::fromUTF8(findings.c_str()));
    if (xml == nullptr || !xml->hasTagName("PROBE"))
        return descriptions;
    for (auto* child : xml->getChildWithTagNameIterator("PLUGIN"))
    {
        juce::PluginDescription description;
        if (description.loadFromXml(*child))
            descriptions.push_back(description);
    }
    return descriptions;
}

std::string buildCatalogueJson(PluginScanner::Format format, const PluginScanner::Result& result)
{
    const bool lv2 = format == PluginScanner::Format::lv2;
    std::string text = "{\"plugins\":[";
    // Errors are collected on the side because their array comes after the plugins array, which is
    // still being written during the loop.
    std::vector<std::string> errors;
    bool first = true;
    for (const auto& bundle : result.bundles)
    {
        const auto descriptions = readFindings(bundle.findings);
        if (descriptions.empty())
        {
            errors.push_back((lv2 ? "No LV2 plugins found: " : "No VST3 classes found: ") + bundle.path);
            continue;
        }
        // i becomes classIndex: the position among this bundle's loaded descriptions, starting
        // again at 0 for the next bundle.
        for (size_t i = 0; i < descriptions.size(); ++i)
        {
            const juce::PluginDescription& description = descriptions[i];
            if (lv2)
            {
                // For LV2 the description's identifier is written as the uri, so file and path
                // both name the bundle.
                const std::string uri = toUtf8(description.fileOrIdentifier);
                writeDescriptionJson(text, description, bundle.path, bundle.path, &uri, static_cast<int>(i),
                                     first);
            }
            else
            {
                // The probe saw a bundle JUCE cannot spell through an alias;
                // the catalogue names the bundle itself.
                const std::string file =
                    isValidUtf8(bundle.path) ? toUtf8(description.fileOrIdentifier) : bundle.path;
                writeDescriptionJson(text, description, file, bundle.path, nullptr, static_cast<int>(i),
                                     first);
            }
        }
    }
    // Only "timeout" is reworded: it gives "Probe timed out: " and the path, while a reason such
    // as "crash" would give "Probe crash: " and the path.
    for (const auto& failure : result.failures)
        errors.push_back("Probe " + std::string(failure.reason == "timeout" ? "timed out" : failure.reason) +
                         ": " + failure.path);
    text += "],\"filesScanned\":";
    appendJsonInt(text, static_cast<int64_t>(result.bundlesFound));
    text += ",\"errors\":[";
    for (size_t i = 0; i < errors.size(); ++i)
    {
        if (i > 0)
            text += ',';
        appendJsonString(text, errors[i]);
    }
    text += "]}";
    return text;
}

// Here the reason stays as stored, "timeout" included, so a reader can compare it. No failures
// give {"failures":[]}.
std::string buildFailuresJson(const std::vector<PluginScanner::Failure>& failures)
{
    std::string text = "{\"failures\":[";
    for (size_t i = 0; i < failures.size(); ++i)
    {
        if (i > 0)
            text += ',';
        text += "{\"path\":";
        appendJsonString(text, failures[i].path);
        text += ",\"reason\":";
        appendJsonString(text, failures[i].reason);
        text += ",\"detail\":";
        appendJsonString(text, failures[i].detail);
        text += '}';
    }
    text += "]}";
    return text;
}

// orvanel-plugin-probe FORMAT BUNDLE
//
// Describes the plug-ins of one bundle for the engine's scan, in a process of
// its own so that a plug-in that crashes or hangs while it is loaded takes
// only this process with it. FORMAT is "vst3" or "lv2". The findings go to
// descriptor 3 as one XML document, written only once everything is known:
//   <PROBE><PLUGIN .../>...</PROBE>            the bundle's classes (JUCE's
//                                             PluginDescription XML)
//   <PROBE error="..."/>                       the bundle could not be read
// VST3 classes are described as JUCE's scan describes them (the module is
// loaded and each class's component created); each LV2 plug-in is also
// instantiated once, since LV2 descriptions come from the bundle's data
// alone. Exit status 0 after the findings are written, 2 on misuse.

#include "vst3/PluginPathAlias.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <lilv/lilv.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int findingsDescriptor = 3;

void writeAll(const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t wrote = ::write(findingsDescriptor, text.data() + done, text.size() - done);
        if (wrote < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        done += static_cast<size_t>(wrote);
    }
}

void finish(juce::XmlElement& findings)
{
    writeAll(findings.toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()).toStdString());
    // What the plug-ins registered for process exit is not run: the
    // findings are out, and a module's own exit code has nothing to add.
    ::_exit(0);
}

void fail(const juce::String& message)
{
    juce::XmlElement findings("PROBE");
    findings.setAttribute("error", message);
    finish(findings);
}

// The URIs of the plug-ins that the bundle itself declares, read from its
// data alone with a world of its own.
std::vector<std::string> lv2PluginUris(const std::string& bundle)
{
    std::vector<std::string> uris;
    LilvWorld* world = lilv_world_new();
    std::string folder = bundle;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    LilvNode* bundleUri = lilv_new_file_uri(world, nullptr, folder.c_str());
    lilv_world_load_bundle(world, bundleUri);
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    LILV_FOREACH(plugins, it, plugins)
    {
        const LilvPlugin* plugin = lilv_plugins_get(plugins, it);
        uris.emplace_back(lilv_node_as_uri(lilv_plugin_get_uri(plugin)));
    }
    lilv_node_free(bundleUri);
    lilv_world_free(world);
    return uris;
}

void probeVst3(const std::string& bundle)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    const PluginPathAlias alias(bundle, PluginPathAlias::Kind::vst3);
    format.findAllTypesForFile(descriptions, juce::String::fromUTF8(alias.path().c_str()));
    juce::XmlElement findings("PROBE");
    for (auto* description : descriptions)
        if (description != nullptr)
            findings.addChildElement(description->createXml().release());
    finish(findings);
}

void probeLv2(const std::string& bundle)
{
    const std::vector<std::string> uris = lv2PluginUris(bundle);
    // JUCE's LV2 host knows the standard folders; a bundle elsewhere (or
    // with a name JUCE cannot spell) is shown to it through a folder that
    // holds only this bundle.
    juce::LV2PluginFormat format;
    const PluginPathAlias alias(bundle, PluginPathAlias::Kind::lv2Folder);
    format.searchPathsForPlugins(juce::FileSearchPath(juce::String::fromUTF8(alias.path().c_str())), true,
                                 false);

    juce::XmlElement findings("PROBE");
    for (const std::string& uri : uris)
    {
        juce::OwnedArray<juce::PluginDescription> descriptions;
        format.findAllTypesForFile(descriptions, juce::String::fromUTF8(uri.c_str()));
        if (descriptions.isEmpty())
            continue;
        juce::String error;
        std::unique_ptr<juce::AudioPluginInstance> instance =
            format.createInstanceFromDescription(*descriptions[0], 44100.0, 512, error);
        if (instance == nullptr)
        {
            auto* refused = findings.createNewChildElement("REFUSED");
            refused->setAttribute("uri", juce::String::fromUTF8(uri.c_str()));
            refused->setAttribute("error", error);
            continue;
        }
        instance.reset();
        findings.addChildElement(descriptions[0]->createXml().release());
    }
    finish(findings);
}
} // namespace

int main(int argc, char** argv)
{
    // Ends with the engine that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: orvanel-plugin-probe vst3|lv2 BUNDLE\n");
        return 2;
    }
    const std::string format = argv[1];
    const std::string bundle = argv[2];
    try
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        if (format == "vst3")
            probeVst3(bundle);
        else if (format == "lv2")
            probeLv2(bundle);
        else
            std::fprintf(stderr, "orvanel-plugin-probe: unknown format %s\n", format.c_str());
    }
    catch (const std::exception& e)
    {
        fail(juce::String("The probe failed: ") + e.what());
    }
    catch (...)
    {
        fail("The probe failed.");
    }
    return 2;
}

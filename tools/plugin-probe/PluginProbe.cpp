// orvanel-plugin-probe FORMAT BUNDLE
//
// Describes the plug-ins of one bundle for the engine's scan, in a process of
// its own so that a plug-in that crashes or hangs while it is loaded takes
// only this process with it. FORMAT is "vst3" or "lv2". The findings go to
// descriptor 3 (on Windows the pipe ProbeRunner hands on) as one XML
// document, written only once everything is known:
//   <PROBE><PLUGIN .../>...</PROBE>            the bundle's classes (JUCE's
//                                             PluginDescription XML)
//   <PROBE error="..."/>                       the bundle could not be read
// VST3 classes are described as JUCE's scan describes them (the module is
// loaded and each class's component created); each LV2 plug-in is also
// instantiated once, since LV2 descriptions come from the bundle's data
// alone, and classified from the classes it declares itself (JUCE looks for
// them in LV2's class hierarchy, which only the LV2 specification bundles
// define). Exit status 0 after the findings are written, 2 on misuse.

#include "core/Utf8.h"
#include "plugins/lv2/Lv2Instances.h"
#include "plugins/lv2/Lv2PluginClass.h"
#include "plugins/scan/PluginPathAlias.h"
#include "plugins/scan/ProbeRunner.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <lilv/lilv.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(_WIN32)
#include "platform/WideText.h"
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#endif
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
void writeAll(const std::string& text)
{
    const int findingsDescriptor = probeFindingsDescriptor();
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

void finish(const juce::XmlElement& findings)
{
    writeAll(findings.toString(juce::XmlElement::TextFormat().singleLine().withoutHeader()).toStdString());
    // What the plug-ins registered for process exit is not run: the
    // findings are out, and a module's own exit code has nothing to add.
    ::_exit(0);
}

std::unique_ptr<juce::XmlElement> failure(const juce::String& message)
{
    auto findings = std::make_unique<juce::XmlElement>("PROBE");
    findings->setAttribute("error", message);
    return findings;
}

struct Lv2Declared
{
    std::string uri;
    std::vector<std::string> classes; // its rdf:type values
};

// The plug-ins that the bundle itself declares, read from its data alone
// with a world of its own.
std::vector<Lv2Declared> lv2DeclaredPlugins(const std::string& bundle)
{
    std::vector<Lv2Declared> declared;
    LilvWorld* world = lilv_world_new();
    std::string folder = bundle;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    LilvNode* bundleUri = lilv_new_file_uri(world, nullptr, folder.c_str());
    LilvNode* rdfType = lilv_new_uri(world, "http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    lilv_world_load_bundle(world, bundleUri);
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
    LILV_FOREACH(plugins, it, plugins)
    {
        const LilvPlugin* plugin = lilv_plugins_get(plugins, it);
        Lv2Declared entry{lilv_node_as_uri(lilv_plugin_get_uri(plugin)), {}};
        LilvNodes* types = lilv_plugin_get_value(plugin, rdfType);
        LILV_FOREACH(nodes, t, types)
        {
            const LilvNode* type = lilv_nodes_get(types, t);
            if (lilv_node_is_uri(type))
                entry.classes.emplace_back(lilv_node_as_uri(type));
        }
        lilv_nodes_free(types);
        declared.push_back(std::move(entry));
    }
    lilv_node_free(rdfType);
    lilv_node_free(bundleUri);
    lilv_world_free(world);
    return declared;
}

std::unique_ptr<juce::XmlElement> probeVst3(const std::string& bundle)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> descriptions;
    const PluginPathAlias alias(bundle, PluginPathAlias::Kind::vst3);
    format.findAllTypesForFile(descriptions, juce::String::fromUTF8(alias.path().c_str()));
    auto findings = std::make_unique<juce::XmlElement>("PROBE");
    for (auto* description : descriptions)
        if (description != nullptr)
            findings->addChildElement(description->createXml().release());
    return findings;
}

std::unique_ptr<juce::XmlElement> probeLv2(const std::string& bundle)
{
    const std::vector<Lv2Declared> declared = lv2DeclaredPlugins(bundle);
    // JUCE's LV2 host knows the standard folders; a bundle elsewhere (or
    // with a name JUCE cannot spell) is shown to it through a folder that
    // holds only this bundle.
    juce::LV2PluginFormat format;
    std::error_code ec;
    bool known = isValidUtf8(bundle);
    if (known)
    {
        known = false;
        for (const std::string& folder : Lv2Instances::standardFolders())
            known =
                known || std::filesystem::equivalent(folder, std::filesystem::path(bundle).parent_path(), ec);
    }
    const PluginPathAlias alias(known ? std::string() : bundle, PluginPathAlias::Kind::lv2Folder);
    if (!known)
        format.searchPathsForPlugins(juce::FileSearchPath(juce::String::fromUTF8(alias.path().c_str())), true,
                                     false);

    auto findings = std::make_unique<juce::XmlElement>("PROBE");
    for (const auto& [uri, classes] : declared)
    {
        juce::OwnedArray<juce::PluginDescription> descriptions;
        format.findAllTypesForFile(descriptions, juce::String::fromUTF8(uri.c_str()));
        if (descriptions.isEmpty())
            continue;
        const Lv2PluginClass kind = classifyLv2Plugin(classes);
        if (kind.known)
        {
            descriptions[0]->isInstrument = kind.isInstrument;
            descriptions[0]->category = juce::String::fromUTF8(kind.category.c_str());
        }
        juce::String error;
        std::unique_ptr<juce::AudioPluginInstance> instance =
            format.createInstanceFromDescription(*descriptions[0], 44100.0, 512, error);
        if (instance == nullptr)
        {
            auto* refused = findings->createNewChildElement("REFUSED");
            refused->setAttribute("uri", juce::String::fromUTF8(uri.c_str()));
            refused->setAttribute("error", error);
            continue;
        }
        instance.reset();
        findings->addChildElement(descriptions[0]->createXml().release());
    }
    return findings;
}
} // namespace

int main(int argc, char** argv)
{
#if defined(__linux__)
    // Ends with the engine that started it (on Windows the engine's job
    // object does that).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
#if defined(_WIN32)
    // A plug-in's fault ends the probe with the fault's code (no error box,
    // no debugger), which the engine reads as a crash.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(
        [](EXCEPTION_POINTERS* fault) -> LONG
        {
            TerminateProcess(GetCurrentProcess(), fault->ExceptionRecord->ExceptionCode);
            return EXCEPTION_EXECUTE_HANDLER;
        });
    // The arguments as UTF-8, not in the system's code page.
    std::vector<std::string> utf8Arguments;
    std::vector<char*> utf8Pointers;
    int wideCount = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount))
    {
        for (int i = 0; i < wideCount; ++i)
            utf8Arguments.push_back(platform::narrow(wide[i]));
        LocalFree(wide);
        for (std::string& argument : utf8Arguments)
            utf8Pointers.push_back(argument.data());
        utf8Pointers.push_back(nullptr);
        argc = wideCount;
        argv = utf8Pointers.data();
    }
#endif
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: orvanel-plugin-probe vst3|lv2 BUNDLE\n");
        return 2;
    }
    const std::string format = argv[1];
    const std::string bundle = argv[2];
    if (format != "vst3" && format != "lv2")
    {
        std::fprintf(stderr, "orvanel-plugin-probe: unknown format %s\n", format.c_str());
        return 2;
    }
    std::unique_ptr<juce::XmlElement> findings;
    try
    {
        // Formats, instances and their temporary files are gone before the
        // findings are written; JUCE itself stays up to the end, since
        // shutting it down unloads the modules, which is no part of a probe.
        new juce::ScopedJuceInitialiser_GUI();
        findings = format == "vst3" ? probeVst3(bundle) : probeLv2(bundle);
    }
    catch (const std::exception& e)
    {
        findings = failure(juce::String("The probe failed: ") + e.what());
    }
    catch (...)
    {
        findings = failure("The probe failed.");
    }
    finish(*findings);
}

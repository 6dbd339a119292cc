/*
 * Finds LV2 plug-ins by URI, creates instances of them through JUCE, and tells which bundle folder
 * declares a URI. Bundles that JUCE would not find by itself are linked into a temporary folder by
 * addBundles; describe has JUCE search that folder before its next lookup, and instantiate creates
 * from the description it gives. bundleOf works apart from this, from a map read with lilv and
 * kept until a new bundle is added or a URI is missing from it.
 */
#include "plugins/lv2/Lv2Instances.h"
#include "core/Utf8.h"

#include "platform/WritableFiles.h"
#include "plugins/lv2/Lv2PluginUri.h"

#include <lilv/lilv.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

Lv2Instances::Lv2Instances() = default;

Lv2Instances::~Lv2Instances()
{
    // The folder is made only when a first link is needed; an empty name means there is nothing to
    // remove.
    if (linkFolder.empty())
        return;
    std::error_code ec;
    fs::remove_all(linkFolder, ec); // removes the links, never what they point to
}

std::vector<std::string> Lv2Instances::standardFolders()
{
    std::vector<std::string> folders;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        folders.push_back(std::string(home) + "/.lv2");
    std::error_code ec;
    // One lib64 folder is enough to choose the lib64 pair. The folders returned need not exist, so
    // callers have to cope with missing ones.
    if (fs::exists("/usr/lib64/lv2", ec) || fs::exists("/usr/local/lib64/lv2", ec))
    {
        folders.push_back("/usr/lib64/lv2");
        folders.push_back("/usr/local/lib64/lv2");
    }
    else
    {
        folders.push_back("/usr/lib/lv2");
        folders.push_back("/usr/local/lib/lv2");
    }
    return folders;
}

juce::LV2PluginFormat& Lv2Instances::format()
{
    // Created on first use and kept, so the bundles it has read stay known to later calls.
    if (lv2Format == nullptr)
        lv2Format = std::make_unique<juce::LV2PluginFormat>();
    return *lv2Format;
}

void Lv2Instances::addBundles(const std::vector<std::string>& bundles)
{
    const auto standard = standardFolders();
    for (const std::string& bundle : bundles)
    {
        std::error_code ec;
        const fs::path path(bundle);
        const std::string parent = path.parent_path().string();
        bool inStandardFolder = false;
        // equivalent compares the folders themselves, not their spelling, and gives false for one
        // that does not exist.
        for (const auto& folder : standard)
            inStandardFolder = inStandardFolder || fs::equivalent(folder, parent, ec);
        // This list serves readDeclarations, which needs each added bundle whether it gets a link
        // or not; a new one makes the map out of date.
        if (std::find(addedBundles.begin(), addedBundles.end(), bundle) == addedBundles.end())
        {
            addedBundles.push_back(bundle);
            declarationsRead = false;
        }
        // A bundle in a standard folder is found without help unless its path is not valid UTF-8,
        // which a JUCE string could not carry; the link gives such a bundle a plain name. The
        // insert runs only for bundles that need a link and stops a second one for the same path.
        if ((inStandardFolder && isValidUtf8(bundle)) || !linkedBundles.insert(bundle).second)
            continue;
        if (linkFolder.empty())
        {
            if (!platform::createUniqueFolder(platform::temporaryFolder() + "/orvanel-lv2-", linkFolder))
                return;
        }
        // The running number keeps bundles of the same name apart: /a/synth.lv2 and /b/synth.lv2
        // become b1.lv2 and b2.lv2. The ending stays .lv2 like that of any bundle folder.
        fs::create_directory_symlink(path,
                                     fs::path(linkFolder) / ("b" + std::to_string(++linksMade) + ".lv2"), ec);
        // A link that could not be made does not ask for a search, but one still pending from
        // before is kept.
        linksPending = linksPending || !ec;
    }
}

void Lv2Instances::rememberKind(const juce::PluginDescription& scanned)
{
    // Keyed by the identifier that describe looks up, so what the scan found out replaces what a
    // later lookup reports.
    kinds[scanned.fileOrIdentifier] = {scanned.isInstrument, scanned.category};
}

std::unique_ptr<juce::AudioPluginInstance> Lv2Instances::create(const std::string& uri, double sampleRate,
                                                                int blockSize,
                                                                juce::PluginDescription& description,
                                                                std::string& error)
{
    // The description is filled in even when the creation after it fails.
    if (!describe(uri, description, error))
        return nullptr;
    return instantiate(description, sampleRate, blockSize, error);
}

// On success description is written and error left alone; on failure it is the other way round.
bool Lv2Instances::describe(const std::string& uri, juce::PluginDescription& description, std::string& error)
{
    if (!isAcceptableLv2Uri(uri))
    {
        // lilv would print the text it cannot map to standard error.
        error =
            "No LV2 plugin with the URI " + shortenedForMessage(uri) + " is known (scan its folder first).";
        return false;
    }
    juce::LV2PluginFormat& lv2 = format();
    if (linksPending)
    {
        // Links to bundles removed since they were scanned would only make
        // the LV2 host complain.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(linkFolder, ec))
            if (!fs::exists(entry.path(), ec))
                fs::remove(entry.path(), ec);
        // Reads the bundles not read yet; those read before stay as they are.
        lv2.searchPathsForPlugins(juce::FileSearchPath(juce::String::fromUTF8(linkFolder.c_str())), true,
                                  false);
        // Later lookups skip the search until addBundles makes another link.
        linksPending = false;
    }
    juce::OwnedArray<juce::PluginDescription> found;
    lv2.findAllTypesForFile(found, juce::String::fromUTF8(uri.c_str()));
    if (found.isEmpty())
    {
        error =
            "No LV2 plugin with the URI " + shortenedForMessage(uri) + " is known (scan its folder first).";
        return false;
    }
    description = *found[0];
    const auto kind = kinds.find(description.fileOrIdentifier);
    // A plug-in that was never remembered keeps the kind and category JUCE gave it.
    if (kind != kinds.end())
    {
        description.isInstrument = kind->second.first;
        description.category = kind->second.second;
    }
    return true;
}

std::unique_ptr<juce::AudioPluginInstance>
Lv2Instances::instantiate(const juce::PluginDescription& description, double sampleRate, int blockSize,
                          std::string& error)
{
    juce::String frameworkError;
    // The two calls to the watch must stay on either side of the creation; the second also runs
    // when no instance came out.
    workerWatch.beforeCreation();
    std::unique_ptr<juce::AudioPluginInstance> instance =
        format().createInstanceFromDescription(description, sampleRate, blockSize, frameworkError);
    workerWatch.afterCreation();
    // Set only on failure, with a text of its own when JUCE gives none, so a null instance comes
    // with a message.
    if (instance == nullptr)
        error = frameworkError.isNotEmpty() ? frameworkError.toStdString()
                                            : std::string("JUCE could not create the LV2 plugin instance.");
    return instance;
}

std::string Lv2Instances::bundleOf(const std::string& uri)
{
    // Read again once when the URI is not among what was read before: a
    // bundle may have been installed since.
    for (int pass = 0; pass < 2; ++pass)
    {
        const bool fresh = !declarationsRead;
        readDeclarations();
        const auto found = declaringBundles.find(uri);
        if (found != declaringBundles.end())
            return found->second;
        // A miss straight after reading is final. A miss in a map read earlier marks it unread,
        // and the second pass reads all bundles again, so asking for an unknown URI costs a full
        // read. Nothing found gives an empty result.
        if (fresh)
            break;
        declarationsRead = false;
    }
    return {};
}

void Lv2Instances::readDeclarations()
{
    if (!declarationsRead)
    {
        declaringBundles.clear();
        std::vector<std::string> bundles;
        for (const std::string& folder : standardFolders())
        {
            std::error_code ec;
            // A folder that is missing or cannot be opened gives an empty walk rather than an
            // exception.
            for (const auto& entry : fs::directory_iterator(folder, ec))
            {
                std::error_code typeError;
                if (entry.path().extension() == ".lv2" && entry.is_directory(typeError))
                    bundles.push_back(entry.path().string());
            }
        }
        bundles.insert(bundles.end(), addedBundles.begin(), addedBundles.end());
        // A world of its own, reading each bundle's manifest: which bundle
        // declares which plug-in is all it is asked.
        LilvWorld* world = lilv_world_new();
        for (const std::string& bundle : bundles)
        {
            // File URIs escape what is not UTF-8, and parsing them gives the
            // bytes back.
            LilvNode* bundleUri = lilv_new_file_uri(world, nullptr, (bundle + "/").c_str());
            if (bundleUri == nullptr)
                continue;
            lilv_world_load_bundle(world, bundleUri);
            lilv_node_free(bundleUri);
        }
        const LilvPlugins* plugins = lilv_world_get_all_plugins(world);
        LILV_FOREACH(plugins, it, plugins)
        {
            const LilvPlugin* plugin = lilv_plugins_get(plugins, it);
            char* path = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin)), nullptr);
            if (path == nullptr)
                continue;
            // The text belongs to lilv's allocator: it is copied first, then released with
            // lilv_free.
            std::string folder = path;
            lilv_free(path);
            // Takes the slash off again: /usr/lib/lv2/x.lv2/ becomes /usr/lib/lv2/x.lv2, the form
            // the folder walk gives. A lone / is kept.
            while (folder.size() > 1 && folder.back() == '/')
                folder.pop_back();
            declaringBundles.emplace(lilv_node_as_uri(lilv_plugin_get_uri(plugin)), folder);
        }
        // The plug-in list and its nodes belong to the world, so it goes only after the loop has
        // put what it needs into the map.
        lilv_world_free(world);
        declarationsRead = true;
    }
}

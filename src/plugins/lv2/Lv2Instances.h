#pragma once
// Creating LV2 plug-ins in the host process by URI. JUCE's LV2 host knows the
// standard LV2 folders from the start; bundles a scan found elsewhere are
// shown to it through a private folder of links (so only bundles that passed
// their probe are read, and names JUCE cannot spell still load).
//
// Threads: host thread (the message thread).

#include "plugins/lv2/Lv2WorkerWatch.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Lv2Instances
{
public:
    Lv2Instances();
    ~Lv2Instances();
    Lv2Instances(const Lv2Instances&) = delete;
    Lv2Instances& operator=(const Lv2Instances&) = delete;

    // Bundles that passed a scan, to be read before the next creation.
    void addBundles(const std::vector<std::string>& bundles);

    // What a scan's probe found a plug-in to be (its instrument flag and
    // category, from the classes it declares), given to the descriptions of
    // the instances created later.
    void rememberKind(const juce::PluginDescription& scanned);

    // The plug-in with this URI, prepared for nothing yet; null with a
    // message in error when there is none or it cannot be created.
    std::unique_ptr<juce::AudioPluginInstance> create(const std::string& uri, double sampleRate,
                                                      int blockSize, juce::PluginDescription& description,
                                                      std::string& error);
    // create in two steps: the description (LV2 data only, no plug-in
    // code), then the instance (the plug-in's code), which may run on
    // another thread than describe.
    bool describe(const std::string& uri, juce::PluginDescription& description, std::string& error);
    std::unique_ptr<juce::AudioPluginInstance> instantiate(const juce::PluginDescription& description,
                                                           double sampleRate, int blockSize,
                                                           std::string& error);

    // The bundle folder (no '/' at the end) that declares the plug-in with
    // this URI, among the standard folders' bundles and those added; empty
    // when none does. Reads LV2 data only.
    std::string bundleOf(const std::string& uri);

    // The thread JUCE runs the instances' worker jobs on.
    Lv2WorkerWatch& worker() { return workerWatch; }

    // The standard LV2 folders, as JUCE's LV2 host reads them.
    static std::vector<std::string> standardFolders();

private:
    juce::LV2PluginFormat& format();
    void readDeclarations();

    std::unique_ptr<juce::LV2PluginFormat> lv2Format;
    std::string linkFolder; // the private folder of links; made with the first bundle
    std::set<std::string> linkedBundles;
    std::map<juce::String, std::pair<bool, juce::String>> kinds; // by URI: isInstrument, category
    Lv2WorkerWatch workerWatch;
    int linksMade = 0;
    bool linksPending = false;
    // URI -> bundle, from the standard folders and the bundles added, read
    // again when bundles were added since.
    std::map<std::string, std::string> declaringBundles;
    std::vector<std::string> addedBundles;
    bool declarationsRead = false;
};

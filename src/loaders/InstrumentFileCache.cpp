/*
 * Shares loaded instruments through two levels of weak pointers: a table of files, and in each
 * file a table of its presets. openFile finds or makes the file entry, and loadInstrumentPreset
 * finds or builds a description inside it. Only the descriptions handed out keep anything alive,
 * since each one owns its file entry. cacheMutex guards both tables but is not held while files
 * are read, so a slow load does not block other lookups.
 */
#include "loaders/InstrumentFileCache.h"

#include "loaders/FileBytes.h"
#include "loaders/FileIdentity.h"
#include "loaders/PatInstrumentReader.h"
#include "loaders/SfzInstrumentReader.h"
#include "loaders/WavInstrumentReader.h"

#include "loaders/SampleStreamer.h"
#include "loaders/SoundFontBank.h"
#include "loaders/WavReader.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <unistd.h>

namespace
{
struct CachedFile
{
    bool soundFont = false;
    SoundFontBank bank;
    // Keyed by bank and program. Weak, because a description already owns this entry and a strong
    // pointer back would form a cycle that is never freed.
    std::map<std::pair<int, int>, std::weak_ptr<const InstrumentDescription>> presets;
};

// A description keeps the file entry it came from alive.
struct DescriptionHolder
{
    std::shared_ptr<CachedFile> file;
    InstrumentDescription description;
};

// The file's identity and the preload the samples were read with (a file
// loaded again at another preload is read again).
using FileKey = std::pair<FileIdentity, int64_t>;

std::mutex cacheMutex;
std::map<FileKey, std::weak_ptr<CachedFile>> cache;

// Gives the extension without its dot. A dot in a folder name does not count: "kit.v2/snare" gives
// an empty string.
std::string lowerExtension(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Only the last extension goes, so "a/Piano.v2.wav" gives "Piano.v2". A name whose only dot comes
// first, such as ".wav", is kept whole.
std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

bool isSoundFont(const std::string& ext)
{
    return ext == "sf2" || ext == "sf3";
}

// The file's entry: from the cache when the same file (see FileIdentity.h) is
// already held, else read now and remembered.
std::shared_ptr<CachedFile> openFile(const char* path, std::string& error)
{
    if (path == nullptr || path[0] == '\0')
    {
        error = "Instrument path is empty.";
        return nullptr;
    }
    FileKey key{{}, samplePreloadFrames()};
    if (!identifyFile(path, key.first))
    {
        // Opened once more for the reason, noted as the load detail.
        uint64_t size = 0;
        const int descriptor = openRegularFile(path, size);
        if (descriptor >= 0)
            ::close(descriptor);
        error = "Instrument file could not be opened.";
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        // Expired entries are dropped here, on the next lookup, and not when their last
        // description goes.
        for (auto it = cache.begin(); it != cache.end();)
            it = it->second.expired() ? cache.erase(it) : std::next(it);
        auto found = cache.find(key);
        // lock() both tests the entry and takes ownership, so it cannot expire between the check
        // and the return.
        if (found != cache.end())
            if (auto file = found->second.lock())
                return file;
    }
    auto file = std::make_shared<CachedFile>();
    // Only SoundFonts are parsed at this point, as one bank serves many presets. Other formats get
    // an empty entry, and their extension is first checked in loadInstrumentPreset.
    if (isSoundFont(lowerExtension(path)))
    {
        std::unique_ptr<SoundFontSource> source = openSoundFontFile(path, error);
        if (!source || !readSoundFontBank(*source, file->bank, error))
            return nullptr;
        file->soundFont = true;
    }
    std::lock_guard<std::mutex> lock(cacheMutex);
    cache[key] = file;
    return file;
}
} // namespace

bool listInstrumentPresets(const char* path, std::vector<InstrumentPresetInfo>& presets, std::string& error)
{
    std::shared_ptr<CachedFile> file = openFile(path, error);
    if (!file)
        return false;
    if (file->soundFont)
    {
        presets = listSoundFontPresets(file->bank);
        return true;
    }
    // A single-instrument file has to be loaded in full here, because its unsupported opcodes and
    // missing samples are known only after reading. The description is released on return unless
    // someone else holds it.
    InstrumentDescriptionPtr description;
    if (!loadInstrumentPreset(path, 0, 0, description, error))
        return false;
    presets.clear();
    presets.push_back({0, 0, baseName(path), description->unsupportedOpcodes, description->missingSamples});
    return true;
}

bool loadInstrumentPreset(const char* path, int bank, int program, InstrumentDescriptionPtr& out,
                          std::string& error)
{
    std::shared_ptr<CachedFile> file = openFile(path, error);
    if (!file)
        return false;
    // Other formats hold one instrument, so every request is mapped to 0:0 and shares one
    // description.
    if (!file->soundFont)
        bank = program = 0;
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto found = file->presets.find({bank, program});
        if (found != file->presets.end())
            if (auto description = found->second.lock())
            {
                out = std::move(description);
                return true;
            }
    }
    auto holder = std::make_shared<DescriptionHolder>();
    holder->file = file;
    if (file->soundFont)
    {
        // The entry keeps the parsed bank but not the open source, so the file is opened again for
        // each preset that has to be built.
        std::unique_ptr<SoundFontSource> source = openSoundFontFile(path, error);
        if (!source || !buildSoundFontPreset(file->bank, *source, bank, program, holder->description, error))
            return false;
    }
    else
    {
        const std::string ext = lowerExtension(path);
        bool read = false;
        if (ext == "wav" || ext == "wave")
            read = readWavInstrument(path, holder->description, error);
        else if (ext == "sfz")
            read = readSfzInstrument(path, holder->description, error);
        else if (ext == "pat")
            read = readPatInstrument(path, holder->description, error);
        else
            error = "Unsupported instrument format. Use WAV, SF2, SF3, SFZ or PAT.";
        if (!read)
            return false;
    }
    // This pointer shares ownership of the whole holder but points at the description inside it.
    // Callers see a plain description, yet while they keep it the file entry stays alive and later
    // loads can find it.
    InstrumentDescriptionPtr description(holder, &holder->description);
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        file->presets[{bank, program}] = description;
    }
    out = std::move(description);
    return true;
}

size_t liveInstrumentFileCount()
{
    // Expired entries may still sit in the table until the next lookup, so they are skipped in the
    // count.
    std::lock_guard<std::mutex> lock(cacheMutex);
    size_t count = 0;
    for (const auto& entry : cache)
        count += entry.second.expired() ? 0 : 1;
    return count;
}

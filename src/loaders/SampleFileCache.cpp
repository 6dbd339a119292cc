/*
 * Shares one decoded buffer between loads of the same file made with the same settings. A load
 * first looks for a living entry under its key, and runs the caller's read function only when
 * there is none. The table holds weak references, so it keeps no buffer alive itself.
 */
#include "loaders/SampleFileCache.h"

#include "loaders/FileIdentity.h"
#include "loaders/SampleStreamer.h"

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace
{
struct SampleFileKey
{
    FileIdentity file;
    SampleFileUse use;
    int32_t rootKey;
    int64_t preloadFrames;

    bool operator<(const SampleFileKey& other) const noexcept
    {
        return std::tie(file, use, rootKey, preloadFrames) <
               std::tie(other.file, other.use, other.rootKey, other.preloadFrames);
    }
};

struct CachedSample
{
    std::weak_ptr<OrvanelSampleBuffer> sample;
    int32_t rootKey = 60;
    int32_t pitchCorrectionCents = 0;
};

std::mutex cacheMutex;
std::map<SampleFileKey, CachedSample> cache;

// The caller must hold cacheMutex. erase returns the following iterator, so the walk survives
// removals.
void dropExpired()
{
    for (auto it = cache.begin(); it != cache.end();)
        it = it->second.sample.expired() ? cache.erase(it) : std::next(it);
}
} // namespace

bool loadSharedSampleFile(const char* path, SampleFileUse use, int32_t rootKey, LoadedInstrument& loaded,
                          std::string& error, const SampleFileRead& read)
{
    SampleFileKey key{{}, use, rootKey, samplePreloadFrames()};
    if (!identifyFile(path, key.file))
        return read(loaded, error);
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        dropExpired();
        const auto found = cache.find(key);
        // lock() takes a strong reference in one step, so the buffer cannot vanish between the
        // test and its use.
        if (found != cache.end())
            if (SampleBufferPtr sample = found->second.sample.lock())
            {
                // Clears whatever the caller's object held before the cached fields are set.
                loaded = LoadedInstrument();
                loaded.sample = std::move(sample);
                loaded.rootKey = found->second.rootKey;
                loaded.pitchCorrectionCents = found->second.pitchCorrectionCents;
                return true;
            }
    }
    // The mutex is not held while reading, so a slow file does not block other lookups; if two
    // loads of one key overlap, the later store replaces the earlier.
    if (!read(loaded, error))
        return false;
    if (loaded.sample && loaded.sample->isValid())
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        cache[key] = {loaded.sample, loaded.rootKey, loaded.pitchCorrectionCents};
    }
    return true;
}

size_t liveSampleFileCount()
{
    std::lock_guard<std::mutex> lock(cacheMutex);
    size_t count = 0;
    for (const auto& entry : cache)
        count += entry.second.sample.expired() ? 0 : 1;
    return count;
}

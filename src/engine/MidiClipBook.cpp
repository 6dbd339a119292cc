/*
 * Keeps clips by number and hands their content on in batches. An edit collects events in the
 * entry and marks the clip dirty; publishDueLocked then either publishes at once or leaves the
 * work to the book's thread, which calls the same function after each timed wait.
 * publishDirtyLocked merges the collected events into a new content and passes it to the callback.
 * Methods ending in Locked expect the caller to hold the lock, and every number in the dirty set
 * also has an entry in the clip map.
 */
#include "engine/MidiClipBook.h"

#include "core/JsonText.h"
#include "platform/ForkHandler.h"

#include <algorithm>
#include <new>
#include <unistd.h>

namespace
{
// A renderer that has not taken a publication for this long is not waited for.
constexpr std::chrono::milliseconds stalledRenderer{50};

// A child made by fork has only the thread that forked: the book's thread is
// not there, and a lock that thread held is nobody's.
std::atomic<MidiClipBook*> forkedBook{nullptr};
void freeBookInChild() noexcept
{
    if (MidiClipBook* book = forkedBook.load(std::memory_order_acquire))
        book->forgetThreadAfterFork();
}
} // namespace

MidiClipBook::MidiClipBook(Publish publish) : publish(std::move(publish))
{
    // The static makes registration happen once per process, however many books are constructed;
    // the handler finds its book through forkedBook.
    static const bool handler = platform::runInForkedChild(freeBookInChild);
    (void)handler;
    forkedBook.store(this, std::memory_order_release);
}

void MidiClipBook::forgetThreadAfterFork() noexcept
{
    // New objects are built over the old ones without destroying them, since the mutex may still
    // be held by a thread that does not exist here. The thread object is released, not deleted:
    // destroying a joinable std::thread terminates the process.
    new (&lock) std::mutex();
    new (&wake) std::condition_variable();
    (void)thread.release();
    threadProcess = 0;
}

MidiClipBook::~MidiClipBook()
{
    MidiClipBook* self = this;
    // Clears the pointer only if it still names this book, so a book constructed later stays
    // registered.
    forkedBook.compare_exchange_strong(self, nullptr);
    std::unique_lock<std::mutex> held(lock);
    // Set under the lock so that the thread cannot miss it between testing stopping and starting
    // to wait. The lock must be free again before the join, because run needs it to return.
    stopping = true;
    held.unlock();
    wake.notify_all();
    if (thread != nullptr)
    {
        if (threadProcess == static_cast<int>(getpid()) && thread->joinable())
            thread->join();
        else
            (void)thread.release(); // a forked child's copy names no thread of its own
    }
}

MidiClipBook::Entry& MidiClipBook::resetLocked(int32_t clipId, int32_t trackId, int64_t startSample,
                                               MidiClipContentPtr content)
{
    Entry& entry = clips[clipId];
    entry.trackId = trackId;
    entry.startSample = startSample > 0 ? startSample : 0;
    entry.lengthSamples = 0;
    entry.content = std::move(content);
    entry.added.clear();
    entry.addedEnd = 0;
    // Drops the mark left by edits to a replaced clip; their events were cleared above, so nothing
    // remains to publish.
    dirty.erase(clipId);
    return entry;
}

MidiClipBook::Entry MidiClipBook::create(int32_t clipId, int32_t trackId, int64_t startSample,
                                         int64_t lengthSamples)
{
    auto empty = std::make_shared<const MidiClipContent>();
    const std::lock_guard<std::mutex> held(lock);
    Entry& entry = resetLocked(clipId, trackId, startSample, std::move(empty));
    entry.lengthSamples = lengthSamples > 0 ? lengthSamples : 0;
    return entry;
}

MidiClipBook::Entry MidiClipBook::createWith(int32_t clipId, int32_t trackId, int64_t startSample,
                                             MidiClipContentPtr content)
{
    const std::lock_guard<std::mutex> held(lock);
    return resetLocked(clipId, trackId, startSample, std::move(content));
}

bool MidiClipBook::contains(int32_t clipId)
{
    const std::lock_guard<std::mutex> held(lock);
    return clips.count(clipId) != 0;
}

bool MidiClipBook::addEvents(int32_t clipId, const MidiClipEvent* events, size_t count)
{
    const std::lock_guard<std::mutex> held(lock);
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    Entry& entry = it->second;
    entry.added.insert(entry.added.end(), events, events + count);
    // Events may come in any order, so the largest offset counts: offsets 959 and 480 give 960.
    for (size_t i = 0; i < count; ++i)
        entry.addedEnd = std::max(entry.addedEnd, events[i].offset + 1);
    dirty.insert(clipId);
    publishDueLocked();
    return true;
}

bool MidiClipBook::move(int32_t clipId, int32_t trackId, int64_t startSample, Entry& moved)
{
    const std::lock_guard<std::mutex> held(lock);
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    it->second.trackId = trackId;
    it->second.startSample = startSample > 0 ? startSample : 0;
    moved.trackId = it->second.trackId;
    moved.startSample = it->second.startSample;
    return true;
}

bool MidiClipBook::remove(int32_t clipId)
{
    const std::lock_guard<std::mutex> held(lock);
    // The mark has to go with the clip: publishDirtyLocked looks entries up with clips[clipId],
    // which would create an empty one for a removed number.
    dirty.erase(clipId);
    return clips.erase(clipId) != 0;
}

void MidiClipBook::clear()
{
    const std::lock_guard<std::mutex> held(lock);
    dirty.clear();
    clips.clear();
}

void MidiClipBook::publishNow()
{
    const std::lock_guard<std::mutex> held(lock);
    publishDirtyLocked();
}

void MidiClipBook::publishDirtyLocked()
{
    if (dirty.empty())
        return;
    const auto began = std::chrono::steady_clock::now();
    for (const int32_t clipId : dirty)
    {
        Entry& entry = clips[clipId];
        // The added events are cleared only after the new content exists. If building it throws,
        // they stay in the entry and the clip stays dirty, as the set is emptied only after the
        // whole loop.
        entry.content = withEvents(entry.content.get(), entry.added.data(), entry.added.size());
        entry.added.clear();
        entry.addedEnd = 0;
        ++posted;
        publish(clipId, entry.content, taken);
    }
    dirty.clear();
    lastPublished = std::chrono::steady_clock::now();
    // A round that took 0.3 ms is followed by the minimum pause of 2 ms, one that took 1 ms by 4
    // ms.
    const auto pause =
        std::max<std::chrono::steady_clock::duration>(minimumPause, 4 * (lastPublished - began));
    nextAllowed = lastPublished + pause;
}

void MidiClipBook::publishDueLocked()
{
    if (dirty.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    // posted counts clips, not rounds: after publishing three dirty clips, taken must rise by
    // three before the next round, unless 50 ms pass first.
    const bool takenAll = taken.load(std::memory_order_acquire) == posted;
    if (now >= nextAllowed && (takenAll || now - lastPublished >= stalledRenderer))
    {
        publishDirtyLocked();
        return;
    }
    try
    {
        ensureThreadLocked();
    }
    catch (...)
    {
        publishDirtyLocked(); // no thread to leave it to
        return;
    }
    wake.notify_one();
}

void MidiClipBook::ensureThreadLocked()
{
    const int process = static_cast<int>(getpid());
    if (thread != nullptr && threadProcess == process)
        return;
    if (thread != nullptr)
        (void)thread.release(); // made before a fork: not this process's thread
    threadProcess = process;
    // The new thread blocks on the lock in run until the caller's method releases it.
    thread = std::make_unique<std::thread>([this] { run(); });
}

void MidiClipBook::run()
{
    std::unique_lock<std::mutex> held(lock);
    while (!stopping)
    {
        if (dirty.empty())
        {
            // The wait releases the lock, so edits can come in; the loop tests both conditions
            // again after any wakeup.
            wake.wait(held);
            continue;
        }
        // Until the pause is over, then in short steps until the audio
        // thread has taken the last publication.
        const auto now = std::chrono::steady_clock::now();
        wake.wait_until(held, now < nextAllowed ? nextAllowed : now + std::chrono::microseconds(500));
        if (stopping)
            break;
        try
        {
            publishDueLocked();
        }
        catch (...)
        {
            // Out of memory: the edits stay dirty for the next call.
        }
    }
}

bool MidiClipBook::trackOf(int32_t clipId, int32_t& trackId)
{
    const std::lock_guard<std::mutex> held(lock);
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    trackId = it->second.trackId;
    return true;
}

void MidiClipBook::visitTrack(
    int32_t trackId,
    const std::function<void(const MidiClipContent&, const std::vector<MidiClipEvent>&)>& visit)
{
    // Held during every visit, so the callback must not call the book's own methods: the mutex is
    // not recursive.
    const std::lock_guard<std::mutex> held(lock);
    for (const auto& [clipId, entry] : clips)
        if (entry.trackId == trackId && entry.content)
            visit(*entry.content, entry.added);
}

std::string MidiClipBook::json()
{
    const std::lock_guard<std::mutex> held(lock);
    std::string text = "{\"clips\":[";
    bool first = true;
    for (const auto& [clipId, entry] : clips)
    {
        text += first ? "{\"id\":" : ",{\"id\":";
        first = false;
        appendJsonInt(text, clipId);
        text += ",\"trackId\":";
        appendJsonInt(text, entry.trackId);
        text += ",\"startSample\":";
        appendJsonInt(text, entry.startSample);
        text += ",\"lengthSamples\":";
        // A clip without a fixed length ends at its last event, published or not: a content ending
        // at 48000 with addedEnd 96000 gives 96000.
        appendJsonInt(text, entry.lengthSamples > 0 ? entry.lengthSamples
                                                    : std::max(entry.content->end(), entry.addedEnd));
        text += ",\"events\":";
        appendJsonInt(text, static_cast<int64_t>(entry.content->events.size() + entry.added.size()));
        text += "}";
    }
    text += "]}";
    return text;
}

/*
 * Brings events from the engine's threads to the host by two ways in: a locked queue of finished
 * JSON and a lock-free ring of plain records that are turned into JSON later. The loop in run
 * merges both into a batch, copies it to the bounded poll queue and only then calls the host's
 * callback, so a slow callback does not hide that batch from pollJson. The thread starts on the
 * first post, setCallback or pollJson; postRealtime does not start it, so ring events wait until
 * it runs. The locks guard separate state and are not nested here. A forked child has no such
 * thread, which threadProcess reveals.
 */
#include "engine/EngineEvents.h"
#include "core/LibraryPin.h"

#include "core/ForkedChild.h"
#include "core/JsonText.h"
#include "loaders/SampleStreamer.h"
#include "platform/ThreadName.h"

#include <chrono>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace
{
// The process whose thread runs: a child made by fork has none.
std::atomic<pid_t> threadProcess{0};

// There is no default case, so a compiler that checks switches can point out a kind left out here.
// The return after the switch answers for a value outside the enum.
const char* realtimeTypeName(EngineEvents::RealtimeKind kind) noexcept
{
    switch (kind)
    {
    case EngineEvents::RealtimeKind::xrun:
        return "xrun";
    case EngineEvents::RealtimeKind::deviceLost:
        return "deviceLost";
    case EngineEvents::RealtimeKind::streamUnderrun:
        return "streamUnderrun";
    case EngineEvents::RealtimeKind::pluginLatencyChanged:
        return "pluginLatencyChanged";
    case EngineEvents::RealtimeKind::pluginLate:
        return "pluginLate";
    case EngineEvents::RealtimeKind::pluginCrashed:
        return "pluginCrashed";
    }
    return "xrun";
}
// The keys of a plug-in's event: its track (none for a master insert), its
// slot, and what the kind tells.
void appendPluginKeys(std::string& text, const EngineEvents::RealtimeEvent& event)
{
    if (event.hasTrack)
    {
        text += ",\"trackId\":";
        appendJsonInt(text, event.trackId);
    }
    text += ",\"slotId\":";
    appendJsonInt(text, event.slotId);
    // A latency change from 0 to 256 on track 3, slot 7 gives trackId 3, slotId 7,
    // previousLatencySamples 0 and latencySamples 256. The other two kinds carry a fixed reason
    // instead.
    if (event.kind == EngineEvents::RealtimeKind::pluginLatencyChanged)
    {
        text += ",\"previousLatencySamples\":";
        appendJsonInt(text, event.previous);
        text += ",\"latencySamples\":";
        appendJsonInt(text, event.value);
    }
    else if (event.kind == EngineEvents::RealtimeKind::pluginLate)
        text += ",\"reason\":\"The plug-in did not return within the block's time: its track is silent.\"";
    else
        text += ",\"reason\":\"The plug-in failed in its processing.\"";
}
} // namespace

// A slot is free for position p when its sequence equals p, so slot i starts at i. Relaxed stores
// are enough while no other thread can see the object.
EngineEvents::EngineEvents()
{
    for (size_t i = 0; i < realtimeCapacity; ++i)
        ring[i].sequence.store(i, std::memory_order_relaxed);
}

EngineEvents& EngineEvents::instance()
{
    static EngineEvents events;
    return events;
}

EngineEvents::~EngineEvents()
{
    // Here there is no thread of this process to join. The thread object is overwritten, not
    // destroyed, because destroying a joinable std::thread ends the process.
    if (!started || threadProcess.load() != getpid() || ForkedChild::isForkedChild())
    {
        // The thread is the parent's: its object is let go of unjoined.
        new (&thread) std::thread();
        // So are the waits on the conditions, which glibc's destruction of
        // them would wait for: fresh ones are destroyed instead.
        if (started)
        {
            new (&wake) std::condition_variable();
            new (&callbackIdle) std::condition_variable();
        }
        return;
    }
    {
        // Set under the lock that run holds when it tests the flag. Should the notification come
        // between two waits, the next tick finds the flag.
        std::lock_guard<std::mutex> guard(threadLock);
        stopRequested = true;
    }
    wake.notify_all();
    // A callback that never returns keeps its thread; the process may still
    // end.
    std::unique_lock<std::mutex> lock(callbackLock);
    const bool idle = callbackIdle.wait_for(lock, std::chrono::milliseconds(callbackWaitMilliseconds),
                                            [this] { return !delivering; });
    // Must be released before the join: the thread takes this lock for each event left in its
    // batch, and the join would wait for it forever.
    lock.unlock();
    if (thread.joinable())
    {
        // If the callback itself ends the process, this destructor runs on the notification
        // thread, which cannot join itself.
        if (idle && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else
        {
            // A detached thread goes on running this library's code, so the library is kept loaded
            // first.
            keepLibraryLoaded();
            thread.detach();
        }
    }
}

void EngineEvents::ensureRunning()
{
    // Held to the end, so two first callers at once start one thread between them. If creating the
    // thread throws, started is still false and the next call tries again.
    std::lock_guard<std::mutex> guard(threadLock);
    if (started && threadProcess.load() == getpid())
        return;
    if (started)
    {
        // In a child made by fork: the parent's thread is not here.
        new (&thread) std::thread();
        started = false;
    }
    stopRequested = false;
    thread = std::thread([this] { run(); });
    threadProcess.store(getpid());
    started = true;
}

void EngineEvents::post(std::string eventJson)
{
    {
        std::lock_guard<std::mutex> guard(postedLock);
        // When full, the oldest event gives way: with 4096 waiting, one more pushes out the first
        // and counts one drop.
        if (posted.size() >= postedCapacity)
        {
            posted.pop_front();
            ++postedDropped;
        }
        posted.push_back(std::move(eventJson));
    }
    ensureRunning();
    // Wakes the thread now, without waiting out the tick.
    wake.notify_all();
}

// For kinds that need only a number: slot, track and previous value stay at their defaults.
bool EngineEvents::postRealtime(RealtimeKind kind, int64_t value) noexcept
{
    RealtimeEvent event;
    event.kind = kind;
    event.value = value;
    return postRealtime(event);
}

bool EngineEvents::postRealtime(const RealtimeEvent& event) noexcept
{
    // Bounded multi-producer ring (sequence numbers per slot): a producer
    // claims the head when the slot it names has been emptied.
    uint64_t position = ringHead.load(std::memory_order_relaxed);
    for (;;)
    {
        RealtimeSlot& slot = ring[position % realtimeCapacity];
        const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
        // Zero: the slot is free for this position. Negative: it still holds the event of a lap
        // ago, so the ring is full. Positive: another producer has taken the position. For
        // example, position 1024 maps to slot 0; with event 0 unread its sequence is 1, giving
        // -1023, and once drained it is 1024, giving 0.
        const int64_t difference = static_cast<int64_t>(sequence) - static_cast<int64_t>(position);
        if (difference == 0)
        {
            // On failure the exchange loads the current head into position, so the loop simply
            // tries again from there.
            if (ringHead.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
            {
                slot.event = event;
                // Published only after the event is written; the release pairs with the acquire in
                // drainRealtime, which then sees the whole event.
                slot.sequence.store(position + 1, std::memory_order_release);
                return true;
            }
        }
        else if (difference < 0)
        {
            realtimeDropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        else
        {
            position = ringHead.load(std::memory_order_relaxed);
        }
    }
}

void EngineEvents::drainRealtime(std::deque<std::string>& into)
{
    for (;;)
    {
        RealtimeSlot& slot = ring[ringTail % realtimeCapacity];
        // Anything but tail + 1 means nothing is published here yet. A slot that is claimed but
        // still being written also stops the drain, which keeps the events in order.
        if (slot.sequence.load(std::memory_order_acquire) != ringTail + 1)
            return;
        // Copied out first, since the store below hands the slot back and a producer may overwrite
        // it at once.
        const RealtimeEvent event = slot.event;
        const RealtimeKind kind = event.kind;
        slot.sequence.store(ringTail + realtimeCapacity, std::memory_order_release);
        ++ringTail;
        std::string text = "{\"type\":\"";
        text += realtimeTypeName(kind);
        text += '"';
        if (kind == RealtimeKind::deviceLost)
            text += ",\"reason\":\"The audio device has stopped: live notes are not played.\"";
        else if (kind == RealtimeKind::pluginLatencyChanged || kind == RealtimeKind::pluginLate ||
                 kind == RealtimeKind::pluginCrashed)
            appendPluginKeys(text, event);
        else
        {
            text += ",\"count\":";
            appendJsonInt(text, event.value);
        }
        text += '}';
        into.push_back(std::move(text));
    }
}

// Reports the total so far, not the increase: going from 3 to 5 underruns gives one event with
// count 5.
void EngineEvents::watchCounters(std::deque<std::string>& into)
{
    const uint64_t underruns = sampleStreamer().underrunCount();
    if (underruns > lastUnderruns)
    {
        std::string text = "{\"type\":\"streamUnderrun\",\"count\":";
        appendJsonInt(text, static_cast<int64_t>(underruns));
        text += '}';
        into.push_back(std::move(text));
    }
    lastUnderruns = underruns;
}

void EngineEvents::deliver(const std::string& eventJson)
{
    std::unique_lock<std::mutex> lock(callbackLock);
    // Callback and data are copied as a pair, and delivering is set under the same lock. So
    // setCallback either sees the delivery and waits for it, or has its new pair used.
    const Callback current = callback;
    void* const data = callbackData;
    if (current == nullptr)
        return;
    delivering = true;
    // Released for the call, because a callback that calls setCallback takes this same lock.
    lock.unlock();
    try
    {
        current(eventJson.c_str(), data);
    }
    catch (...)
    {
        // A host callback must not throw; if one does, the event is lost,
        // not the thread.
    }
    lock.lock();
    delivering = false;
    lock.unlock();
    callbackIdle.notify_all();
}

void EngineEvents::run()
{
    platform::nameThisThread(threadName);
    threadId.store(std::this_thread::get_id());
    // The starting point: underruns from before the thread started are not reported.
    lastUnderruns = sampleStreamer().underrunCount();
    int ticks = 0;
    std::deque<std::string> batch;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(threadLock);
            // No predicate: a timeout, a notification or a spurious wake each lead to one round,
            // which does no harm when there is nothing to do.
            wake.wait_for(lock, std::chrono::milliseconds(tickMilliseconds));
            if (stopRequested)
                return;
        }
        try
        {
            drainRealtime(batch);
            // Every fourth round, so about every 20 ms when no post wakes the thread sooner.
            if (++ticks % 4 == 0)
                watchCounters(batch);
            uint64_t dropped = realtimeDropped.exchange(0, std::memory_order_relaxed);
            {
                // Taken after the ring, so within one batch the real-time events precede the
                // posted ones, whichever happened first.
                std::lock_guard<std::mutex> guard(postedLock);
                while (!posted.empty())
                {
                    batch.push_back(std::move(posted.front()));
                    posted.pop_front();
                }
                dropped += postedDropped;
                postedDropped = 0;
            }
            // A round with drops but no events goes on, so that the count still reaches
            // pollDropped.
            if (batch.empty() && dropped == 0)
                continue;
            {
                std::lock_guard<std::mutex> guard(pollLock);
                pollDropped += dropped;
                for (const std::string& event : batch)
                {
                    // Bounds the memory of a host that never polls: after 1030 unpolled events the
                    // first 6 are gone and counted, though a callback would still have been given
                    // them.
                    if (pollQueue.size() >= pollCapacity)
                    {
                        pollQueue.pop_front();
                        ++pollDropped;
                    }
                    pollQueue.push_back(event);
                }
            }
            for (const std::string& event : batch)
                deliver(event);
            batch.clear();
        }
        catch (...)
        {
            // Out of memory: this round's events are lost.
            batch.clear();
        }
    }
}

void EngineEvents::setCallback(Callback newCallback, void* userData)
{
    ensureRunning();
    std::unique_lock<std::mutex> lock(callbackLock);
    callback = newCallback;
    callbackData = userData;
    // Inside the callback the delivery in flight is this very call.
    if (std::this_thread::get_id() == threadId.load())
        return;
    callbackIdle.wait_for(lock, std::chrono::milliseconds(callbackWaitMilliseconds),
                          [this] { return !delivering; });
}

std::string EngineEvents::pollJson()
{
    ensureRunning();
    std::deque<std::string> events;
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(pollLock);
        // The swap keeps the lock short; the text is built after it is released.
        events.swap(pollQueue);
        dropped = pollDropped;
        pollDropped = 0;
    }
    std::string text = "{\"events\":[";
    for (size_t i = 0; i < events.size(); ++i)
    {
        if (i > 0)
            text += ',';
        // Inserted unescaped, so whatever is posted must already be a complete JSON object.
        text += events[i];
    }
    text += "],\"dropped\":";
    appendJsonInt(text, static_cast<int64_t>(dropped));
    text += '}';
    return text;
}

#pragma once
// What the engine tells a host without being asked: a bounded queue of
// events, one JSON object each, delivered by one notification thread of its
// own to the host's callback and kept for the host's poll.
//
// Threads: post runs on any thread that may allocate (the host thread, the
// offline render thread, JACK's notification thread); postRealtime on any
// thread at all, the audio thread included: it only writes a slot of a
// lock-free ring, and the notification thread, which polls the ring every
// few milliseconds, formats the event. The callback is only ever called on
// the notification thread, which holds no lock of the engine's while it
// calls, so the callback may call any export. setCallback and pollJson run
// on host threads.

#include "devices/DeviceEvents.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class EngineEvents final : public DeviceEventSink
{
public:
    using Callback = void (*)(const char* eventJson, void* userData);

    // The events a real-time thread may post (no text of its own).
    enum class RealtimeKind : uint8_t
    {
        xrun,           // value: the device's xruns so far
        deviceLost,     // a live note found the device dead
        streamUnderrun, // value: underruns so far
        // A hosted plug-in (track, slot): its latency changed (previous ->
        // value samples), a track job was given up inside it, or it failed
        // in its processing.
        pluginLatencyChanged,
        pluginLate,
        pluginCrashed,
    };
    // One event of a real-time thread, as the ring holds it.
    struct RealtimeEvent
    {
        RealtimeKind kind = RealtimeKind::xrun;
        int64_t value = 0;
        int64_t previous = 0;
        int32_t trackId = 0;
        int32_t slotId = 0;
        bool hasTrack = false; // a plug-in event of a track (not the master bus)
    };

    // Events kept for the poll; older ones are dropped (and counted) first.
    static constexpr size_t pollCapacity = 1024;
    // Events waiting for the notification thread.
    static constexpr size_t realtimeCapacity = 1024;
    static constexpr size_t postedCapacity = 4096;
    // How often the notification thread looks at the ring and the counters.
    static constexpr int tickMilliseconds = 5;
    // How long setCallback waits for a delivery of the old callback in
    // flight (a callback that blocks longer is left running).
    static constexpr int callbackWaitMilliseconds = 10000;
    static constexpr const char* threadName = "orvanel-events";

    EngineEvents();
    // Stops the notification thread (waiting a bounded time for a callback
    // in flight).
    ~EngineEvents();
    EngineEvents(const EngineEvents&) = delete;
    EngineEvents& operator=(const EngineEvents&) = delete;

    // Any thread that may allocate: queues one event (a JSON object).
    void post(std::string eventJson);
    // Any thread: no lock, no allocation. False when the ring is full (the
    // event is counted as dropped).
    bool postRealtime(RealtimeKind kind, int64_t value) noexcept;
    bool postRealtime(const RealtimeEvent& event) noexcept;

    // Host thread: replaces the callback (nullptr removes it). Once this
    // returns the old callback is not called again: a delivery in flight is
    // waited for (bounded), unless this runs inside the callback itself.
    void setCallback(Callback callback, void* userData);
    // Host thread: {"events":[...],"dropped":N}, the events since the last
    // poll, and the number dropped since then.
    std::string pollJson();

    // Whether the engine's open device stopped by itself (its JACK server
    // went away): live notes are refused then. Any thread, lock-free.
    void setDeviceLost(bool lost) noexcept override { deviceLost.store(lost, std::memory_order_release); }
    // The devices' reports (DeviceEventSink): the engine's events, installed
    // as the devices' sink while this lives.
    void postDeviceEvent(std::string eventJson) override { post(std::move(eventJson)); }
    void postXrun(int64_t xrunsSoFar) noexcept override { postRealtime(RealtimeKind::xrun, xrunsSoFar); }
    bool isDeviceLost() const noexcept { return deviceLost.load(std::memory_order_acquire); }

    // Starts the notification thread if it is not running (the first use of
    // the events does).
    void ensureRunning();

    // The engine's one instance.
    static EngineEvents& instance();

private:
    struct RealtimeSlot
    {
        std::atomic<uint64_t> sequence{0};
        RealtimeEvent event;
    };

    void run();
    void deliver(const std::string& eventJson);
    // Notification thread: the ring's events as JSON, in order.
    void drainRealtime(std::deque<std::string>& into);
    void watchCounters(std::deque<std::string>& into);

    // The ring (bounded multi-producer, one consumer).
    RealtimeSlot ring[realtimeCapacity];
    std::atomic<uint64_t> ringHead{0}; // next slot a producer takes
    uint64_t ringTail = 0;             // notification thread
    std::atomic<uint64_t> realtimeDropped{0};

    std::mutex postedLock;
    std::deque<std::string> posted;
    uint64_t postedDropped = 0;

    std::mutex pollLock;
    std::deque<std::string> pollQueue;
    uint64_t pollDropped = 0;

    std::mutex callbackLock;
    std::condition_variable callbackIdle;
    Callback callback = nullptr;
    void* callbackData = nullptr;
    bool delivering = false;

    std::mutex threadLock;
    std::condition_variable wake;
    bool stopRequested = false;
    bool started = false;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};

    uint64_t lastUnderruns = 0; // notification thread
    std::atomic<bool> deviceLost{false};
};

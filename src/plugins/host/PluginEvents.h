#pragma once
// What the plug-in host reports without being asked: a plug-in's latency
// changed, a track job was given up inside a plug-in, a plug-in failed in
// its processing. The engine installs the outlet's sink once, before any
// plug-in is loaded; the host emits on whichever thread the event happens.
//
// Threads: emit on any thread, the audio thread included, so the sink must
// neither block nor allocate; set on the host thread before plug-ins run.

#include <atomic>
#include <cstdint>

struct PluginEvent
{
    enum class Kind : uint8_t
    {
        latencyChanged, // previousLatency -> latency, in samples
        late,           // a track job given up while inside the plug-in
        crashed,        // the plug-in failed in its processing
    };
    Kind kind = Kind::latencyChanged;
    int32_t trackId = 0;
    bool master = false; // a master bus insert: no track
    int32_t slotId = -1; // -1: not known
    int previousLatency = 0;
    int latency = 0;
};

using PluginEventSink = void (*)(const PluginEvent& event, void* context) noexcept;

class PluginEventOutlet
{
public:
    void set(PluginEventSink newSink, void* newContext) noexcept
    {
        context.store(newContext, std::memory_order_relaxed);
        sink.store(newSink, std::memory_order_release);
    }
    void emit(const PluginEvent& event) const noexcept
    {
        if (const PluginEventSink current = sink.load(std::memory_order_acquire))
            current(event, context.load(std::memory_order_relaxed));
    }

private:
    std::atomic<PluginEventSink> sink{nullptr};
    std::atomic<void*> context{nullptr};
};

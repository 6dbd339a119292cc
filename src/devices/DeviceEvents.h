#pragma once
// What the device links report without being asked: the device was lost or
// is back, an xrun, a MIDI input went away. The engine installs its sink
// once, before it opens a device; with none installed the reports go
// nowhere. This floor only knows the interface, so that devices need not
// see the engine's event queue.
//
// Threads: setDeviceEventSink on the host thread; the sink is called on any
// thread (JACK's notification and process threads included), see each
// method.

#include <atomic>
#include <cstdint>
#include <string>

class DeviceEventSink
{
public:
    // Any thread that may allocate: one event, a JSON object.
    virtual void postDeviceEvent(std::string eventJson) = 0;
    // Any thread, the audio thread included: never blocks or allocates.
    virtual void setDeviceLost(bool lost) noexcept = 0;
    virtual void postXrun(int64_t xrunsSoFar) noexcept = 0;

protected:
    ~DeviceEventSink() = default;
};

inline std::atomic<DeviceEventSink*>& deviceEventSinkSlot() noexcept
{
    static std::atomic<DeviceEventSink*> slot{nullptr};
    return slot;
}

// Host thread. The sink must outlive every device link.
inline void setDeviceEventSink(DeviceEventSink* sink) noexcept
{
    deviceEventSinkSlot().store(sink, std::memory_order_release);
}

// Any thread: the installed sink, or null.
inline DeviceEventSink* deviceEventSink() noexcept
{
    return deviceEventSinkSlot().load(std::memory_order_acquire);
}

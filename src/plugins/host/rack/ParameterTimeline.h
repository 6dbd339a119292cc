#pragma once
// Plug-in parameter automation: points placed on the timeline, delivered to
// the block they fall in every time the transport passes them (after a seek
// back, on every loop pass, in every offline render), as MIDI clips are.
//
// Playing: the store remembers the timeline sample its next block should
// start at. A block that starts anywhere else (playback starting, a seek, a
// loop wrap, a render) is a jump: the store finds its place by binary search
// and chases, giving each automated parameter the value of its last point
// before that place at the block's first sample. Points that arrive behind
// the place act at the next block's first sample, in time order.
//
// Threads: the store has one owner, the audio thread while a renderer runs
// (the host hands each point over by render command). Its lists are reserved
// at construction for `capacity` points; the host asks reserveRoom before it
// sends one, which counts points sent against those the owner has dropped,
// so the owner never needs to grow them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ParameterChange
{
    int64_t sampleTime = 0;
    uint64_t order = 0; // among points at one sample, the order they were scheduled in
    int32_t slotId = 0;
    int32_t parameterIndex = 0;
    float value = 0.0f;
    int32_t blockOffset = 0; // set when collected
};

class ParameterTimeline
{
public:
    static constexpr size_t capacity = 32768;

    ParameterTimeline();

    // Host thread. Claims room for one point and numbers it; false when the
    // store is full.
    bool reserveRoom(ParameterChange& change) noexcept;
    // Owner. Adds a point for which room was reserved.
    void insert(const ParameterChange& change) noexcept;
    // Owner, while playing. Copies up to maxChanges changes into out, in
    // time order, with their offsets in the block [blockStart, blockStart +
    // numSamples): after a jump first the chased values (offset 0), then
    // points that arrived behind the place (offset 0), then the points of
    // the block. Returns how many.
    size_t collectBlock(int64_t blockStart, int numSamples, ParameterChange* out, size_t maxChanges) noexcept;
    // Owner, while not playing: the next block is a jump.
    void stopped() noexcept { expected = -1; }
    // Owner. Drops every point.
    void clear() noexcept;
    // Owner. Drops the points of the given slots (sorted ascending).
    void removeSlots(const int32_t* slots, size_t count) noexcept;

    size_t getNumPoints() const noexcept { return points.size() + incoming.size(); }

private:
    void mergeIncoming(ParameterChange* out, size_t maxChanges, size_t& count) noexcept;
    void chase(int64_t before, ParameterChange* out, size_t maxChanges, size_t& count) noexcept;
    size_t placeOf(int64_t sample) const noexcept; // first point at or after sample

    // Owner; capacities reserved once.
    std::vector<ParameterChange> points;   // in time order, then scheduling order
    std::vector<ParameterChange> incoming; // arrived since the last block
    // Chasing scratch: an open-addressing set of (slot, parameter) keys,
    // emptied by bumping the stamp.
    std::vector<uint64_t> chasedKeys;
    std::vector<uint32_t> chasedStamps;
    uint32_t chaseStamp = 0;
    size_t cursor = 0;                // the next point to play
    int64_t expected = -1;            // where the next block continues; -1 after a jump
    std::atomic<uint64_t> dropped{0}; // written by the owner
    uint64_t sent = 0;                // host thread
};

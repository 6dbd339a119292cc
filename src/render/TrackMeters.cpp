/*
 * Collects track peaks on the audio thread and hands them to the host without locks. A block runs
 * beginBlock, then add for its tracks, then endBlock; add fills the table that is not published
 * and also raises the track's held peak, and endBlock makes that table the published one. The host
 * reads through collect, which copies, sorts and deduplicates the published table. takeSnapshot
 * then empties the held peaks of the listed tracks, while snapshot leaves them alone.
 */
#include "render/TrackMeters.h"

#include <algorithm>

namespace
{
// Probes per lookup: a quarter of the table filled keeps chains far shorter.
constexpr uint32_t heldProbes = 64;

// The product wraps modulo 2^32 and its top 12 bits become the index: id 1 starts at slot 2531, id
// 2 at slot 966.
uint32_t heldStart(int32_t trackId) noexcept
{
    // Fibonacci hashing spreads neighbouring ids.
    return (static_cast<uint32_t>(trackId) * 2654435769u) >> 20; // 12 bits: heldCapacity
}

void raise(std::atomic<float>& held, float peak) noexcept
{
    // A failed exchange reloads current, so the loop compares the peak with the fresh value. A NaN
    // peak compares false and is never stored.
    float current = held.load(std::memory_order_relaxed);
    // Fails only when the host took the peak meanwhile; then it raises 0.
    while (peak > current && !held.compare_exchange_weak(current, peak, std::memory_order_relaxed))
    {
    }
}
} // namespace

static_assert((TrackMeters::heldCapacity & (TrackMeters::heldCapacity - 1)) == 0 &&
                  TrackMeters::heldCapacity == 4096,
              "heldStart gives 12 bits");

TrackMeters::TrackMeters()
{
    for (Table& table : tables)
        table.entries = std::make_unique<Entry[]>(capacity);
    held = std::make_unique<Held[]>(heldCapacity);
}

// Linear probing that wraps from slot 4095 to 0. The first unused slot proves the id is new,
// because slots are never released singly and chains therefore have no holes. The id and peaks are
// written before used is set with release, so a host thread that sees used also sees them.
TrackMeters::Held* TrackMeters::claimHeld(int32_t trackId) noexcept
{
    uint32_t at = heldStart(trackId);
    for (uint32_t probe = 0; probe < heldProbes; ++probe, at = (at + 1) & (heldCapacity - 1))
    {
        Held& slot = held[at];
        if (!slot.used.load(std::memory_order_relaxed))
        {
            slot.trackId.store(trackId, std::memory_order_relaxed);
            slot.left.store(0.0f, std::memory_order_relaxed);
            slot.right.store(0.0f, std::memory_order_relaxed);
            slot.used.store(true, std::memory_order_release);
            return &slot;
        }
        if (slot.trackId.load(std::memory_order_relaxed) == trackId)
            return &slot;
    }
    return nullptr;
}

TrackMeters::Held* TrackMeters::findHeld(int32_t trackId) const noexcept
{
    uint32_t at = heldStart(trackId);
    for (uint32_t probe = 0; probe < heldProbes; ++probe, at = (at + 1) & (heldCapacity - 1))
    {
        Held& slot = held[at];
        // Pairs with the release store in claimHeld; an unused slot ends the chain, so the id
        // cannot lie further on.
        if (!slot.used.load(std::memory_order_acquire))
            return nullptr;
        if (slot.trackId.load(std::memory_order_relaxed) == trackId)
            return &slot;
    }
    return nullptr;
}

void TrackMeters::beginBlock() noexcept
{
    writing = 0;
}

void TrackMeters::add(int32_t trackId, float left, float right) noexcept
{
    // Tracks beyond the table's capacity are dropped entirely, held peak included.
    if (writing >= capacity)
        return;
    // Relaxed is enough to find the back table, since endBlock, on this same thread, is the only
    // place that changes published.
    Entry& entry = tables[1 - published.load(std::memory_order_relaxed)].entries[writing++];
    entry.trackId.store(trackId, std::memory_order_relaxed);
    entry.left.store(left, std::memory_order_relaxed);
    entry.right.store(right, std::memory_order_relaxed);
    if (Held* slot = claimHeld(trackId))
    {
        raise(slot->left, left);
        raise(slot->right, right);
    }
}

void TrackMeters::endBlock() noexcept
{
    const int back = 1 - published.load(std::memory_order_relaxed);
    // The count must be stored before the release store of published: collect's acquire load then
    // sees this count and the entries behind it.
    tables[back].count.store(writing, std::memory_order_relaxed);
    published.store(back, std::memory_order_release);
}

std::vector<TrackMeters::Peak> TrackMeters::snapshot() const
{
    std::vector<Peak> peaks = collect();
    for (Peak& peak : peaks)
    {
        peak.heldLeft = peak.left;
        peak.heldRight = peak.right;
    }
    return peaks;
}

std::vector<TrackMeters::Peak> TrackMeters::takeSnapshot()
{
    std::vector<Peak> peaks = collect();
    for (Peak& peak : peaks)
    {
        Held* slot = findHeld(peak.trackId);
        // A block's peak is in its track's slot before the block is
        // published, so the held peak is at least the listed one unless an
        // earlier take reported it already.
        peak.heldLeft = slot != nullptr ? slot->left.exchange(0.0f, std::memory_order_relaxed) : peak.left;
        peak.heldRight = slot != nullptr ? slot->right.exchange(0.0f, std::memory_order_relaxed) : peak.right;
    }
    return peaks;
}

std::vector<TrackMeters::Peak> TrackMeters::collect() const
{
    const Table& table = tables[published.load(std::memory_order_acquire)];
    const uint32_t count = std::min(table.count.load(std::memory_order_relaxed), capacity);
    std::vector<Peak> peaks;
    peaks.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        peaks.push_back({table.entries[i].trackId.load(std::memory_order_relaxed),
                         table.entries[i].left.load(std::memory_order_relaxed),
                         table.entries[i].right.load(std::memory_order_relaxed), 0.0f, 0.0f});
    // The stable sort keeps entries with equal ids in the order they were added, so the erase
    // below keeps the first one.
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const Peak& a, const Peak& b) { return a.trackId < b.trackId; });
    // A track met twice in one table (never by design) is listed once.
    peaks.erase(std::unique(peaks.begin(), peaks.end(),
                            [](const Peak& a, const Peak& b) { return a.trackId == b.trackId; }),
                peaks.end());
    return peaks;
}

void TrackMeters::clear() noexcept
{
    for (Table& table : tables)
        table.count.store(0, std::memory_order_relaxed);
    // Ids and peaks can stay as they are, because claimHeld rewrites them before a slot is used
    // again. Releasing all slots together keeps the probe chains free of holes.
    for (uint32_t i = 0; i < heldCapacity; ++i)
        held[i].used.store(false, std::memory_order_relaxed);
}

#include "render/TrackMeters.h"

#include <algorithm>

TrackMeters::TrackMeters()
{
    for (Table& table : tables)
        table.entries = std::make_unique<Entry[]>(capacity);
}

void TrackMeters::beginBlock() noexcept
{
    writing = 0;
}

void TrackMeters::add(int32_t trackId, float left, float right) noexcept
{
    if (writing >= capacity)
        return;
    Entry& entry = tables[1 - published.load(std::memory_order_relaxed)].entries[writing++];
    entry.trackId.store(trackId, std::memory_order_relaxed);
    entry.left.store(left, std::memory_order_relaxed);
    entry.right.store(right, std::memory_order_relaxed);
}

void TrackMeters::endBlock() noexcept
{
    const int back = 1 - published.load(std::memory_order_relaxed);
    tables[back].count.store(writing, std::memory_order_relaxed);
    published.store(back, std::memory_order_release);
}

std::vector<TrackMeters::Peak> TrackMeters::snapshot() const
{
    const Table& table = tables[published.load(std::memory_order_acquire)];
    const uint32_t count = std::min(table.count.load(std::memory_order_relaxed), capacity);
    std::vector<Peak> peaks;
    peaks.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        peaks.push_back({table.entries[i].trackId.load(std::memory_order_relaxed),
                         table.entries[i].left.load(std::memory_order_relaxed),
                         table.entries[i].right.load(std::memory_order_relaxed)});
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
}

#pragma once
// System exclusive messages on the engine's event paths. Every path (live
// queue, timeline, clips, the block's event list) carries fixed-size
// ScheduledNote records, so a message travels as a run of consecutive
// fragment records (status 0xF0) of five data bytes each, and whoever acts on
// it (sampler, plug-in host) joins the run again in a fixed buffer. Nothing
// is allocated for a message anywhere on the way: its length is bounded by
// maxSysexBytes.
//
// A fragment: data1 holds flags (first, last) and the count of its bytes
// (1..5), note the first four bytes (7 bits each), data2 the fifth; channel
// is 0, so that code which looks at a channel message's channel sees a valid
// one. A message's bytes are those between F0 and F7, each 0..127.

#include "core/NoteEvent.h"

#include <cstddef>
#include <cstdint>

// The longest message the engine carries, without its F0 and F7.
constexpr int maxSysexBytes = 256;
constexpr int sysexBytesPerFragment = 5;
constexpr int maxSysexFragments = (maxSysexBytes + sysexBytesPerFragment - 1) / sysexBytesPerFragment;
constexpr uint8_t sysexFragmentStatus = 0xF0;

inline bool isSysexFragment(const ScheduledNote& event) noexcept
{
    return event.status == sysexFragmentStatus;
}

// Whether data[0..length) is a message the engine carries: 1..maxSysexBytes
// bytes, each 0..127 (so without F0 and F7).
inline bool isValidSysex(const unsigned char* data, int length) noexcept
{
    if (data == nullptr || length < 1 || length > maxSysexBytes)
        return false;
    for (int i = 0; i < length; ++i)
        if (data[i] > 0x7F)
            return false;
    return true;
}

// Fragment index of a message of length bytes, as one record; the caller
// checked the message (isValidSysex).
inline ScheduledNote sysexFragment(int64_t timelineSample, int32_t trackId, const unsigned char* data,
                                   int length, int index) noexcept
{
    const int first = index * sysexBytesPerFragment;
    int count = length - first;
    count = count < sysexBytesPerFragment ? count : sysexBytesPerFragment;
    ScheduledNote event{timelineSample, 0, trackId, 0, 0, 0.0f, false};
    event.status = sysexFragmentStatus;
    uint32_t word = 0;
    for (int i = 0; i < count && i < 4; ++i)
        word |= static_cast<uint32_t>(data[first + i] & 0x7F) << (7 * i);
    event.note = static_cast<int32_t>(word);
    event.data2 = count == 5 ? static_cast<uint8_t>(data[first + 4] & 0x7F) : 0;
    const bool isFirst = index == 0;
    const bool isLast = first + count >= length;
    event.data1 = static_cast<uint8_t>(count | (isFirst ? 0x08 : 0) | (isLast ? 0x10 : 0));
    return event;
}

inline int sysexFragmentCount(int length) noexcept
{
    return (length + sysexBytesPerFragment - 1) / sysexBytesPerFragment;
}

// Joins fragment runs into whole messages, one run at a time. A run that is
// broken (a first fragment in the middle, a continuation without a start,
// more bytes than maxSysexBytes) is dropped whole.
class SysexAssembler
{
public:
    // True when event completed a message (then data() and length() hold it
    // until the next call).
    bool add(const ScheduledNote& event) noexcept
    {
        if (!isSysexFragment(event))
            return false;
        const int flags = event.data1;
        const int count = flags & 0x07;
        if (flags & 0x08)
        {
            filled = 0;
            open = true;
        }
        if (!open || count < 1 || count > sysexBytesPerFragment || filled + count > maxSysexBytes)
        {
            open = false;
            return false;
        }
        const uint32_t word = static_cast<uint32_t>(event.note);
        for (int i = 0; i < count && i < 4; ++i)
            bytes[filled + i] = static_cast<unsigned char>((word >> (7 * i)) & 0x7F);
        if (count == 5)
            bytes[filled + 4] = static_cast<unsigned char>(event.data2 & 0x7F);
        filled += count;
        if (flags & 0x10)
        {
            open = false;
            complete = filled;
            return true;
        }
        return false;
    }
    // Drops the run being joined.
    void clear() noexcept { open = false; }
    const unsigned char* data() const noexcept { return bytes; }
    int length() const noexcept { return complete; }

private:
    unsigned char bytes[maxSysexBytes] = {};
    int filled = 0;
    int complete = 0;
    bool open = false;
};

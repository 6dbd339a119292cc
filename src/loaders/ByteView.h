#pragma once
// A read-only window over bytes already in memory (usually a whole file).
// Every accessor is bounds-checked against the bytes present: offsets and
// lengths taken from a file are 64-bit here, so adding them never wraps, and
// a read outside the window yields 0 instead of touching foreign memory.
// Any thread; no allocation.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct ByteView
{
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    ByteView() = default;
    ByteView(const uint8_t* bytes, size_t length) noexcept : data(bytes), size(bytes ? length : 0) {}
    ByteView(const std::vector<uint8_t>& bytes) noexcept : data(bytes.data()), size(bytes.size()) {}

    // True when [offset, offset + length) lies inside the window.
    bool contains(uint64_t offset, uint64_t length) const noexcept
    {
        return offset <= size && length <= size - offset;
    }

    uint8_t u8(uint64_t offset) const noexcept { return contains(offset, 1) ? data[offset] : 0; }
    uint16_t u16(uint64_t offset) const noexcept
    {
        if (!contains(offset, 2))
            return 0;
        return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
    }
    uint32_t u32(uint64_t offset) const noexcept
    {
        if (!contains(offset, 4))
            return 0;
        return static_cast<uint32_t>(data[offset]) | (static_cast<uint32_t>(data[offset + 1]) << 8) |
               (static_cast<uint32_t>(data[offset + 2]) << 16) |
               (static_cast<uint32_t>(data[offset + 3]) << 24);
    }

    // True when the bytes at offset equal the first length characters of text.
    bool matches(uint64_t offset, const char* text, size_t length) const noexcept
    {
        return contains(offset, length) && std::memcmp(data + offset, text, length) == 0;
    }

    // Pointer to the byte at offset; only valid after contains() said so.
    const uint8_t* at(uint64_t offset) const noexcept { return data + offset; }
};

#pragma once
// Random access to a regular file without reading all of it: the same
// bounds-checked accessors as ByteView (size, contains, u8, u16, u32,
// matches), served from a small window that is refilled with pread, plus
// read() for a whole range at once. The readers use it where they need only
// a few parts of a large file (an SF2 bank's headers and one of its samples)
// or can decode a large part piece by piece (a WAV file's frames).
//
// Host thread; one FileWindow per load (readAt also from helper threads of
// that load). The size is the file's size when it
// was opened. If fewer bytes than that can be read later (the file shrank or
// a read failed), the accessors yield 0 from there on and failed() turns
// true: callers then give up the load.

#include <cstddef>
#include <cstdint>
#include <vector>

class FileWindow
{
public:
    FileWindow() = default;
    ~FileWindow();
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;

    // Opens path (as openRegularFile does) when it is a regular file of at
    // least one byte and at most limit bytes. False otherwise (not there, not
    // a regular file, empty, too large): the caller then reads the file whole
    // instead, which gives each of those cases its usual result.
    bool open(const char* path, uint64_t limit);

    uint64_t size = 0;

    bool contains(uint64_t offset, uint64_t length) const noexcept
    {
        return offset <= size && length <= size - offset;
    }
    uint8_t u8(uint64_t offset) noexcept
    {
        const uint8_t* p = bytesAt(offset, 1);
        return p != nullptr ? p[0] : 0;
    }
    uint16_t u16(uint64_t offset) noexcept
    {
        const uint8_t* p = bytesAt(offset, 2);
        return p != nullptr ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
    }
    uint32_t u32(uint64_t offset) noexcept
    {
        const uint8_t* p = bytesAt(offset, 4);
        return p != nullptr ? static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                  (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24)
                            : 0;
    }
    bool matches(uint64_t offset, const char* text, size_t length) noexcept;

    // Copies [offset, offset + length) into out with as few reads as the
    // system needs. False (and failed() true) when the range is not all
    // inside the file or could not be read.
    bool read(uint64_t offset, uint64_t length, uint8_t* out) noexcept;

    // read() without any state of its own: safe to call from several threads
    // at once, and failed() is left as it is. False when the range is not all
    // inside the file or could not be read.
    bool readAt(uint64_t offset, uint64_t length, uint8_t* out) const noexcept;

    bool failed() const noexcept { return readFailed; }

private:
    // Pointer to length bytes at offset (length at most a window), or null
    // when they are outside the file or could not be read.
    const uint8_t* bytesAt(uint64_t offset, uint64_t length) noexcept;

    static constexpr uint64_t windowSize = 1 << 16;
    int fd = -1;
    std::vector<uint8_t> window;
    uint64_t windowStart = 0;
    uint64_t windowLength = 0;
    bool readFailed = false;
};

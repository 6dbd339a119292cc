#pragma once
// Little-endian byte assembly for test and benchmark fixtures, and writing the
// bytes to a file. Header-only so black-box tests can use it without linking
// the engine's internals.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace fixtures
{
using Bytes = std::vector<uint8_t>;

inline Bytes& put8(Bytes& b, uint8_t v)
{
    b.push_back(v);
    return b;
}
inline Bytes& put16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return b;
}
inline Bytes& put24(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 3; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}
inline Bytes& put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}
inline Bytes& putFloat(Bytes& b, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, sizeof(v));
    return put32(b, v);
}
inline Bytes& putText(Bytes& b, const std::string& text)
{
    // Byte by byte: GCC 12 at -O3 reports a false overflow for a range
    // insert into an empty vector here.
    for (char c : text)
        b.push_back(static_cast<uint8_t>(c));
    return b;
}
// text in a field of width bytes, NUL-padded or cut.
inline Bytes& putFixedText(Bytes& b, const std::string& text, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        b.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    return b;
}
inline Bytes& append(Bytes& b, const Bytes& more)
{
    // resize and copy rather than a range insert, which GCC 12 at -O3 takes
    // for an out-of-bounds copy.
    const size_t at = b.size();
    b.resize(at + more.size());
    if (!more.empty())
        std::memcpy(b.data() + at, more.data(), more.size());
    return b;
}
inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        append(out, p);
    return out;
}

// Writes bytes to path, replacing the file; false when it cannot.
inline bool writeFileBytes(const std::string& path, const Bytes& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}
} // namespace fixtures

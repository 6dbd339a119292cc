#pragma once
// Byte-assembling helpers for reader tests: little-endian fields, RIFF chunks,
// WAV, SoundFont 2 and GF1 patch files, and a temporary folder for tests that
// need real paths.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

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
// Pseudo-random bytes (a fixed linear congruential sequence): as sample
// data they hold every bit pattern of every sample width, NaN and
// out-of-range floats among them.
inline Bytes noiseBytes(size_t bytes, uint32_t seed)
{
    Bytes b(bytes);
    uint32_t state = seed;
    for (auto& v : b)
    {
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(state >> 24);
    }
    return b;
}
inline Bytes samples16(std::initializer_list<uint16_t> values)
{
    Bytes b;
    for (uint16_t v : values)
        put16(b, v);
    return b;
}

// A chunk: identifier, size, data, and a pad byte when the size is odd.
// declaredSize overrides the size field (for truncated or lying chunks).
inline Bytes chunk(const std::string& id, const Bytes& data, int64_t declaredSize = -1)
{
    Bytes b;
    putText(b, id.substr(0, 4));
    put32(b, declaredSize < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(declaredSize));
    append(b, data);
    if (declaredSize < 0 && (data.size() & 1))
        b.push_back(0);
    return b;
}

// "RIFF", size, form type, then the chunks as given.
inline Bytes riff(const std::string& form, const Bytes& chunks)
{
    Bytes b;
    putText(b, "RIFF");
    put32(b, static_cast<uint32_t>(4 + chunks.size()));
    putText(b, form);
    append(b, chunks);
    return b;
}

// A "LIST" chunk of the given list type.
inline Bytes list(const std::string& type, const Bytes& chunks)
{
    Bytes data;
    putText(data, type);
    append(data, chunks);
    return chunk("LIST", data);
}

// The 16 bytes of a "fmt " chunk's data.
inline Bytes fmtData(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * (bits / 8u));
    put16(b, static_cast<uint16_t>(channels * (bits / 8u)));
    put16(b, bits);
    return b;
}

// The 40 bytes of an extensible "fmt " chunk (tag 0xFFFE): the usual 16,
// then the extension with the subformat GUID whose first two bytes are
// subformat; guidTail overrides the 14 fixed bytes after them.
inline Bytes extensibleFmtData(uint16_t subformat, uint16_t channels, uint32_t rate, uint16_t bits,
                               const Bytes& guidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00,
                                                        0xAA, 0x00, 0x38, 0x9B, 0x71})
{
    Bytes b = fmtData(0xFFFE, channels, rate, bits);
    put16(b, 22);   // extension size
    put16(b, bits); // valid bits
    put32(b, channels == 2 ? 3u : 4u);
    put16(b, subformat);
    append(b, guidTail);
    return b;
}

inline Bytes wavFile(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& frames)
{
    return riff("WAVE", concat({chunk("fmt ", fmtData(tag, channels, rate, bits)), chunk("data", frames)}));
}

// One 46-byte SoundFont 2 sample header.
inline Bytes sampleHeader(const std::string& name, uint32_t start, uint32_t end, uint32_t rate, uint8_t key,
                          uint16_t type = 1, int8_t correctionCents = 0)
{
    Bytes b(name.begin(), name.end());
    b.resize(20, 0);
    put32(b, start);
    put32(b, end);
    put32(b, start);
    put32(b, end);
    put32(b, rate);
    put8(b, key);
    put8(b, static_cast<uint8_t>(correctionCents));
    put16(b, 0);
    put16(b, type);
    return b;
}

inline Bytes eosHeader()
{
    return sampleHeader("EOS", 0, 0, 0, 0, 0);
}

// A SoundFont with the usual layout: "sdta" holding "smpl", "pdta" holding "shdr".
inline Bytes sf2File(const Bytes& points, const Bytes& headers)
{
    return riff("sfbk", concat({list("INFO", chunk("ifil", samples16({2, 1}))),
                                list("sdta", chunk("smpl", points)), list("pdta", chunk("shdr", headers))}));
}

// n sample points counting up from 0.
inline Bytes rampPoints(uint32_t n)
{
    Bytes b;
    for (uint32_t i = 0; i < n; ++i)
        put16(b, static_cast<uint16_t>(i));
    return b;
}

// A GF1 patch of one waveform: headers at their fixed offsets, data at 335.
// waveDataLength overrides the declared length of the sample data.
inline Bytes patFile(const Bytes& data, uint8_t mode, uint16_t rate = 22050, uint32_t rootFrequency = 261625,
                     uint16_t waveforms = 1, int64_t waveDataLength = -1)
{
    Bytes b(335, 0);
    std::memcpy(b.data(), "GF1PATCH110\0ID#000002\0", 22);
    b[85] = static_cast<uint8_t>(waveforms);
    b[86] = static_cast<uint8_t>(waveforms >> 8);
    const uint32_t length =
        waveDataLength < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(waveDataLength);
    for (int i = 0; i < 4; ++i)
        b[247 + i] = static_cast<uint8_t>(length >> (8 * i));
    b[259] = static_cast<uint8_t>(rate);
    b[260] = static_cast<uint8_t>(rate >> 8);
    for (int i = 0; i < 4; ++i)
        b[269 + i] = static_cast<uint8_t>(rootFrequency >> (8 * i));
    b[294] = mode;
    append(b, data);
    return b;
}

// A folder under the system's temporary folder, removed with its content.
class TempDir
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvanel-loaders-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) != nullptr)
            path_ = name.data();
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(
                path_.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes bytes to name (folders must exist); returns the full path.
    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const std::string full = file(name);
        if (std::FILE* f = std::fopen(full.c_str(), "wb"))
        {
            if (!bytes.empty())
                std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return full;
    }
    std::string write(const std::string& name, const std::string& text) const
    {
        return write(name, Bytes(text.begin(), text.end()));
    }
    std::string makeDir(const std::string& name) const
    {
        const std::string full = file(name);
        mkdir(full.c_str(), 0700);
        return full;
    }

private:
    std::string path_;
};
} // namespace fixtures

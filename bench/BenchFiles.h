#pragma once
// Files the benchmarks write for the engine and its peers to read: a slowly
// varying 16-bit tone, WAV files written in pieces, and a minimal SoundFont 2
// bank. Nothing here depends on the engine's internals, so the benchmarks
// that drive the engine through its C interface use it too.

#include "RiffChunks.h"
#include "WavFiles.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace bench
{

// A slowly varying tone as 16-bit points: what a recorded instrument looks
// like to a peer that stores 16-bit samples.
inline std::vector<int16_t> makeTone16(size_t frames, uint32_t seed)
{
    std::vector<int16_t> out(frames);
    uint32_t state = seed * 2654435761u + 1u;
    int32_t value = 0;
    for (size_t i = 0; i < frames; ++i)
    {
        state = state * 1664525u + 1013904223u;
        value += static_cast<int32_t>(state >> 24) - 128;
        value = value > 30000 ? 30000 : (value < -30000 ? -30000 : value);
        out[i] = static_cast<int16_t>(value);
    }
    return out;
}

using fixtures::Bytes;

inline Bytes points16(const std::vector<int16_t>& points)
{
    Bytes b;
    for (int16_t p : points)
        fixtures::put16(b, static_cast<uint16_t>(p));
    return b;
}

// Fields of a SoundFont 2 record in order: numbers of 1, 2 or 4 bytes (by
// their C++ type) and fixed-width names.
struct Field
{
    enum Kind
    {
        u8,
        u16,
        u32,
        name
    } kind;
    uint32_t value = 0;
    const char* text = "";
    size_t width = 0;
};
inline Field u8(uint32_t v)
{
    return {Field::u8, v};
}
inline Field u16(uint32_t v)
{
    return {Field::u16, v};
}
inline Field u32(uint32_t v)
{
    return {Field::u32, v};
}
inline Field name(const char* text, size_t width)
{
    return {Field::name, 0, text, width};
}

inline Bytes record(std::initializer_list<Field> fields)
{
    Bytes b;
    for (const Field& f : fields)
    {
        switch (f.kind)
        {
        case Field::u8:
            fixtures::put8(b, static_cast<uint8_t>(f.value));
            break;
        case Field::u16:
            fixtures::put16(b, static_cast<uint16_t>(f.value));
            break;
        case Field::u32:
            fixtures::put32(b, f.value);
            break;
        case Field::name:
            fixtures::putFixedText(b, f.text, f.width);
            break;
        }
    }
    return b;
}

// A minimal SoundFont 2 bank: one mono 16-bit sample, one instrument playing
// it over the whole keyboard without a loop, one preset (bank 0, program 0)
// holding the instrument. What the engine's reader takes (the first sample
// header) and what a General MIDI synthesiser plays are the same sample.
inline bool writeSf2(const std::string& path, const std::vector<int16_t>& points, uint32_t rate, int rootKey)
{
    using fixtures::chunk;
    using fixtures::concat;
    using fixtures::list;
    const Bytes info = list(
        "INFO", concat({chunk("ifil", record({u16(2), u16(1)})), chunk("isng", record({name("EMU8000", 8)})),
                        chunk("INAM", record({name("Orvanel bench", 14)}))}));
    Bytes smpl = points16(points);
    smpl.resize(smpl.size() + 2 * 46, 0); // the zero points every sample is followed by

    const Bytes phdr =
        record({name("Bench", 20), u16(0) /* preset */, u16(0) /* bank */, u16(0) /* first bag */, u32(0),
                u32(0), u32(0), name("EOP", 20), u16(0), u16(0), u16(1), u32(0), u32(0), u32(0)});
    const Bytes pbag = record({u16(0), u16(0), u16(1), u16(0)});
    const Bytes pmod = record({name("", 10)});
    const Bytes pgen = record({u16(41) /* instrument */, u16(0), u16(0), u16(0)});
    const Bytes inst = record({name("Bench", 20), u16(0), name("EOI", 20), u16(1)});
    const Bytes ibag = record({u16(0), u16(0), u16(3), u16(0)});
    const Bytes imod = record({name("", 10)});
    const Bytes igen = record({u16(54) /* sampleModes: no loop */, u16(0), u16(58) /* overridingRootKey */,
                               u16(static_cast<uint32_t>(rootKey)), u16(53) /* sampleID, last of the zone */,
                               u16(0), u16(0), u16(0)});
    const Bytes shdr = record({name("Tone", 20), u32(0), u32(static_cast<uint32_t>(points.size())), u32(0),
                               u32(0), u32(rate), u8(static_cast<uint32_t>(rootKey)), u8(0), u16(0),
                               u16(1) /* mono sample */, name("EOS", 20), name("", 26)});
    const Bytes body =
        concat({info, list("sdta", chunk("smpl", smpl)),
                list("pdta", concat({chunk("phdr", phdr), chunk("pbag", pbag), chunk("pmod", pmod),
                                     chunk("pgen", pgen), chunk("inst", inst), chunk("ibag", ibag),
                                     chunk("imod", imod), chunk("igen", igen), chunk("shdr", shdr)}))});
    return fixtures::writeFileBytes(path, fixtures::riff("sfbk", body));
}

// A PCM WAV of the given size written in pieces, so that a file of hundreds
// of megabytes needs no second copy in memory: piece(done, n) returns the
// data bytes of frames done to done + n.
template <typename MakePiece>
bool writeWavInPieces(const std::string& path, size_t frames, int channels, uint32_t rate, int bits,
                      MakePiece piece)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const uint64_t dataBytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels) * (bits / 8);
    const Bytes header =
        fixtures::wavHeader(1, static_cast<uint16_t>(channels), rate, static_cast<uint16_t>(bits), dataBytes);
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
    const size_t step = 1 << 16;
    for (size_t done = 0; ok && done < frames; done += step)
    {
        const Bytes bytes = piece(done, frames - done < step ? frames - done : step);
        ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    return std::fclose(f) == 0 && ok;
}

// A 16-bit PCM WAV of the slowly varying tone, interleaved when stereo.
inline bool writeWav16(const std::string& path, size_t frames, int channels, uint32_t rate, uint32_t seed)
{
    return writeWavInPieces(path, frames, channels, rate, 16,
                            [&](size_t done, size_t n) {
                                return points16(makeTone16(n * static_cast<size_t>(channels),
                                                           seed + static_cast<uint32_t>(done)));
                            });
}

inline bool fileExists(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

// Where the benchmarks put their generated files: ORVANEL_BENCH_DIR from
// the build, so nothing is written into the source tree.
inline std::string benchFile(const char* name)
{
    return std::string(ORVANEL_BENCH_DIR) + "/" + name;
}

} // namespace bench

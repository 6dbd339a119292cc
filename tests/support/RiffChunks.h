#pragma once
// RIFF chunks for fixtures: the one chunk writer of the WAV, SoundFont 2 and
// other RIFF files the tests and benchmarks build.

#include "Bytes.h"

#include <cstdint>
#include <string>

namespace fixtures
{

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

} // namespace fixtures

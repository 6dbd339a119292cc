#pragma once
// How one channel sample of a frame region is stored.

#include <cstddef>
#include <cstdint>

enum class SampleFormat : uint8_t
{
    Int16,   // int16_t, full scale 32768
    Int24,   // 3 bytes little-endian signed, full scale 8388608
    Float32, // float in [-1, 1]
};

constexpr size_t bytesPerSample(SampleFormat format) noexcept
{
    return format == SampleFormat::Int16 ? 2 : format == SampleFormat::Int24 ? 3 : 4;
}

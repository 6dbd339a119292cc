#pragma once
// Where a streamed sample's frames come from: a file kept open for as long as
// the sample lives, decoded on request into the frame layout of the sample's
// buffer (interleaved, at the buffer's format). Reader side only: called by
// one thread at a time (the loader for the preload, then the reader thread),
// never by the audio thread.

#include <cstdint>

class SampleStreamSource
{
public:
    virtual ~SampleStreamSource() = default;

    // Decodes frames [first, first + count) into out (count * bytes per frame
    // bytes, nothing written past them). Returns the frames decoded: fewer
    // than count when the file ended early or a read failed (the file shrank,
    // an I/O error). Never throws.
    virtual int64_t readFrames(int64_t first, int64_t count, uint8_t* out) noexcept = 0;
};

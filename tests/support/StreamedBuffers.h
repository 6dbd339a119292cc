#pragma once
// Tests that look at every frame of a loaded buffer: a streamed one is
// played to its end first, as one voice would, until the background reader
// has brought in every frame (or the file failed, or 10 s passed).

#include "loaders/FileSampleStream.h"
#include "samples/OrvanelSampleBuffer.h"

#include <chrono>
#include <thread>

inline void readStreamToEnd(const OrvanelSampleBuffer& buffer)
{
    SampleStream* stream = buffer.stream.get();
    if (stream == nullptr)
        return;
    const auto* file = dynamic_cast<const FileSampleStream*>(stream);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    stream->voiceStarted(0);
    while (stream->readableFrames() < stream->totalFrames() && (file == nullptr || !file->hasFailed()) &&
           std::chrono::steady_clock::now() < end)
    {
        stream->voiceReached(stream->readableFrames());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stream->voiceStopped();
}

// libFuzzer entry: a WAV file's bytes, parsed from memory.
#include "FuzzCheck.h"
#include "loaders/WavReader.h"

// Aborts unless both outcomes stay distinct: success leaves the error empty and the buffer passes
// checkDecoded, failure gives an error, null frameData and zero frames.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OrvanelSampleBuffer buffer;
    std::string error;
    if (readWavBytes(buffer, ByteView(data, size), error))
    {
        if (!error.empty())
            std::abort();
        checkDecoded(buffer);
    }
    else if (error.empty() || buffer.frameData() != nullptr || buffer.frames != 0)
        std::abort();
    return 0;
}

// libFuzzer entry: an SFZ file's text, resolved from memory. Nothing is opened
// or created: the sample path it names is computed, not loaded.
#include "loaders/SfzReader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    SfzSampleChoice choice;
    std::string error;
    if (resolveSfzSample(text, "/fuzz/inst/a.sfz", 60, choice, error))
    {
        if (choice.samplePath.empty())
            std::abort();
    }
    else if (error.empty())
        std::abort();

    // The helpers on their own, with the input split into a folder and a path.
    const size_t half = size / 2;
    const std::string base = text.substr(0, half);
    const std::string path = text.substr(half);
    (void)joinPath(parentDirectory(base), path);
    (void)findIntOpcode(text, path, 0);
    (void)findOpcodeValue(base, path);
    return 0;
}

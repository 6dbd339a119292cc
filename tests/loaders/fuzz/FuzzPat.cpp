// libFuzzer entry: a GF1 patch file's bytes, parsed from memory.
#include "FuzzCheck.h"
#include "loaders/PatReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadedInstrument loaded;
    std::string error;
    if (loadPatBytes(ByteView(data, size), 60, loaded, error))
    {
        checkLoaded(loaded);
        if (loaded.rootKey < 0 || loaded.rootKey > 127)
            std::abort();
    }
    else if (error.empty() || loaded.sample)
        std::abort();
    return 0;
}

// libFuzzer entry: a SoundFont 2 file's bytes, parsed from memory.
#include "FuzzCheck.h"
#include "loaders/Sf2Reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadedInstrument loaded;
    std::string error;
    if (loadSf2Bytes(ByteView(data, size), 60, loaded, error))
        checkLoaded(loaded);
    else if (error.empty() || loaded.sample)
        std::abort();
    return 0;
}

// libFuzzer entry: a GF1 patch's bytes read as a whole instrument.
#include "FuzzInstrumentCheck.h"
#include "loaders/PatInstrumentReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    InstrumentDescription d;
    std::string error;
    if (readPatInstrumentBytes(ByteView(data, size), "fuzz.pat", d, error))
    {
        checkInstrument(d);
        // Every key is played by exactly one region.
        int next = 0;
        for (const InstrumentRegion& r : d.regions)
        {
            if (r.loKey != next)
                std::abort();
            next = r.hiKey + 1;
        }
        if (next != 128)
            std::abort();
    }
    else if (error.empty() || !d.regions.empty())
        std::abort();
    return 0;
}

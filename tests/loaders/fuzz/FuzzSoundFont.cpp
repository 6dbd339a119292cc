// libFuzzer entry: a SoundFont bank's bytes read as whole instruments, every
// preset built, every region checked against its sample.
#include "FuzzCheck.h"
#include "loaders/SoundFontBank.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MemorySoundFontSource source(data, size);
    SoundFontBank bank;
    std::string error;
    if (!readSoundFontBank(source, bank, error))
    {
        // Refusing a bank is a normal outcome for arbitrary bytes, as long as a message says why.
        if (error.empty())
            std::abort();
        return 0;
    }
    int built = 0;
    for (const InstrumentPresetInfo& preset : listSoundFontPresets(bank))
    {
        // Counts attempts, failed builds included, and stops at the seventeenth preset to bound
        // the work per input.
        if (++built > 16)
            break;
        InstrumentDescription d;
        if (!buildSoundFontPreset(bank, source, preset.bank, preset.program, d, error))
        {
            if (error.empty())
                std::abort();
            continue;
        }
        for (const InstrumentRegion& r : d.regions)
        {
            // The null test comes first, as the later terms read through the pointer. The loop
            // points are checked whatever the region's loop mode is.
            if (!r.sample || r.sample->frameCount() < 1 || r.offset < 0 || r.end > r.sample->frameCount() ||
                r.loopEnd > static_cast<double>(r.sample->frameCount()) || r.loopStart < 0.0 ||
                r.loKey > r.hiKey || r.loVelocity > r.hiVelocity)
                std::abort();
            checkDecoded(*r.sample->data);
        }
    }
    return 0;
}

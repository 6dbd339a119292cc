// libFuzzer entry: a WAV file's bytes read as an instrument sample (8-bit
// included, "smpl" chunk read) and made into a WAV instrument.
#include "FuzzInstrumentCheck.h"
#include "loaders/WavInstrumentReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SampleFile sample;
    std::string error;
    if (readWavSampleBytes(ByteView(data, size), sample, error))
    {
        if (!sample.sample)
            std::abort();
        const InstrumentSample& s = *sample.sample;
        if (s.fileHasLoop &&
            !(s.fileLoopStart < s.fileLoopEnd && s.fileLoopEnd <= static_cast<double>(s.frameCount())))
            std::abort();
        if (s.fileRootKey < -1 || s.fileRootKey > 127)
            std::abort();
        checkInstrument(wavInstrumentOf(sample, "fuzz.wav"));
    }
    else if (error.empty() || sample.sample)
        std::abort();
    return 0;
}

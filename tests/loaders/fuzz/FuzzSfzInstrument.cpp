// libFuzzer entry: an SFZ instrument from memory. The input is the SFZ text;
// "#include" of a path ending in "a.sfz" reads the input again (cycles), of
// "b.sfz" the input's second half, anything else fails. Samples are never
// opened: generators are made, other names get a small sample shaped by the
// name (length, loop), so loops and ends run against real frame counts.
#include "FuzzInstrumentCheck.h"
#include "loaders/SfzInstrumentReader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto readInclude = [&text](const std::string& path, std::string& out)
    {
        const auto endsWith = [&path](const char* tail)
        {
            const std::string t(tail);
            return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
        };
        if (endsWith("a.sfz"))
            out = text;
        else if (endsWith("b.sfz"))
            out = text.substr(text.size() / 2);
        else
            return false;
        return true;
    };
    SfzText parsed;
    std::string error;
    if (!parseSfzText("/fuzz/inst/piano.sfz", text, readInclude, parsed, error))
    {
        if (error.empty() || !parsed.regions.empty())
            std::abort();
        return 0;
    }
    for (const SfzRegionDraft& draft : parsed.regions)
        if (draft.sample >= static_cast<int32_t>(parsed.samplePaths.size()))
            std::abort();
    auto readSample = [](const std::string& path, SampleFile& sample, std::string& why)
    {
        if (makeGeneratorSample(path, sample))
            return true;
        size_t hash = std::hash<std::string>()(path);
        if (hash % 7 == 0)
        {
            why = "Sample file could not be opened.";
            return false;
        }
        auto s = std::make_shared<InstrumentSample>();
        const int64_t frames = static_cast<int64_t>(1 + hash % 97);
        std::string error;
        s->data = OrvanelSampleBuffer::makeInMemory(SampleFormat::Float32, hash % 3 == 0 ? 2 : 1, frames,
                                                    44100, error);
        float* points = reinterpret_cast<float*>(s->data->writableFrameData());
        for (int64_t i = 0; i < frames * s->data->channels; ++i)
            points[i] = 0.25f;
        s->fileRootKey = static_cast<int>(hash % 129) - 1;
        if (hash % 2 == 0)
        {
            s->fileHasLoop = true;
            s->fileLoopStart = static_cast<double>(hash % static_cast<size_t>(frames));
            s->fileLoopEnd = static_cast<double>(frames);
        }
        sample = SampleFile();
        sample.sample = std::move(s);
        return true;
    };
    InstrumentDescription d;
    if (buildSfzInstrument("/fuzz/inst/piano.sfz", parsed, readSample, d, error))
        checkInstrument(d);
    else if (error.empty())
        std::abort();
    return 0;
}

/*
 * Turns one sample file into an instrument with a single region. The path is first checked for
 * RIFF/WAVE tags, the general sample reader then decodes the file, and the root key, tuning and
 * loop found in it are carried over to the region. Errors are prefixed with the bare file name,
 * and the result is assigned only once all steps have succeeded.
 */
#include "loaders/WavInstrumentReader.h"

#include "loaders/FileBytes.h"
#include "loaders/FileWindow.h"

namespace
{
// The single-sample path's release: long enough to end without a click.
constexpr double releaseSeconds = 0.03;

std::string fileName(const std::string& path)
{
    // Both separators count on every platform: "kits/a\b.wav" gives "b.wav".
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(last + 1);
}
} // namespace

InstrumentDescription wavInstrumentOf(const SampleFile& file, const std::string& fileNameText)
{
    InstrumentDescription d;
    const size_t dot = fileNameText.find_last_of('.');
    // Only the last extension goes: "kick.01.wav" becomes "kick.01", while ".wav" stays whole
    // because cutting it would leave an empty name.
    d.name = dot == std::string::npos || dot == 0 ? fileNameText : fileNameText.substr(0, dot);
    InstrumentRegion r;
    r.sample = file.sample;
    const InstrumentSample& s = *file.sample;
    // This names the shared sample itself, so every holder of it sees the name.
    if (s.name.empty())
        file.sample->name = fileNameText;
    // A negative key means the file gave none; the region then keeps its default key and tuning.
    if (s.fileRootKey >= 0)
    {
        r.rootKey = s.fileRootKey;
        r.pitchCorrectionCents = -s.fileTuneCents; // the recording lies this far above its unity note
    }
    if (s.fileHasLoop)
    {
        r.loopMode = InstrumentLoopMode::Continuous;
        r.loopStart = s.fileLoopStart;
        r.loopEnd = s.fileLoopEnd;
        r.loopBidirectional = file.loopKind == SampleLoopKind::alternating;
    }
    r.volumeEnvelope.timing = EnvelopeTiming::StageLength;
    r.volumeEnvelope.release = releaseSeconds;
    d.regions.push_back(std::move(r));
    return d;
}

bool readWavInstrument(const char* path, InstrumentDescription& out, std::string& error)
{
    const std::string file = fileName(path != nullptr ? path : "");
    // Only a RIFF/WAVE file: the sample reader would take other formats too.
    FileWindow window;
    // Only a file that was read and carries other tags is refused here. One that cannot be opened
    // or read goes on to readSampleFile, whose message then tells why. failed() comes last because
    // the matches before it do the reading.
    if (path != nullptr && window.open(path, maxFileBytes) &&
        !(window.matches(0, "RIFF", 4) && window.matches(8, "WAVE", 4)) && !window.failed())
    {
        error = file + ": File is not a valid RIFF/WAVE file.";
        return false;
    }
    SampleFile sample;
    std::string why;
    if (path == nullptr || path[0] == '\0' || !readSampleFile(path, sample, why))
    {
        error = file + ": " + (why.empty() ? std::string("Instrument path is empty.") : why);
        return false;
    }
    out = wavInstrumentOf(sample, file);
    return true;
}

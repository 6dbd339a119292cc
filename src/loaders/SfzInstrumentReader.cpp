/*
 * Turns an SFZ file into an instrument in stages: readSfzInstrument loads the main text,
 * parseSfzText is handed the same loader and yields region drafts, and buildSfzInstrument reads
 * the samples and settles each region's end, root key and loop. Drafts name their samples by index
 * into the lists of SfzText, so the two must stay together. Samples come through the caller's
 * reader or through readSampleIgnoringCase, which falls back on findIgnoringCase. That search also
 * tells a missing sample, which costs only its regions, from one that is there but fails, which
 * refuses the instrument.
 */
#include "loaders/SfzInstrumentReader.h"

#include "loaders/FileBytes.h"
#include "loaders/LoadDetail.h"
#include "loaders/SfzReader.h"

#include <algorithm>

#include <dirent.h>

namespace
{
// The path of an existing file whose name differs from path in letter case
// only, component by component, or "" when there is none. Instruments made
// on systems whose file names ignore case often name "Piano A0.WAV" for
// "piano a0.wav". One folder listing per component that does not match as
// written.
std::string findIgnoringCase(const std::string& path)
{
    if (path.empty())
        return std::string();
    // Before each component, resolved is empty or ends in "/", so a name can be appended directly.
    // Empty stands for the current folder.
    std::string resolved = path[0] == '/' ? "/" : "";
    size_t at = path[0] == '/' ? 1 : 0;
    // The last component sets next to path.size(), so at becomes size + 1 and the loop ends. A
    // trailing "/" gives one more pass with an empty part.
    while (at <= path.size())
    {
        size_t next = path.find('/', at);
        if (next == std::string::npos)
            next = path.size();
        const std::string part = path.substr(at, next - at);
        at = next + 1;
        // "." and ".." are copied without a lookup, and empty parts are dropped: "/inst//a.wav"
        // comes back as "/inst/a.wav".
        if (part.empty() || part == "." || part == "..")
        {
            if (!part.empty())
                resolved += part + (next < path.size() ? "/" : "");
            continue;
        }
        // The spelling as written is tried first, so where "A.wav" and "a.wav" both exist the
        // exact one is taken and no folder is listed.
        const std::string asWritten = resolved + part;
        std::string chosen;
        if (platform::pathExists(asWritten.c_str()))
            chosen = part;
        else if (DIR* dir = opendir(resolved.empty() ? "." : resolved.c_str()))
        {
            const std::string wanted = sfzLowerAscii(part);
            // With several names differing only in case, the first that readdir returns is taken,
            // and that order is not defined. Leaving by break rather than return lets closedir
            // run.
            while (const dirent* entry = readdir(dir))
                if (sfzLowerAscii(entry->d_name) == wanted)
                {
                    chosen = entry->d_name;
                    break;
                }
            closedir(dir);
        }
        // One component without a match ends the search; a partial path is not returned.
        if (chosen.empty())
            return std::string();
        resolved += chosen;
        if (next < path.size())
            resolved += "/";
    }
    return resolved;
}
} // namespace

namespace
{
// The load detail of an instrument refused because none of its samples is
// there: "/inst/piano.sfz: sample not found: /inst/a.wav" or "...: 3
// samples not found: /inst/a.wav, /inst/b.wav, /inst/c.wav".
void noteMissingSamples(const std::string& sfzPath, const std::vector<std::string>& missing)
{
    // The count is of the whole list, so it stays right even when the loop below stops before
    // naming every path.
    std::string reason = missing.size() == 1 ? std::string("sample not found: ")
                                             : std::to_string(missing.size()) + " samples not found: ";
    for (size_t i = 0; i < missing.size(); ++i)
    {
        if (i > 0)
            reason += ", ";
        reason += missing[i];
        if (reason.size() > 4096)
            break; // the detail is cut there anyway
    }
    noteLoadDetail(sfzPath, reason);
}
} // namespace

bool readSampleIgnoringCase(const std::string& path, SampleFile& sample, std::string& error)
{
    if (readSampleFile(path, sample, error))
        return true;
    // The decision rests on the exact message of readSampleFile: rewording it there would switch
    // off this retry and the missing-sample handling in buildSfzInstrument. Other failures mean
    // another spelling would not help, so their error stands.
    if (error != "Sample file could not be opened.")
        return false;
    const std::string other = findIgnoringCase(path);
    // An equal path means the file exists under this very name and still did not open, so a second
    // try is pointless. The first error is left in place.
    if (other.empty() || other == path)
        return false;
    return readSampleFile(other, sample, error);
}

bool buildSfzInstrument(const std::string& sfzPath, const SfzText& text, const SfzSampleReader& readSample,
                        InstrumentDescription& out, std::string& error)
{
    const std::string instrumentName = sfzFileName(sfzPath);
    // Each file read once, and only when a region that can sound uses it.
    enum class State : uint8_t
    {
        unread,
        read,
        missing,
    };
    std::vector<SampleFile> samples(text.samplePaths.size());
    std::vector<State> state(text.samplePaths.size(), State::unread);
    std::string firstMissingError;
    InstrumentDescription result;
    for (const SfzRegionDraft& draft : text.regions)
    {
        const InstrumentRegion& given = draft.region;
        // Equal limits are a valid range for keys, velocities and channels (60 to 60 is one note)
        // but an empty one for the random range, hence >= there. These tests come before any
        // reading, so a bad file used only by such regions does no harm.
        if (draft.sample < 0 || static_cast<size_t>(draft.sample) >= samples.size() || given.loKey < 0 ||
            given.loKey > given.hiKey || given.loVelocity > given.hiVelocity ||
            given.loChannel > given.hiChannel || given.loRandom >= given.hiRandom)
            continue;
        const size_t index = static_cast<size_t>(draft.sample);
        if (state[index] == State::missing)
            continue;
        if (state[index] == State::unread)
        {
            std::string why;
            SampleFile file;
            const auto readOne = [&readSample](const std::string& path, SampleFile& f, std::string& w)
            { return readSample ? readSample(path, f, w) : readSampleIgnoringCase(path, f, w); };
            const std::string& first = text.samplePaths[index];
            bool ok = readOne(first, file, why);
            // The list of second places may be shorter than samplePaths; an index past its end
            // counts as no second place. sampleNames is indexed without such a check and must be
            // as long as samplePaths.
            const std::string& second = index < text.samplePathsBesideInclude.size()
                                            ? text.samplePathsBesideInclude[index]
                                            : std::string();
            if (!ok && why == "Sample file could not be opened." && !second.empty())
            {
                std::string secondWhy;
                ok = readOne(second, file, secondWhy);
                // A second file that exists but fails for another reason replaces the message, so
                // the sample is not taken for missing below.
                if (!ok && secondWhy != "Sample file could not be opened.")
                    why = secondWhy;
            }
            const std::string message = instrumentName + ": sample '" + text.sampleNames[index] + "': " +
                                        (why.empty() ? std::string("Sample file could not be read.") : why);
            // A sample that is nowhere to be found (one file left out of a
            // library of hundreds) costs only its own regions; a sample
            // that is there but cannot be read refuses the instrument.
            if (!ok && why == "Sample file could not be opened." && findIgnoringCase(first).empty() &&
                (second.empty() || findIgnoringCase(second).empty()))
            {
                // Later regions with this sample skip it through this state, so its path is listed
                // once and the disk is not searched again.
                state[index] = State::missing;
                result.missingSamples.push_back(first);
                if (firstMissingError.empty())
                    firstMissingError = message;
                continue;
            }
            if (!ok || !file.sample || file.sample->frameCount() == 0)
            {
                error = message;
                return false;
            }
            if (file.sample->name.empty())
                file.sample->name = text.sampleNames[index];
            samples[index] = std::move(file);
            state[index] = State::read;
        }
        const SampleFile& file = samples[index];
        const InstrumentSample& sample = *file.sample;
        const int64_t frames = sample.frameCount();

        InstrumentRegion r = given;
        // A negative end means the whole sample, and a larger one is cut to it. With 1000 frames,
        // end 1500 becomes 1000 and an offset of 1000 then drops the region; end 0 drops it at any
        // offset from 0 up.
        if (r.end < 0 || r.end > frames)
            r.end = frames;
        if (r.offset >= r.end)
            continue;
        // A root key given in the text wins. The file's own key is used only when the text asks
        // for it or the reader marked the file as generated.
        if (!draft.hasRootKey && (draft.rootFromSample || file.generated) && sample.fileRootKey >= 0)
            r.rootKey = sample.fileRootKey;
        if (draft.rootFromSample && sample.fileRootKey >= 0)
            r.pitchCorrectionCents = -sample.fileTuneCents; // the file's pitch lies above its root key

        // Loop points: the opcodes', else the file's, else the whole sample.
        const bool opcodeLoop = draft.hasLoopStart || draft.hasLoopEnd;
        // A single loop opcode is enough to set the file's loop aside. With only a loop start of
        // 100 and an end of 1000, the loop runs from 100 to 1000, whatever the file says.
        if (!opcodeLoop && sample.fileHasLoop)
        {
            r.loopStart = sample.fileLoopStart;
            r.loopEnd = sample.fileLoopEnd;
            if (file.loopKind == SampleLoopKind::alternating)
                r.loopBidirectional = true;
        }
        else
        {
            if (!draft.hasLoopStart)
                r.loopStart = 0.0;
            if (!draft.hasLoopEnd)
                r.loopEnd = static_cast<double>(r.end);
        }
        // This must follow the choice of loop points, since a file's loop may reach past the
        // region's end: a loop end of 48000 with r.end 40000 becomes 40000. A start at 45000 then
        // leaves nothing to loop, which the test below catches.
        if (r.loopEnd > static_cast<double>(r.end))
            r.loopEnd = static_cast<double>(r.end);
        if (!draft.hasLoopMode)
            r.loopMode = (opcodeLoop || sample.fileHasLoop) ? InstrumentLoopMode::Continuous
                                                            : InstrumentLoopMode::NoLoop;
        const bool loops =
            r.loopMode == InstrumentLoopMode::Continuous || r.loopMode == InstrumentLoopMode::Sustain;
        if (loops && !(r.loopStart < r.loopEnd))
            r.loopMode = InstrumentLoopMode::NoLoop; // nothing to loop over
        // A reversed range here is cleared on both sides and the region stays, unlike a reversed
        // key range, which drops it.
        if (r.swLoKey > r.swHiKey)
            r.swLoKey = r.swHiKey = -1;
        // Only the pointer is copied, so regions using the same file share one sample object.
        r.sample = file.sample;
        r.panLaw = InstrumentPanLaw::Sfz;
        result.regions.push_back(std::move(r));
    }
    if (result.regions.empty())
    {
        // A missing sample takes precedence over the general message, as it explains why no region
        // is left.
        if (!firstMissingError.empty())
        {
            noteMissingSamples(sfzPath, result.missingSamples);
            error = firstMissingError;
            return false;
        }
        error = instrumentName + ": no region names a sample.";
        return false;
    }
    std::string name = instrumentName;
    // Only the last extension goes: "piano.v2.sfz" becomes "piano.v2". A name whose only dot comes
    // first, such as ".sfz", is left whole rather than emptied.
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    result.name = name;
    result.unsupportedOpcodes = text.unsupportedOpcodes;
    result.initialControllers = text.initialControllers;
    out = std::move(result);
    return true;
}

bool readSfzInstrument(const char* path, InstrumentDescription& out, std::string& error)
{
    const std::string sfzPath = path != nullptr ? path : "";
    auto readText = [](const std::string& file, std::string& text)
    {
        std::vector<uint8_t> bytes;
        // A main file above sfzMaxTextBytes fails here too and is reported as one that could not
        // be opened.
        if (!readWholeFile(file.c_str(), bytes) || bytes.size() > sfzMaxTextBytes)
            return false;
        text.assign(bytes.begin(), bytes.end());
        return true;
    };
    std::string text;
    if (sfzPath.empty() || !readText(sfzPath, text))
    {
        error = sfzFileName(sfzPath) + ": SFZ file could not be opened.";
        return false;
    }
    SfzText parsed;
    if (!parseSfzText(sfzPath, text, readText, parsed, error))
        return false;
    // The empty reader makes buildSfzInstrument use readSampleIgnoringCase.
    return buildSfzInstrument(sfzPath, parsed, SfzSampleReader(), out, error);
}

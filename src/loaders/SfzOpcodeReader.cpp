// The meaning of SFZ opcodes: headers and their inheritance, each opcode
// read into the region drafts of an SfzText. The text itself (comments,
// #define, #include) is SfzParser's.
#include "loaders/SfzInstrumentReader.h"

#include "loaders/SfzControllerOpcodes.h"
#include "loaders/SfzReader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace
{
// Callers clamp in double before they cast to int, so even a huge 64-bit integer from the text
// ends inside the small range and the cast can't overflow.
double clampTo(double v, double lo, double hi) noexcept
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The header whose opcodes are being read. It is none until the first header, and other for a
// header name that isn't known here.
enum class Header
{
    none,
    control,
    global,
    master,
    group,
    region,
    curve,
    other,
};

// One value for each meaning, not for each spelling: "tune" and "pitch" both lead to tune,
// "volume" and "gain" to volume.
enum class Op
{
    sample,
    defaultPath,
    noteOffset,
    octaveOffset,
    loKey,
    hiKey,
    key,
    loVel,
    hiVel,
    loChan,
    hiChan,
    pitchKeycenter,
    pitchKeytrack,
    transpose,
    tune,
    volume,
    amplitude,
    pan,
    ampVeltrack,
    ampegDelay,
    ampegAttack,
    ampegHold,
    ampegDecay,
    ampegSustain,
    ampegRelease,
    loopMode,
    loopStart,
    loopEnd,
    loopType,
    direction,
    offset,
    end,
    trigger,
    group,
    offBy,
    offMode,
    seqLength,
    seqPosition,
    loRand,
    hiRand,
    swLoKey,
    swHiKey,
    swLast,
    swDefault,
    cutoff,
    resonance,
    filType,
    filVeltrack,
    filKeytrack,
    label, // names for a user interface: nothing to play
};

// Built once, on the first call, and shared by all readers after that. Names must match exactly;
// one that isn't here goes on to applyFamilyOpcode, so a new entry takes its name away from the
// readers called there.
const std::unordered_map<std::string, Op>& opcodeTable()
{
    static const std::unordered_map<std::string, Op> table = {
        {"sample", Op::sample},
        {"default_path", Op::defaultPath},
        {"note_offset", Op::noteOffset},
        {"octave_offset", Op::octaveOffset},
        {"lokey", Op::loKey},
        {"hikey", Op::hiKey},
        {"key", Op::key},
        {"lovel", Op::loVel},
        {"hivel", Op::hiVel},
        {"lochan", Op::loChan},
        {"hichan", Op::hiChan},
        {"pitch_keycenter", Op::pitchKeycenter},
        {"pitch_keytrack", Op::pitchKeytrack},
        {"transpose", Op::transpose},
        {"tune", Op::tune},
        {"pitch", Op::tune},
        {"volume", Op::volume},
        {"gain", Op::volume},
        {"amplitude", Op::amplitude},
        {"pan", Op::pan},
        {"amp_veltrack", Op::ampVeltrack},
        {"ampeg_delay", Op::ampegDelay},
        {"ampeg_attack", Op::ampegAttack},
        {"ampeg_hold", Op::ampegHold},
        {"ampeg_decay", Op::ampegDecay},
        {"ampeg_sustain", Op::ampegSustain},
        {"ampeg_release", Op::ampegRelease},
        {"loop_mode", Op::loopMode},
        {"loopmode", Op::loopMode},
        {"loop_start", Op::loopStart},
        {"loopstart", Op::loopStart},
        {"loop_end", Op::loopEnd},
        {"loopend", Op::loopEnd},
        {"loop_type", Op::loopType},
        {"looptype", Op::loopType},
        {"direction", Op::direction},
        {"offset", Op::offset},
        {"end", Op::end},
        {"trigger", Op::trigger},
        {"group", Op::group},
        {"polyphony_group", Op::group},
        {"off_by", Op::offBy},
        {"offby", Op::offBy},
        {"off_mode", Op::offMode},
        {"seq_length", Op::seqLength},
        {"seq_position", Op::seqPosition},
        {"lorand", Op::loRand},
        {"hirand", Op::hiRand},
        {"sw_lokey", Op::swLoKey},
        {"sw_hikey", Op::swHiKey},
        {"sw_last", Op::swLast},
        {"sw_default", Op::swDefault},
        {"cutoff", Op::cutoff},
        {"resonance", Op::resonance},
        {"fil_type", Op::filType},
        {"filtype", Op::filType},
        {"fil_veltrack", Op::filVeltrack},
        {"fil_keytrack", Op::filKeytrack},
        {"region_label", Op::label},
        {"group_label", Op::label},
        {"master_label", Op::label},
        {"global_label", Op::label},
        {"sw_label", Op::label},
    };
    return table;
}

// What a header level sets for the regions under it.
struct Settings
{
    SfzRegionDraft draft;
    // The region's own fields can't show whether a value was given or is a default. These flags
    // record it, are inherited with the draft, and are weighed in closeRegion once all levels have
    // been read.
    bool hasCutoff = false;
    bool hasFilterType = false;
    bool filterTypeKnown = true;
    // Kept aside until the region closes, because it scales the cutoff: the cutoff may come later
    // in the text or be replaced at a lower level.
    double filVeltrackCents = 0.0;
    bool silent = false; // end=0 or end=-1

    // SFZ's own defaults where they differ from the model's.
    Settings()
    {
        InstrumentRegion& r = draft.region;
        r.loVelocity = 1;
        r.volumeEnvelope.timing = EnvelopeTiming::StageLength;
        r.volumeEnvelope.release = 0.001;
        r.modEnvelope.timing = EnvelopeTiming::StageLength;
        r.modEnvelope.sustain = 0.0; // fileg_sustain and pitcheg_sustain start at 0 %
    }
};

// Turns the parser's stream of headers and opcodes into region drafts. Each level is a full
// Settings value, copied from the level above when its header opens; opcodes then change only the
// copy of the open header. A region is completed and stored when the next header comes, or in
// finish() for the last one, so finish() must be called once the text has been read. Results go
// straight into the SfzText given to the constructor, which has to outlive the reader.
class OpcodeReader : public SfzParserListener
{
public:
    OpcodeReader(const std::string& path, SfzText& result) : folder(parentDirectory(path)), out(result) {}

    bool onHeader(const std::string& name, std::string& why) override
    {
        openHeader(name);
        // openHeader has just stored the region before this header, so the one that goes over the
        // limit is noticed at the header after it. The last region has none after it, which is why
        // finish() checks again.
        if (out.regions.size() > sfzMaxRegions)
        {
            why = tooManyRegions();
            return false;
        }
        return true;
    }

    void onOpcode(const std::string& name, const std::string& value, const std::string& fileFolder) override
    {
        // Set before the opcode is applied, because sampleIndex compares this folder with the main
        // file's.
        currentFolder = fileFolder;
        applyOpcode(name, value);
    }

    // After the last header: false with why when there are too many regions.
    bool finish(std::string& why)
    {
        // No header follows the last region, so it is stored here. That has to come before
        // resolve(), which works on the stored regions, and the last curve must be closed by then
        // too.
        closeRegion();
        curves.close();
        curves.resolve(out.regions);
        if (out.regions.size() > sfzMaxRegions)
        {
            why = tooManyRegions();
            return false;
        }
        // The set holds each name once but in no fixed order; sorting makes the list the same for
        // the same text.
        out.unsupportedOpcodes.assign(unsupported.begin(), unsupported.end());
        std::sort(out.unsupportedOpcodes.begin(), out.unsupportedOpcodes.end());
        return true;
    }

private:
    static std::string tooManyRegions() { return "more than " + std::to_string(sfzMaxRegions) + " regions."; }

    void openHeader(const std::string& name)
    {
        // The open region must be stored before anything below: a new <region> overwrites it.
        closeRegion();
        curves.close();
        if (name == "control")
        {
            header = Header::control;
            // A new <control> starts from the defaults again.
            defaultPath.clear();
            noteOffset = 0;
            octaveOffset = 0;
        }
        else if (name == "global")
        {
            header = Header::global;
            // A new <global> inherits nothing. With both flags cleared, regions that follow no
            // longer copy from a master or group opened before it.
            global = Settings();
            masterOpen = groupOpen = false;
        }
        else if (name == "master")
        {
            header = Header::master;
            // A copy, so opcodes under this master leave global as it is. The group before it is
            // closed, or the next region would still take its settings from there.
            master = global;
            masterOpen = true;
            groupOpen = false;
        }
        else if (name == "group")
        {
            header = Header::group;
            // A group without an open master takes its start from global, which holds plain
            // defaults if no <global> was read.
            group = masterOpen ? master : global;
            groupOpen = true;
        }
        else if (name == "region")
        {
            header = Header::region;
            // Copies the nearest open level, which already contains those above it. With volume=-3
            // and pan=20 in <global> and volume=-6 in <group>, the region starts with volume -6
            // and pan 20.
            region = groupOpen ? group : (masterOpen ? master : global);
            regionOpen = true;
        }
        else if (name == "curve")
        {
            header = Header::curve;
            curves.open();
            if (!sfzCurvesPlayed())
                unsupported.insert("<curve>");
        }
        else
        {
            // The header itself is reported here, so the opcodes under it are dropped without a
            // report of their own.
            header = Header::other;
            unsupported.insert("<" + name + ">");
        }
    }

    // The settings that opcodes now change, or null under headers that have none: before the first
    // header and under <control>, <curve> and unknown ones.
    Settings* current()
    {
        switch (header)
        {
        case Header::global:
            return &global;
        case Header::master:
            return &master;
        case Header::group:
            return &group;
        case Header::region:
            return &region;
        default:
            return nullptr;
        }
    }

    void closeRegion()
    {
        // Makes a second call harmless: every header and finish() call this, whether or not a
        // region is open.
        if (!regionOpen)
            return;
        regionOpen = false;
        Settings& s = region;
        // A region that ends before it starts, or that got no sample from any level, is left out
        // of the result altogether.
        if (s.silent || s.draft.sample < 0)
            return;
        InstrumentRegion& r = s.draft.region;
        // A cutoff without fil_type gets the two-pole low-pass. The next test then removes the
        // filter if there is no cutoff or the type was unknown, so fil_type=lpf_1p alone gives no
        // filter.
        if (s.hasCutoff && !s.hasFilterType)
            r.filterType = InstrumentFilterType::LowPass2Pole;
        if (!s.hasCutoff || !s.filterTypeKnown)
            r.filterType = InstrumentFilterType::None;
        if (r.filterType != InstrumentFilterType::None && s.filVeltrackCents != 0.0)
        {
            // fil_veltrack lifts the cutoff at full velocity; the model
            // lowers it below full velocity instead.
            r.cutoffHz *= std::pow(2.0, s.filVeltrackCents / 1200.0);
            // With cutoff=1000 and fil_veltrack=1200 the cutoff becomes 2000 Hz and the velocity
            // amount -1200 cents, the same octave taken from the other end.
            r.velocityToCutoffCents = -s.filVeltrackCents;
        }
        // Must come before push_back, which stores a copy; later changes to the draft wouldn't
        // reach the result.
        finishSfzControllerDraft(s.draft);
        out.regions.push_back(s.draft);
    }

    // In semitones: note_offset=-2 with octave_offset=1 shifts by 10.
    int keyShift() const noexcept { return noteOffset + 12 * octaveOffset; }

    // Reads a key with the <control> shift in force at this moment; a later change of the offsets
    // doesn't move keys already read. On false, the callers keep the setting they had.
    bool noteValue(const std::string& value, int& note) const
    {
        if (!parseSfzNote(value, note))
            return false;
        // A written -1 isn't a key and must not be shifted into one. A real key shifted below 0
        // ends as -1: 5 with a shift of -12 gives -7, clamped to -1.
        if (note >= 0)
            note = static_cast<int>(clampTo(note + keyShift(), -1, 127));
        return true;
    }

    // Gives the sample's index in the result and adds it at first sight. Paths are compared after
    // joining, so two spellings that join to the same path share one entry, which keeps the name
    // and the include folder of the first.
    int32_t sampleIndex(const std::string& written)
    {
        std::string path = sfzForwardSlashes(written);
        // A generator's name isn't a file, so it gets no folder. Others are taken from
        // default_path as it stands now, inside the main file's folder, also when an included file
        // names them.
        if (!isSampleGenerator(path))
            path = joinPath(folder, joinPath(defaultPath, path));
        const auto found = sampleIndices.find(path);
        if (found != sampleIndices.end())
            return found->second;
        // The size before the push is the index of the new entry. The three sample lists run in
        // parallel, so each must gain exactly one entry here.
        const int32_t index = static_cast<int32_t>(out.samplePaths.size());
        out.samplePaths.push_back(path);
        out.sampleNames.push_back(written);
        // Named in an included file of another folder: that folder is the
        // second place to look.
        std::string besideInclude;
        if (!isSampleGenerator(path) && currentFolder != folder)
        {
            besideInclude = joinPath(currentFolder, joinPath(defaultPath, sfzForwardSlashes(written)));
            if (besideInclude == path)
                besideInclude.clear();
        }
        // Pushed even when empty, or the entries of later samples would no longer line up with
        // their paths.
        out.samplePathsBesideInclude.push_back(besideInclude);
        sampleIndices.emplace(path, index);
        return index;
    }

    // An opcode outside the table: a numbered family, a <curve> point, a
    // label, or one not played.
    void applyFamilyOpcode(const std::string& name, const std::string& value)
    {
        // Stays NotOurs when no reader fits the header, so the opcode falls through to the report
        // below.
        SfzOpcodeUse use = SfzOpcodeUse::NotOurs;
        if (header == Header::curve)
            use = curves.read(name, value) ? SfzOpcodeUse::Played : SfzOpcodeUse::NotOurs;
        else if (header == Header::control)
            use = readSfzControlOpcode(name, value, out);
        else if (Settings* s = current())
            use = readSfzControllerOpcode(name, value, s->draft);
        // NotOurs and NotPlayed are treated alike from here on: in both cases the opcode had no
        // effect.
        if (use == SfzOpcodeUse::Played)
            return;
        // Names for a user interface (label_cc7, key_label, ...) have
        // nothing to play, so they are not missed either.
        const bool label = name.compare(0, 8, "label_cc") == 0 ||
                           (name.size() > 6 && name.compare(name.size() - 6, 6, "_label") == 0);
        if (header != Header::other && !label)
            unsupported.insert(name);
    }

    void applyOpcode(const std::string& name, const std::string& value)
    {
        const auto& table = opcodeTable();
        const auto found = table.find(name);
        // Only names in the table are handled in this method; numbered ones such as lfo01_freq
        // can't be listed and are taken apart by their readers.
        if (found == table.end())
        {
            applyFamilyOpcode(name, value);
            return;
        }
        const Op op = found->second;
        // Opcodes of <control>, read wherever they are met.
        switch (op)
        {
        case Op::defaultPath:
            // Used when a sample is read, so it affects the samples that come after it and not
            // those already entered.
            defaultPath = sfzForwardSlashes(value);
            return;
        case Op::noteOffset:
        {
            // A value that isn't an integer leaves the offset as it was; the same holds for the
            // octave offset below.
            int64_t v = 0;
            if (sfzParseInteger(value, v))
                noteOffset = static_cast<int>(clampTo(static_cast<double>(v), -127, 127));
            return;
        }
        case Op::octaveOffset:
        {
            int64_t v = 0;
            if (sfzParseInteger(value, v))
                octaveOffset = static_cast<int>(clampTo(static_cast<double>(v), -10, 10));
            return;
        }
        case Op::label:
            return;
        default:
            break;
        }
        Settings* s = current();
        if (s == nullptr)
        {
            // A playing opcode has no effect under <control> and is reported.
            if (header == Header::control)
                unsupported.insert(name);
            return;
        }
        SfzRegionDraft& draft = s->draft;
        InstrumentRegion& r = draft.region;
        // Shared by the cases below. A number or note that can't be read leaves the setting at its
        // inherited value, without a report; an unknown word, as for trigger or off_mode, is
        // reported.
        double d = 0.0;
        int64_t i = 0;
        int note = 0;
        // For opcodes whose value is a keyword. Sample names use the value as written, since case
        // can matter in a file name.
        const std::string lower = sfzLowerAscii(value);
        switch (op)
        {
        case Op::sample:
        {
            // A quoted name stands without its quotes.
            const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
            // The length test above keeps a single quote character from counting as both the
            // opening and the closing one. If no name is left, the inherited sample stays.
            const std::string name = quoted ? value.substr(1, value.size() - 2) : value;
            if (!name.empty())
                draft.sample = sampleIndex(name);
            break;
        }
        case Op::loKey:
            if (noteValue(value, note))
                r.loKey = note;
            break;
        case Op::hiKey:
            if (noteValue(value, note))
                r.hiKey = note;
            break;
        case Op::key:
            if (noteValue(value, note))
            {
                // One opcode sets both ends of the range and the root. As opcodes apply in text
                // order, a pitch_keycenter after key replaces the root, and one before it is
                // replaced.
                r.loKey = r.hiKey = note;
                // With key=-1 the range becomes -1 to -1, but the root stays, as -1 isn't a pitch.
                if (note >= 0)
                {
                    r.rootKey = note;
                    draft.hasRootKey = true;
                    draft.rootFromSample = false;
                }
            }
            break;
        case Op::loVel:
            if (sfzParseInteger(value, i))
                r.loVelocity = static_cast<int>(clampTo(static_cast<double>(i), 0, 127));
            break;
        case Op::hiVel:
            if (sfzParseInteger(value, i))
                r.hiVelocity = static_cast<int>(clampTo(static_cast<double>(i), 0, 127));
            break;
        case Op::loChan:
            // Channels are 1 to 16 in the text and 0 to 15 in the region, so hichan=16 is stored
            // as 15.
            if (sfzParseInteger(value, i))
                r.loChannel = static_cast<int>(clampTo(static_cast<double>(i), 1, 16)) - 1;
            break;
        case Op::hiChan:
            if (sfzParseInteger(value, i))
                r.hiChannel = static_cast<int>(clampTo(static_cast<double>(i), 1, 16)) - 1;
            break;
        case Op::pitchKeycenter:
            // The two flags answer where the root comes from, so each branch sets one and clears
            // the other; the last opcode read wins, also over an inherited one.
            if (lower == "sample")
            {
                draft.rootFromSample = true;
                draft.hasRootKey = false;
            }
            else if (noteValue(value, note) && note >= 0)
            {
                r.rootKey = note;
                draft.hasRootKey = true;
                draft.rootFromSample = false;
            }
            break;
        case Op::pitchKeytrack:
            if (sfzParseNumber(value, d))
                r.keytrackCents = clampTo(d, -1200, 1200);
            break;
        case Op::transpose:
            if (sfzParseInteger(value, i))
                r.transpose = static_cast<int>(clampTo(static_cast<double>(i), -127, 127));
            break;
        case Op::tune:
            if (sfzParseNumber(value, d))
                r.tuneCents = clampTo(d, -9600, 9600);
            break;
        case Op::volume:
            if (sfzParseNumber(value, d))
                r.gainDb = clampTo(d, -144, 48);
            break;
        case Op::amplitude:
            // Percent to fraction: 50 is stored as 0.5, and values above 100 count as 100.
            if (sfzParseNumber(value, d))
                r.amplitude = clampTo(d, 0, 100) / 100.0;
            break;
        case Op::pan:
            // -100 to 100 becomes -1 to 1, so pan=-50 is stored as -0.5.
            if (sfzParseNumber(value, d))
                r.pan = clampTo(d, -100, 100) / 100.0;
            break;
        case Op::ampVeltrack:
            if (sfzParseNumber(value, d))
                r.ampVelocityTrack = clampTo(d, -100, 100) / 100.0;
            break;
        case Op::ampegDelay:
            if (sfzParseNumber(value, d))
                r.volumeEnvelope.delay = clampTo(d, 0, 100);
            break;
        case Op::ampegAttack:
            if (sfzParseNumber(value, d))
                r.volumeEnvelope.attack = clampTo(d, 0, 100);
            break;
        case Op::ampegHold:
            if (sfzParseNumber(value, d))
                r.volumeEnvelope.hold = clampTo(d, 0, 100);
            break;
        case Op::ampegDecay:
            if (sfzParseNumber(value, d))
                r.volumeEnvelope.decay = clampTo(d, 0, 100);
            break;
        case Op::ampegSustain:
            // The only stage given in percent: 70 is stored as 0.7.
            if (sfzParseNumber(value, d))
                r.volumeEnvelope.sustain = clampTo(d, 0, 100) / 100.0;
            break;
        case Op::ampegRelease:
            if (sfzParseNumber(value, d))
                r.volumeEnvelope.release = clampTo(d, 0, 100);
            break;
        case Op::loopMode:
            // Set first and taken back for an unknown word. That also clears a flag inherited from
            // a level above, while the loop mode itself keeps its value.
            draft.hasLoopMode = true;
            if (lower == "no_loop")
                r.loopMode = InstrumentLoopMode::NoLoop;
            else if (lower == "one_shot")
                r.loopMode = InstrumentLoopMode::OneShot;
            else if (lower == "loop_continuous")
                r.loopMode = InstrumentLoopMode::Continuous;
            else if (lower == "loop_sustain")
                r.loopMode = InstrumentLoopMode::Sustain;
            else
            {
                draft.hasLoopMode = false;
                unsupported.insert(name);
            }
            break;
        case Op::loopStart:
            // A negative position is ignored, and its flag stays as it was, so it doesn't count as
            // a loop point given by the text.
            if (sfzParseInteger(value, i) && i >= 0)
            {
                r.loopStart = static_cast<double>(i);
                draft.hasLoopStart = true;
            }
            break;
        case Op::loopEnd:
            if (sfzParseInteger(value, i) && i >= 0)
            {
                // The region's loop end is the first frame after the loop: loop_end=999 is stored
                // as 1000.
                r.loopEnd = static_cast<double>(i) + 1.0; // inclusive in the text
                draft.hasLoopEnd = true;
            }
            break;
        case Op::loopType:
            if (lower == "forward")
                r.loopBidirectional = false;
            else if (lower == "alternate")
                r.loopBidirectional = true;
            else
                unsupported.insert(name);
            break;
        case Op::direction:
            if (lower == "forward" || lower == "reverse")
                r.reverse = lower == "reverse";
            else
                unsupported.insert(name);
            break;
        case Op::offset:
            if (sfzParseInteger(value, i))
                r.offset = i < 0 ? 0 : i;
            break;
        case Op::end:
            if (sfzParseInteger(value, i))
            {
                // Assigned both ways, so end=5000 in a region lifts an end=0 inherited from its
                // group. The stored end is one past the last frame: 5000 becomes 5001.
                s->silent = i <= 0;
                r.end = i <= 0 ? -1 : i + 1; // inclusive in the text
            }
            break;
        case Op::trigger:
            if (lower == "attack")
                r.trigger = InstrumentTrigger::Attack;
            else if (lower == "release" || lower == "release_key")
                r.trigger = InstrumentTrigger::Release;
            else if (lower == "first")
                r.trigger = InstrumentTrigger::First;
            else if (lower == "legato")
                r.trigger = InstrumentTrigger::Legato;
            else
                unsupported.insert(name);
            break;
        case Op::group:
            // Group numbers are only labels to compare, so they are kept in full and not clamped.
            if (sfzParseInteger(value, i))
                r.group = i;
            break;
        case Op::offBy:
            if (sfzParseInteger(value, i))
            {
                // Every integer is a possible group, 0 included, so a flag has to tell whether
                // off_by was given.
                r.hasOffBy = true;
                r.offBy = i;
            }
            break;
        case Op::offMode:
            if (lower == "fast")
                r.offMode = InstrumentOffMode::Fast;
            else if (lower == "normal")
                r.offMode = InstrumentOffMode::Normal;
            else
                unsupported.insert(name);
            break;
        case Op::seqLength:
            if (sfzParseInteger(value, i))
                r.seqLength = static_cast<int>(clampTo(static_cast<double>(i), 1, 100));
            break;
        case Op::seqPosition:
            if (sfzParseInteger(value, i))
                r.seqPosition = static_cast<int>(clampTo(static_cast<double>(i), 1, 100));
            break;
        case Op::loRand:
            if (sfzParseNumber(value, d))
                r.loRandom = clampTo(d, 0, 1);
            break;
        case Op::hiRand:
            if (sfzParseNumber(value, d))
                r.hiRandom = clampTo(d, 0, 1);
            break;
        case Op::swLoKey:
            // The sw_ keys go through noteValue like lokey and hikey, so the <control> offsets
            // move them together with the playing range.
            if (noteValue(value, note))
                r.swLoKey = note;
            break;
        case Op::swHiKey:
            if (noteValue(value, note))
                r.swHiKey = note;
            break;
        case Op::swLast:
            if (noteValue(value, note))
                r.swLast = note;
            break;
        case Op::swDefault:
            if (noteValue(value, note))
                r.swDefault = note;
            break;
        case Op::cutoff:
            if (sfzParseNumber(value, d))
            {
                r.cutoffHz = clampTo(d, 0, 100000);
                // Set only with a number that could be read; otherwise closeRegion would switch on
                // a filter at a cutoff nobody gave.
                s->hasCutoff = true;
            }
            break;
        case Op::resonance:
            if (sfzParseNumber(value, d))
                r.resonanceDb = clampTo(d, 0, 40);
            break;
        case Op::filType:
            // Set for unknown types too: the type was given, so the two-pole default must not step
            // in. Marking it known first lets a region's lpf_2p undo an unknown type from its
            // group.
            s->hasFilterType = true;
            s->filterTypeKnown = true;
            if (lower == "lpf_1p")
                r.filterType = InstrumentFilterType::LowPass1Pole;
            else if (lower == "lpf_2p")
                r.filterType = InstrumentFilterType::LowPass2Pole;
            else
            {
                // Another kind of filter: better none than the wrong one.
                s->filterTypeKnown = false;
                unsupported.insert(name);
            }
            break;
        case Op::filVeltrack:
            // Only stored here; closeRegion works it into the cutoff, and only if the region ends
            // up with a filter.
            if (sfzParseNumber(value, d))
                s->filVeltrackCents = clampTo(d, -9600, 9600);
            break;
        case Op::filKeytrack:
            if (sfzParseNumber(value, d))
                r.cutoffKeytrackCents = clampTo(d, 0, 1200);
            break;
        default:
            break;
        }
    }

    const std::string folder;
    // Starts as a copy of folder, so folder must stay declared above it: members are initialized
    // in the order of their declaration.
    std::string currentFolder = folder; // of the file being read
    SfzText& out;
    // From the joined path to the index in the result's sample lists, so that a sample used by
    // many regions is entered once.
    std::unordered_map<std::string, int32_t> sampleIndices;
    std::unordered_set<std::string> unsupported;

    Header header = Header::none;
    std::string defaultPath;
    int noteOffset = 0;
    int octaveOffset = 0;
    // The four levels as full copies. They keep their contents when a header closes; the flags
    // below decide which of them the next header may copy from.
    Settings global, master, group, region;
    SfzCurveSet curves;
    bool masterOpen = false, groupOpen = false, regionOpen = false;
};

} // namespace

// Reads a key number or a note name with its octave, where c4 is 60. The note is written only on
// success. -1 can come only from the numeric form, so it can't be mixed up with a name below the
// range.
bool parseSfzNote(const std::string& text, int& note)
{
    const std::string value = sfzLowerAscii(text);
    if (value.empty())
        return false;
    int64_t number = 0;
    // No note name starts with a digit or a sign, so the first character decides the form. A
    // failed number is refused and not tried as a name.
    if ((value[0] >= '0' && value[0] <= '9') || value[0] == '-' || value[0] == '+')
    {
        if (!sfzParseInteger(value, number) || number < -1 || number > 127)
            return false;
        note = static_cast<int>(number);
        return true;
    }
    // Semitones above the C of the same octave, in letter order from a, so a and b carry the
    // highest values.
    static const int semitones[] = {9, 11, 0, 2, 4, 5, 7}; // a b c d e f g
    if (value[0] < 'a' || value[0] > 'g')
        return false;
    int semitone = semitones[value[0] - 'a'];
    size_t at = 1;
    // A "b" in second place is a flat; in first place it is the note. "b3" has no accidental,
    // "bb3" is B flat. The semitone may leave 0 to 11, which the sum below takes care of: cb4
    // gives 60 - 1 = 59 and b#3 gives 48 + 12 = 60.
    if (at < value.size() && (value[at] == '#' || value[at] == 'b') && at + 1 < value.size())
    {
        semitone += value[at] == '#' ? 1 : -1;
        ++at;
    }
    const char* begin = value.data() + at;
    const char* end = value.data() + value.size();
    int octave = 0;
    // from_chars takes a minus sign, so "c-1" works, and it fails when no octave follows.
    // Comparing the end pointer refuses trailing text as in "c4x".
    const auto result = std::from_chars(begin, end, octave);
    if (result.ec != std::errc() || result.ptr != end || octave < -1 || octave > 9)
        return false;
    // Octave -1 starts at 0: eb4 is 5 * 12 + 3 = 63. The octave test alone isn't enough, as g9 is
    // 127 but g#9 would be 128, and cb-1 would be -1.
    const int n = (octave + 1) * 12 + semitone;
    if (n < 0 || n > 127)
        return false;
    note = n;
    return true;
}

// Drives the whole reading: parseSfzDirectives works through the text and its includes and is
// given the reader as listener, then finish() stores what is still open. On false, error holds the
// reason and out is empty, so callers never see half an instrument.
bool parseSfzText(const std::string& sfzPath, const std::string& text, const SfzTextReader& readInclude,
                  SfzText& out, std::string& error)
{
    // Cleared before the reader is made, since the reader only adds to it and takes indices from
    // the size of its lists.
    out = SfzText();
    OpcodeReader reader(sfzPath, out);
    std::string why;
    if (!parseSfzDirectives(sfzPath, text, readInclude, reader, error))
    {
        out = SfzText();
        return false;
    }
    if (!reader.finish(why))
    {
        // why holds only the reason, so the file's name is put in front of it here.
        error = sfzFileName(sfzPath) + ": " + why;
        out = SfzText();
        return false;
    }
    return true;
}

#include "loaders/SfzInstrumentReader.h"

#include "loaders/FileBytes.h"
#include "loaders/LoadDetail.h"
#include "loaders/SfzReader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>

namespace
{
bool isSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool isNameChar(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string forwardSlashes(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The part of path after its last "/" or "\", for messages.
std::string fileName(const std::string& path)
{
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(last + 1);
}

std::string trimmed(const std::string& text, size_t begin, size_t end)
{
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Numbers as the C locale writes them, whatever the host's locale: the
// leading number of the value; the rest (a unit, a typo) is ignored.
bool parseNumber(const std::string& value, double& number)
{
    const char* begin = value.data();
    const char* end = begin + value.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto result = std::from_chars(begin, end, number);
    return result.ec == std::errc() && std::isfinite(number);
}

bool parseInteger(const std::string& value, int64_t& number)
{
    double d = 0.0;
    if (!parseNumber(value, d) || d < -9.0e15 || d > 9.0e15)
        return false;
    number = static_cast<int64_t>(std::floor(d));
    return true;
}

double clampTo(double v, double lo, double hi) noexcept
{
    return v < lo ? lo : (v > hi ? hi : v);
}

enum class Header
{
    none,
    control,
    global,
    master,
    group,
    region,
    other,
};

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
    bool hasCutoff = false;
    bool hasFilterType = false;
    bool filterTypeKnown = true;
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
    }
};

class Parser
{
public:
    Parser(const std::string& path, const SfzTextReader& reader, SfzText& result)
        : sfzPath(path), folder(parentDirectory(path)), instrumentName(fileName(path)), readInclude(reader),
          out(result)
    {
    }

    bool run(const std::string& text, std::string& error)
    {
        if (!parseFile(text, 0, error))
            return false;
        closeRegion();
        if (out.regions.size() > sfzMaxRegions)
            return fail(error, tooManyRegions());
        out.unsupportedOpcodes.assign(unsupported.begin(), unsupported.end());
        std::sort(out.unsupportedOpcodes.begin(), out.unsupportedOpcodes.end());
        return true;
    }

private:
    bool fail(std::string& error, const std::string& why)
    {
        error = instrumentName + ": " + why;
        return false;
    }

    static std::string tooManyRegions() { return "more than " + std::to_string(sfzMaxRegions) + " regions."; }

    bool parseFile(const std::string& rawText, int depth, std::string& error)
    {
        bytesRead += rawText.size();
        if (bytesRead > sfzMaxTextBytes)
            return fail(error, "text is too large.");
        std::string text = withoutComments(rawText);
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
            text.replace(0, 3, "   "); // a UTF-8 byte order mark, as editors on other systems write
        size_t lineStart = 0;
        while (lineStart < text.size())
        {
            size_t lineEnd = text.find('\n', lineStart);
            if (lineEnd == std::string::npos)
                lineEnd = text.size();
            if (!parseLine(text, lineStart, lineEnd, depth, error))
                return false;
            lineStart = lineEnd + 1;
        }
        return true;
    }

    // Line comments ("//" to the end of the line) and block comments become
    // spaces; line breaks stay, so values still end where their lines do.
    static std::string withoutComments(const std::string& text)
    {
        std::string out(text);
        size_t i = 0;
        while (i < out.size())
        {
            if (out[i] == '/' && i + 1 < out.size() && out[i + 1] == '/')
            {
                while (i < out.size() && out[i] != '\n')
                    out[i++] = ' ';
            }
            else if (out[i] == '/' && i + 1 < out.size() && out[i + 1] == '*')
            {
                out[i] = out[i + 1] = ' ';
                i += 2;
                while (i < out.size() && !(out[i] == '*' && i + 1 < out.size() && out[i + 1] == '/'))
                {
                    if (out[i] != '\n')
                        out[i] = ' ';
                    ++i;
                }
                if (i < out.size())
                {
                    out[i] = out[i + 1] = ' ';
                    i += 2;
                }
            }
            else
                ++i;
        }
        return out;
    }

    // The first c in text[from, end), or end. Searches stay inside their
    // line: one running to the end of the text from every line would make
    // the parse quadratic.
    static size_t findInLine(const std::string& text, char c, size_t from, size_t end)
    {
        if (from >= end)
            return end;
        const void* found = std::memchr(text.data() + from, c, end - from);
        return found == nullptr ? end : static_cast<size_t>(static_cast<const char*>(found) - text.data());
    }

    // Opcode names may be spelt with variables ("label_cc$MOD=").
    static bool isOpcodeNameChar(char c) noexcept { return isNameChar(c) || c == '$'; }

    // The directive word after the "#" at text[at] ("define", "include").
    static std::string_view directiveWord(const std::string& text, size_t at, size_t end)
    {
        size_t wordEnd = at + 1;
        while (wordEnd < end && isNameChar(text[wordEnd]))
            ++wordEnd;
        return std::string_view(text).substr(at + 1, wordEnd - at - 1);
    }

    // Where a value starting at from ends: at the end of the line, at a
    // header, or at white space followed by an opcode name and "=" or by
    // #define or #include. Each character is looked at a bounded number of
    // times, so an endless line of words stays linear.
    static size_t valueEnd(const std::string& text, size_t from, size_t end)
    {
        size_t scan = from;
        while (scan < end)
        {
            if (text[scan] == '<')
                return scan;
            if (!isSpace(text[scan]))
            {
                ++scan;
                continue;
            }
            size_t word = scan;
            while (word < end && isSpace(text[word]))
                ++word;
            if (word < end && text[word] == '#')
            {
                const std::string_view directive = directiveWord(text, word, end);
                if (directive == "define" || directive == "include")
                    return scan;
            }
            size_t wordEnd = word;
            while (wordEnd < end && isOpcodeNameChar(text[wordEnd]))
                ++wordEnd;
            if (wordEnd > word && wordEnd < end && text[wordEnd] == '=')
                return scan;
            scan = wordEnd > word ? wordEnd : word;
        }
        return end;
    }

    // Defines a variable; a name defined again takes the new value.
    void define(const std::string& name, const std::string& value)
    {
        int node = 0;
        for (char c : name)
            node = defineChild(node, c, true);
        if (defineNodes[static_cast<size_t>(node)].value < 0)
        {
            defineNodes[static_cast<size_t>(node)].value = static_cast<int>(defineValues.size());
            defineValues.push_back(value);
        }
        else
            defineValues[static_cast<size_t>(defineNodes[static_cast<size_t>(node)].value)] = value;
    }

    // The child of node for character c (made when create is set), or -1.
    int defineChild(int node, char c, bool create)
    {
        int child = defineNodes[static_cast<size_t>(node)].firstChild;
        while (child >= 0 && defineNodes[static_cast<size_t>(child)].c != c)
            child = defineNodes[static_cast<size_t>(child)].nextSibling;
        if (child >= 0 || !create)
            return child;
        DefineNode made;
        made.c = c;
        made.nextSibling = defineNodes[static_cast<size_t>(node)].firstChild;
        child = static_cast<int>(defineNodes.size());
        defineNodes.push_back(made);
        defineNodes[static_cast<size_t>(node)].firstChild = child;
        return child;
    }

    // text[begin, end) with each $NAME replaced by its value. The name is the
    // longest defined one the characters after "$" begin with ("$KEYS" is
    // $KEYS when defined, else $KEY and "S"); a "$" no defined name follows
    // stays as written. The names live in a tree of characters, so each
    // character is looked at once.
    bool expand(const std::string& text, size_t begin, size_t end, std::string& out, std::string& error)
    {
        out.clear();
        if (defineValues.empty() || std::memchr(text.data() + begin, '$', end - begin) == nullptr)
        {
            out.append(text, begin, end - begin);
            return true;
        }
        size_t i = begin;
        while (i < end)
        {
            if (text[i] != '$')
            {
                out.push_back(text[i++]);
                continue;
            }
            int node = 0;
            int value = -1;
            size_t nameEnd = i + 1;
            for (size_t p = i + 1; p < end && isNameChar(text[p]); ++p)
            {
                node = defineChild(node, text[p], false);
                if (node < 0)
                    break;
                if (defineNodes[static_cast<size_t>(node)].value >= 0)
                {
                    value = defineNodes[static_cast<size_t>(node)].value;
                    nameEnd = p + 1;
                }
            }
            if (value < 0)
            {
                out.push_back(text[i++]);
                continue;
            }
            const std::string& replacement = defineValues[static_cast<size_t>(value)];
            bytesRead += replacement.size();
            if (bytesRead > sfzMaxTextBytes)
                return fail(error, "text is too large.");
            out.append(replacement);
            i = nameEnd;
        }
        return true;
    }

    // One line, text[begin, end): headers, opcodes and directives wherever
    // they stand ("<region> #define $KEY 21 lokey=21 #include \"key.txt\"").
    // Variables are replaced in each opcode name, value and #include path
    // as it is read, so a #define applies from where it stands.
    bool parseLine(const std::string& text, size_t begin, size_t end, int depth, std::string& error)
    {
        size_t i = begin;
        std::string name;
        std::string value;
        while (i < end)
        {
            const char c = text[i];
            if (isSpace(c))
            {
                ++i;
                continue;
            }
            if (c == '<')
            {
                const size_t close = findInLine(text, '>', i + 1, end);
                if (close == end)
                    return true; // an unclosed header: the rest of the line is not read
                openHeader(lowerAscii(text.substr(i + 1, close - i - 1)));
                if (out.regions.size() > sfzMaxRegions)
                    return fail(error, tooManyRegions());
                i = close + 1;
                continue;
            }
            if (c == '#')
            {
                if (!parseDirective(text, i, end, depth, i, error))
                    return false;
                continue;
            }
            // An opcode: a name, "=", and a value (valueEnd).
            size_t nameEnd = i;
            while (nameEnd < end && isOpcodeNameChar(text[nameEnd]))
                ++nameEnd;
            if (nameEnd == i || nameEnd >= end || text[nameEnd] != '=')
            {
                // Not an opcode: the word is skipped.
                size_t next = i + 1;
                while (next < end && !isSpace(text[next]) && text[next] != '<')
                    ++next;
                i = next;
                continue;
            }
            const size_t valueStart = nameEnd + 1;
            const size_t valueStop = valueEnd(text, valueStart, end);
            if (!expand(text, i, nameEnd, name, error) || !expand(text, valueStart, valueStop, value, error))
                return false;
            applyOpcode(lowerAscii(name), trimmed(value, 0, value.size()));
            i = valueStop;
        }
        return true;
    }

    // The directive at text[at] ("#"); next is where the line goes on. A
    // directive that is not ours, or is written wrongly, ends the line.
    bool parseDirective(const std::string& text, size_t at, size_t end, int depth, size_t& next,
                        std::string& error)
    {
        const std::string_view directive = directiveWord(text, at, end);
        size_t p = at + 1 + directive.size();
        next = end;
        while (p < end && isSpace(text[p]))
            ++p;
        if (directive == "define")
        {
            // "#define $NAME value", the value ending as an opcode's does.
            if (p >= end || text[p] != '$')
                return true;
            size_t nameEnd = p + 1;
            while (nameEnd < end && isNameChar(text[nameEnd]))
                ++nameEnd;
            if (nameEnd == p + 1)
                return true;
            const size_t valueStop = valueEnd(text, nameEnd, end);
            std::string value;
            if (!expand(text, nameEnd, valueStop, value, error))
                return false;
            define(text.substr(p + 1, nameEnd - p - 1), trimmed(value, 0, value.size()));
            next = valueStop;
            return true;
        }
        if (directive != "include")
            return true;
        if (p >= end || text[p] != '"')
            return true;
        const size_t close = findInLine(text, '"', p + 1, end);
        if (close == end)
            return true;
        next = close + 1;
        std::string written;
        if (!expand(text, p + 1, close, written, error))
            return false;
        const std::string path = joinPath(folder, forwardSlashes(written));
        if (depth + 1 > sfzMaxIncludeDepth)
            return fail(error,
                        "#include nesting is deeper than " + std::to_string(sfzMaxIncludeDepth) + " files.");
        if (std::find(includeStack.begin(), includeStack.end(), path) != includeStack.end() ||
            path == sfzPath)
            return fail(error, "#include '" + written + "' includes itself.");
        if (++filesRead > sfzMaxIncludedFiles)
            return fail(error, "#include reads too many files.");
        std::string included;
        if (!readInclude || !readInclude(path, included))
            return fail(error, "#include '" + written + "' could not be opened.");
        includeStack.push_back(path);
        const std::string outerFolder = currentFolder;
        currentFolder = parentDirectory(path);
        const bool ok = parseFile(included, depth + 1, error);
        currentFolder = outerFolder;
        includeStack.pop_back();
        return ok;
    }

    void openHeader(const std::string& name)
    {
        closeRegion();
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
            global = Settings();
            masterOpen = groupOpen = false;
        }
        else if (name == "master")
        {
            header = Header::master;
            master = global;
            masterOpen = true;
            groupOpen = false;
        }
        else if (name == "group")
        {
            header = Header::group;
            group = masterOpen ? master : global;
            groupOpen = true;
        }
        else if (name == "region")
        {
            header = Header::region;
            region = groupOpen ? group : (masterOpen ? master : global);
            regionOpen = true;
        }
        else
        {
            header = Header::other;
            unsupported.insert("<" + name + ">");
        }
    }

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
        if (!regionOpen)
            return;
        regionOpen = false;
        Settings& s = region;
        if (s.silent || s.draft.sample < 0)
            return;
        InstrumentRegion& r = s.draft.region;
        if (s.hasCutoff && !s.hasFilterType)
            r.filterType = InstrumentFilterType::LowPass2Pole;
        if (!s.hasCutoff || !s.filterTypeKnown)
            r.filterType = InstrumentFilterType::None;
        if (r.filterType != InstrumentFilterType::None && s.filVeltrackCents != 0.0)
        {
            // fil_veltrack lifts the cutoff at full velocity; the model
            // lowers it below full velocity instead.
            r.cutoffHz *= std::pow(2.0, s.filVeltrackCents / 1200.0);
            r.velocityToCutoffCents = -s.filVeltrackCents;
        }
        out.regions.push_back(s.draft);
    }

    int keyShift() const noexcept { return noteOffset + 12 * octaveOffset; }

    bool noteValue(const std::string& value, int& note) const
    {
        if (!parseSfzNote(value, note))
            return false;
        if (note >= 0)
            note = static_cast<int>(clampTo(note + keyShift(), -1, 127));
        return true;
    }

    int32_t sampleIndex(const std::string& written)
    {
        std::string path = forwardSlashes(written);
        if (!isSampleGenerator(path))
            path = joinPath(folder, joinPath(defaultPath, path));
        const auto found = sampleIndices.find(path);
        if (found != sampleIndices.end())
            return found->second;
        const int32_t index = static_cast<int32_t>(out.samplePaths.size());
        out.samplePaths.push_back(path);
        out.sampleNames.push_back(written);
        // Named in an included file of another folder: that folder is the
        // second place to look.
        std::string besideInclude;
        if (!isSampleGenerator(path) && currentFolder != folder)
        {
            besideInclude = joinPath(currentFolder, joinPath(defaultPath, forwardSlashes(written)));
            if (besideInclude == path)
                besideInclude.clear();
        }
        out.samplePathsBesideInclude.push_back(besideInclude);
        sampleIndices.emplace(path, index);
        return index;
    }

    void applyOpcode(const std::string& name, const std::string& value)
    {
        const auto& table = opcodeTable();
        const auto found = table.find(name);
        if (found == table.end())
        {
            // Names for a user interface (label_cc7, key_label, ...) have
            // nothing to play, so they are not missed either.
            const bool label = name.compare(0, 8, "label_cc") == 0 ||
                               (name.size() > 6 && name.compare(name.size() - 6, 6, "_label") == 0);
            if (header != Header::other && !label)
                unsupported.insert(name);
            return;
        }
        const Op op = found->second;
        // Opcodes of <control>, read wherever they are met.
        switch (op)
        {
        case Op::defaultPath:
            defaultPath = forwardSlashes(value);
            return;
        case Op::noteOffset:
        {
            int64_t v = 0;
            if (parseInteger(value, v))
                noteOffset = static_cast<int>(clampTo(static_cast<double>(v), -127, 127));
            return;
        }
        case Op::octaveOffset:
        {
            int64_t v = 0;
            if (parseInteger(value, v))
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
            if (header == Header::control)
                unsupported.insert(name);
            return;
        }
        SfzRegionDraft& draft = s->draft;
        InstrumentRegion& r = draft.region;
        double d = 0.0;
        int64_t i = 0;
        int note = 0;
        const std::string lower = lowerAscii(value);
        switch (op)
        {
        case Op::sample:
        {
            // A quoted name stands without its quotes.
            const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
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
                r.loKey = r.hiKey = note;
                if (note >= 0)
                {
                    r.rootKey = note;
                    draft.hasRootKey = true;
                    draft.rootFromSample = false;
                }
            }
            break;
        case Op::loVel:
            if (parseInteger(value, i))
                r.loVelocity = static_cast<int>(clampTo(static_cast<double>(i), 0, 127));
            break;
        case Op::hiVel:
            if (parseInteger(value, i))
                r.hiVelocity = static_cast<int>(clampTo(static_cast<double>(i), 0, 127));
            break;
        case Op::loChan:
            if (parseInteger(value, i))
                r.loChannel = static_cast<int>(clampTo(static_cast<double>(i), 1, 16)) - 1;
            break;
        case Op::hiChan:
            if (parseInteger(value, i))
                r.hiChannel = static_cast<int>(clampTo(static_cast<double>(i), 1, 16)) - 1;
            break;
        case Op::pitchKeycenter:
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
            if (parseNumber(value, d))
                r.keytrackCents = clampTo(d, -1200, 1200);
            break;
        case Op::transpose:
            if (parseInteger(value, i))
                r.transpose = static_cast<int>(clampTo(static_cast<double>(i), -127, 127));
            break;
        case Op::tune:
            if (parseNumber(value, d))
                r.tuneCents = clampTo(d, -9600, 9600);
            break;
        case Op::volume:
            if (parseNumber(value, d))
                r.gainDb = clampTo(d, -144, 48);
            break;
        case Op::amplitude:
            if (parseNumber(value, d))
                r.amplitude = clampTo(d, 0, 100) / 100.0;
            break;
        case Op::pan:
            if (parseNumber(value, d))
                r.pan = clampTo(d, -100, 100) / 100.0;
            break;
        case Op::ampVeltrack:
            if (parseNumber(value, d))
                r.ampVelocityTrack = clampTo(d, -100, 100) / 100.0;
            break;
        case Op::ampegDelay:
            if (parseNumber(value, d))
                r.volumeEnvelope.delay = clampTo(d, 0, 100);
            break;
        case Op::ampegAttack:
            if (parseNumber(value, d))
                r.volumeEnvelope.attack = clampTo(d, 0, 100);
            break;
        case Op::ampegHold:
            if (parseNumber(value, d))
                r.volumeEnvelope.hold = clampTo(d, 0, 100);
            break;
        case Op::ampegDecay:
            if (parseNumber(value, d))
                r.volumeEnvelope.decay = clampTo(d, 0, 100);
            break;
        case Op::ampegSustain:
            if (parseNumber(value, d))
                r.volumeEnvelope.sustain = clampTo(d, 0, 100) / 100.0;
            break;
        case Op::ampegRelease:
            if (parseNumber(value, d))
                r.volumeEnvelope.release = clampTo(d, 0, 100);
            break;
        case Op::loopMode:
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
            if (parseInteger(value, i) && i >= 0)
            {
                r.loopStart = static_cast<double>(i);
                draft.hasLoopStart = true;
            }
            break;
        case Op::loopEnd:
            if (parseInteger(value, i) && i >= 0)
            {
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
            if (parseInteger(value, i))
                r.offset = i < 0 ? 0 : i;
            break;
        case Op::end:
            if (parseInteger(value, i))
            {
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
            if (parseInteger(value, i))
                r.group = i;
            break;
        case Op::offBy:
            if (parseInteger(value, i))
            {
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
            if (parseInteger(value, i))
                r.seqLength = static_cast<int>(clampTo(static_cast<double>(i), 1, 100));
            break;
        case Op::seqPosition:
            if (parseInteger(value, i))
                r.seqPosition = static_cast<int>(clampTo(static_cast<double>(i), 1, 100));
            break;
        case Op::loRand:
            if (parseNumber(value, d))
                r.loRandom = clampTo(d, 0, 1);
            break;
        case Op::hiRand:
            if (parseNumber(value, d))
                r.hiRandom = clampTo(d, 0, 1);
            break;
        case Op::swLoKey:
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
            if (parseNumber(value, d))
            {
                r.cutoffHz = clampTo(d, 0, 100000);
                s->hasCutoff = true;
            }
            break;
        case Op::resonance:
            if (parseNumber(value, d))
                r.resonanceDb = clampTo(d, 0, 40);
            break;
        case Op::filType:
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
            if (parseNumber(value, d))
                s->filVeltrackCents = clampTo(d, -9600, 9600);
            break;
        case Op::filKeytrack:
            if (parseNumber(value, d))
                r.cutoffKeytrackCents = clampTo(d, 0, 1200);
            break;
        default:
            break;
        }
    }

    const std::string& sfzPath;
    const std::string folder;
    std::string currentFolder = folder; // of the file being read
    const std::string instrumentName;
    const SfzTextReader& readInclude;
    SfzText& out;

    // The #define names as a tree of characters (node 0 the root), each
    // defined name's last node pointing at its value.
    struct DefineNode
    {
        char c = 0;
        int firstChild = -1;
        int nextSibling = -1;
        int value = -1;
    };
    std::vector<DefineNode> defineNodes = std::vector<DefineNode>(1);
    std::vector<std::string> defineValues;
    std::unordered_map<std::string, int32_t> sampleIndices;
    std::unordered_set<std::string> unsupported;
    std::vector<std::string> includeStack;
    uint64_t bytesRead = 0;
    size_t filesRead = 0;

    Header header = Header::none;
    std::string defaultPath;
    int noteOffset = 0;
    int octaveOffset = 0;
    Settings global, master, group, region;
    bool masterOpen = false, groupOpen = false, regionOpen = false;
};

} // namespace

bool parseSfzNote(const std::string& text, int& note)
{
    const std::string value = lowerAscii(text);
    if (value.empty())
        return false;
    int64_t number = 0;
    if ((value[0] >= '0' && value[0] <= '9') || value[0] == '-' || value[0] == '+')
    {
        if (!parseInteger(value, number) || number < -1 || number > 127)
            return false;
        note = static_cast<int>(number);
        return true;
    }
    static const int semitones[] = {9, 11, 0, 2, 4, 5, 7}; // a b c d e f g
    if (value[0] < 'a' || value[0] > 'g')
        return false;
    int semitone = semitones[value[0] - 'a'];
    size_t at = 1;
    if (at < value.size() && (value[at] == '#' || value[at] == 'b') && at + 1 < value.size())
    {
        semitone += value[at] == '#' ? 1 : -1;
        ++at;
    }
    const char* begin = value.data() + at;
    const char* end = value.data() + value.size();
    int octave = 0;
    const auto result = std::from_chars(begin, end, octave);
    if (result.ec != std::errc() || result.ptr != end || octave < -1 || octave > 9)
        return false;
    const int n = (octave + 1) * 12 + semitone;
    if (n < 0 || n > 127)
        return false;
    note = n;
    return true;
}

bool parseSfzText(const std::string& sfzPath, const std::string& text, const SfzTextReader& readInclude,
                  SfzText& out, std::string& error)
{
    out = SfzText();
    Parser parser(sfzPath, readInclude, out);
    if (!parser.run(text, error))
    {
        out = SfzText();
        return false;
    }
    return true;
}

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
    std::string resolved = path[0] == '/' ? "/" : "";
    size_t at = path[0] == '/' ? 1 : 0;
    while (at <= path.size())
    {
        size_t next = path.find('/', at);
        if (next == std::string::npos)
            next = path.size();
        const std::string part = path.substr(at, next - at);
        at = next + 1;
        if (part.empty() || part == "." || part == "..")
        {
            if (!part.empty())
                resolved += part + (next < path.size() ? "/" : "");
            continue;
        }
        const std::string asWritten = resolved + part;
        std::string chosen;
        if (platform::pathExists(asWritten.c_str()))
            chosen = part;
        else if (DIR* dir = opendir(resolved.empty() ? "." : resolved.c_str()))
        {
            const std::string wanted = lowerAscii(part);
            while (const dirent* entry = readdir(dir))
                if (lowerAscii(entry->d_name) == wanted)
                {
                    chosen = entry->d_name;
                    break;
                }
            closedir(dir);
        }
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
    if (error != "Sample file could not be opened.")
        return false;
    const std::string other = findIgnoringCase(path);
    if (other.empty() || other == path)
        return false;
    return readSampleFile(other, sample, error);
}

bool buildSfzInstrument(const std::string& sfzPath, const SfzText& text, const SfzSampleReader& readSample,
                        InstrumentDescription& out, std::string& error)
{
    const std::string instrumentName = fileName(sfzPath);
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
            const std::string& second = index < text.samplePathsBesideInclude.size()
                                            ? text.samplePathsBesideInclude[index]
                                            : std::string();
            if (!ok && why == "Sample file could not be opened." && !second.empty())
            {
                std::string secondWhy;
                ok = readOne(second, file, secondWhy);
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
        if (r.end < 0 || r.end > frames)
            r.end = frames;
        if (r.offset >= r.end)
            continue;
        if (!draft.hasRootKey && (draft.rootFromSample || file.generated) && sample.fileRootKey >= 0)
            r.rootKey = sample.fileRootKey;
        if (draft.rootFromSample && sample.fileRootKey >= 0)
            r.pitchCorrectionCents = -sample.fileTuneCents; // the file's pitch lies above its root key

        // Loop points: the opcodes', else the file's, else the whole sample.
        const bool opcodeLoop = draft.hasLoopStart || draft.hasLoopEnd;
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
        if (r.loopEnd > static_cast<double>(r.end))
            r.loopEnd = static_cast<double>(r.end);
        if (!draft.hasLoopMode)
            r.loopMode = (opcodeLoop || sample.fileHasLoop) ? InstrumentLoopMode::Continuous
                                                            : InstrumentLoopMode::NoLoop;
        const bool loops =
            r.loopMode == InstrumentLoopMode::Continuous || r.loopMode == InstrumentLoopMode::Sustain;
        if (loops && !(r.loopStart < r.loopEnd))
            r.loopMode = InstrumentLoopMode::NoLoop; // nothing to loop over
        if (r.swLoKey > r.swHiKey)
            r.swLoKey = r.swHiKey = -1;
        r.sample = file.sample;
        r.panLaw = InstrumentPanLaw::Sfz;
        result.regions.push_back(std::move(r));
    }
    if (result.regions.empty())
    {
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
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    result.name = name;
    result.unsupportedOpcodes = text.unsupportedOpcodes;
    out = std::move(result);
    return true;
}

bool readSfzInstrument(const char* path, InstrumentDescription& out, std::string& error)
{
    const std::string sfzPath = path != nullptr ? path : "";
    auto readText = [](const std::string& file, std::string& text)
    {
        std::vector<uint8_t> bytes;
        if (!readWholeFile(file.c_str(), bytes) || bytes.size() > sfzMaxTextBytes)
            return false;
        text.assign(bytes.begin(), bytes.end());
        return true;
    };
    std::string text;
    if (sfzPath.empty() || !readText(sfzPath, text))
    {
        error = fileName(sfzPath) + ": SFZ file could not be opened.";
        return false;
    }
    SfzText parsed;
    if (!parseSfzText(sfzPath, text, readText, parsed, error))
        return false;
    return buildSfzInstrument(sfzPath, parsed, SfzSampleReader(), out, error);
}

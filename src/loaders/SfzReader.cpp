#include "loaders/SfzReader.h"

#include "loaders/FileBytes.h"
#include "loaders/LoadDetail.h"
#include "loaders/SfzInstrumentReader.h"
#include "loaders/WavReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace
{
// The C library's isspace in the "C" locale, independent of the host's locale.
bool isSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char lowerAscii(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerCopy(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), lowerAscii);
    return lower;
}

// Characters that make up an opcode name: a match preceded by one of these is
// the tail of a longer name (lokey= for key) and does not count.
bool isNameChar(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isSeparator(char c) noexcept
{
    return c == '/' || c == '\\';
}

bool hasDriveLetter(const std::string& path) noexcept
{
    return path.size() >= 3 && path[1] == ':';
}

// SFZ files written elsewhere use "\" between folders; here it is "/".
std::string withForwardSlashes(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}
} // namespace

std::string readTextFile(const char* path, std::string& error)
{
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes))
    {
        error = "SFZ file could not be opened.";
        return std::string();
    }
    return std::string(bytes.begin(), bytes.end());
}

std::string stripLineComments(const std::string& text)
{
    // Each search stays inside its own line, so the whole text is read once
    // (a search for "//" running to the end of the text from every line
    // start made many short lines quadratic).
    std::string out;
    out.reserve(text.size() + 1);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* line = begin;
    while (line < end)
    {
        const char* lineEnd =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (lineEnd == nullptr)
            lineEnd = end;
        const char* keepEnd = lineEnd;
        for (const char* p = line; p + 1 < lineEnd; ++p)
        {
            p = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(lineEnd - p)));
            if (p == nullptr || p + 1 >= lineEnd)
                break;
            if (p[1] == '/')
            {
                keepEnd = p;
                break;
            }
        }
        out.append(line, static_cast<size_t>(keepEnd - line));
        out.push_back('\n');
        line = lineEnd + 1;
    }
    return out;
}

std::string findOpcodeValue(const std::string& text, const std::string& name)
{
    if (name.empty())
        return std::string();
    const std::string lower = lowerCopy(text);
    const std::string key = lowerCopy(name) + "=";
    size_t at = lower.find(key);
    while (at != std::string::npos && at > 0 && isNameChar(lower[at - 1]))
        at = lower.find(key, at + 1);
    if (at == std::string::npos)
        return std::string();

    size_t pos = at + key.size();
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    if (pos < text.size() && text[pos] == '"' && pos + 1 < text.size())
    {
        const size_t close = text.find('"', pos + 1);
        if (close != std::string::npos)
            return text.substr(pos + 1, close - pos - 1);
    }
    size_t end = pos;
    while (end < text.size() && !isSpace(text[end]))
        ++end;
    return text.substr(pos, end - pos);
}

int32_t findIntOpcode(const std::string& text, const std::string& name, int32_t fallback)
{
    const std::string value = findOpcodeValue(text, name);
    size_t pos = 0;
    while (pos < value.size() && isSpace(value[pos]))
        ++pos;
    bool negative = false;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-'))
    {
        negative = value[pos] == '-';
        ++pos;
    }
    if (pos >= value.size() || value[pos] < '0' || value[pos] > '9')
        return fallback;
    // Accumulate in 64 bits; once past the 32-bit range the value is refused,
    // so the accumulator never gets near its own limit.
    int64_t magnitude = 0;
    constexpr int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    for (; pos < value.size() && value[pos] >= '0' && value[pos] <= '9'; ++pos)
    {
        magnitude = magnitude * 10 + (value[pos] - '0');
        if (magnitude > limit)
            return fallback;
    }
    const int64_t result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<int32_t>::max() || result < std::numeric_limits<int32_t>::min())
        return fallback;
    return static_cast<int32_t>(result);
}

std::string parentDirectory(const std::string& path)
{
    const size_t last = path.find_last_of("/\\");
    if (last == std::string::npos)
        return std::string();
    if (last == 0 && path[0] == '/')
        return "/"; // a file directly in the root folder
    return path.substr(0, last);
}

std::string joinPath(const std::string& base, const std::string& path)
{
    if (path.empty() || hasDriveLetter(path) || path[0] == '/' || base.empty())
        return path;
    if (isSeparator(base.back()))
        return base + path;
    return base + "/" + path;
}

bool resolveSfzSample(const std::string& fileText, const std::string& sfzPath, int32_t rootKey,
                      SfzSampleChoice& choice, std::string& error)
{
    const std::string text = stripLineComments(fileText);
    if (text.empty())
    {
        error = "SFZ file is empty.";
        return false;
    }
    const std::string sample = withForwardSlashes(findOpcodeValue(text, "sample"));
    if (sample.empty())
    {
        error = "SFZ has no sample= opcode.";
        return false;
    }
    std::string folder = parentDirectory(sfzPath);
    const std::string defaultPath = withForwardSlashes(findOpcodeValue(text, "default_path"));
    if (!defaultPath.empty())
        folder = joinPath(folder, defaultPath);

    int32_t key = findIntOpcode(text, "pitch_keycenter", rootKey);
    key = findIntOpcode(text, "root_key", key);
    key = findIntOpcode(text, "key", key);

    choice.samplePath = joinPath(folder, sample);
    choice.sampleValue = sample;
    choice.folder = folder;
    choice.rootKey = key;
    return true;
}

namespace
{
// The first region's sample of the text as the whole-instrument reader
// reads it, #include and #define expanded: for files whose own text names
// no sample (every sample= in included files) or names it through a
// variable. False with the reader's message, or "SFZ has no sample=
// opcode." when no region names one.
bool resolveExpandedSample(const std::string& fileText, const std::string& sfzPath, int32_t rootKey,
                           SfzSampleChoice& choice, std::string& error)
{
    const auto readInclude = [](const std::string& file, std::string& text)
    {
        std::vector<uint8_t> bytes;
        if (!readWholeFile(file.c_str(), bytes) || bytes.size() > sfzMaxTextBytes)
            return false;
        text.assign(bytes.begin(), bytes.end());
        return true;
    };
    SfzText parsed;
    if (!parseSfzText(sfzPath, fileText, readInclude, parsed, error))
        return false;
    for (const SfzRegionDraft& draft : parsed.regions)
    {
        if (draft.sample < 0 || static_cast<size_t>(draft.sample) >= parsed.samplePaths.size())
            continue;
        const size_t index = static_cast<size_t>(draft.sample);
        choice.samplePath = parsed.samplePaths[index];
        choice.sampleValue = withForwardSlashes(parsed.sampleNames[index]);
        choice.folder = parentDirectory(choice.samplePath);
        choice.rootKey = draft.hasRootKey ? draft.region.rootKey : rootKey;
        return true;
    }
    error = "SFZ has no sample= opcode.";
    return false;
}
} // namespace

bool loadSfzInstrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error)
{
    std::string openError;
    const std::string text = readTextFile(path, openError);
    if (!openError.empty())
    {
        error = openError;
        return false;
    }
    const std::string sfzPath = path ? path : "";
    SfzSampleChoice choice;
    if (!resolveSfzSample(text, sfzPath, rootKey, choice, error))
    {
        if (error != "SFZ has no sample= opcode.")
            return false;
        if (!resolveExpandedSample(text, sfzPath, rootKey, choice, error))
            return false;
    }
    else if (choice.sampleValue.find('$') != std::string::npos)
    {
        // A value spelt with a variable is only known once it is expanded.
        SfzSampleChoice expanded;
        std::string expandedError;
        if (resolveExpandedSample(text, sfzPath, rootKey, expanded, expandedError))
            choice = expanded;
    }
    if (loadWavInstrument(choice.samplePath.c_str(), choice.rootKey, loaded, error))
        return true;
    if (!platform::pathExists(choice.samplePath.c_str()) && errno == ENOENT)
        noteLoadDetail(path, "sample '" + choice.sampleValue + "' not found in " +
                                 (choice.folder.empty() ? std::string(".") : choice.folder));
    return false;
}

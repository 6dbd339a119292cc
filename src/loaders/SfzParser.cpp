#include "loaders/SfzParser.h"

#include "loaders/SfzReader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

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

std::string trimmed(const std::string& text, size_t begin, size_t end)
{
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

class DirectiveParser
{
public:
    DirectiveParser(const std::string& path, const SfzTextReader& reader, SfzParserListener& target)
        : sfzPath(path), folder(parentDirectory(path)), instrumentName(sfzFileName(path)),
          readInclude(reader), listener(target)
    {
    }

    bool run(const std::string& text, std::string& error) { return parseFile(text, 0, error); }

private:
    bool fail(std::string& error, const std::string& why)
    {
        error = instrumentName + ": " + why;
        return false;
    }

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
                std::string why;
                if (!listener.onHeader(sfzLowerAscii(text.substr(i + 1, close - i - 1)), why))
                    return fail(error, why);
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
            listener.onOpcode(sfzLowerAscii(name), trimmed(value, 0, value.size()), currentFolder);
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
        const std::string path = joinPath(folder, sfzForwardSlashes(written));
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

    const std::string& sfzPath;
    const std::string folder;
    std::string currentFolder = folder; // of the file being read
    const std::string instrumentName;
    const SfzTextReader& readInclude;
    SfzParserListener& listener;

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
    std::vector<std::string> includeStack;
    uint64_t bytesRead = 0;
    size_t filesRead = 0;
};
} // namespace

bool parseSfzDirectives(const std::string& sfzPath, const std::string& text, const SfzTextReader& readInclude,
                        SfzParserListener& listener, std::string& error)
{
    DirectiveParser parser(sfzPath, readInclude, listener);
    return parser.run(text, error);
}

std::string sfzLowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string sfzForwardSlashes(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string sfzFileName(const std::string& path)
{
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(last + 1);
}

// Numbers as the C locale writes them, whatever the host's locale: the
// leading number of the value; the rest (a unit, a typo) is ignored.
bool sfzParseNumber(const std::string& value, double& number)
{
    const char* begin = value.data();
    const char* end = begin + value.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto result = std::from_chars(begin, end, number);
    return result.ec == std::errc() && std::isfinite(number);
}

bool sfzParseInteger(const std::string& value, int64_t& number)
{
    double d = 0.0;
    if (!sfzParseNumber(value, d) || d < -9.0e15 || d > 9.0e15)
        return false;
    number = static_cast<int64_t>(std::floor(d));
    return true;
}

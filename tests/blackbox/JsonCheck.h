/*
 * Decides whether a text is well-formed UTF-8 and holds exactly one JSON value, answering only yes
 * or no. isValidJson checks the bytes first and then runs a recursive-descent parse, so the parser
 * need not judge bytes of 0x80 and above. Parser's methods share one read position that only moves
 * forward: a construct's method starts at its first character and, on success, leaves the position
 * just past it. On failure the position stays where the fault was found and false is passed
 * straight up, so a Parser serves for a single call of document().
 */
#pragma once
// Strict checks of the texts the engine returns: well-formed UTF-8, and JSON
// as RFC 8259 defines it (no raw control characters in strings, only the
// escapes it names, numbers in its grammar, nothing after the value).

#include <cctype>
#include <cstddef>
#include <string>

namespace jsoncheck
{
inline bool isValidUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;)
    {
        const unsigned char c = p[i];
        size_t length = 0;
        // Bounds for the second byte only; later bytes may span 0x80 to 0xBF. Four lead bytes
        // narrow them below.
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80)
            length = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
        {
            length = 3;
            // E0 80 80 would spell in three bytes what fits in fewer, so after E0 the second byte
            // starts at A0.
            low = c == 0xE0 ? 0xA0 : 0x80;
            // ED A0 80 would be the surrogate U+D800, which UTF-8 excludes.
            high = c == 0xED ? 0x9F : 0xBF;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            // F4 8F BF BF is U+10FFFF, the last code point; F4 90 would go past it.
            high = c == 0xF4 ? 0x8F : 0xBF;
        }
        else
            return false;
        // Keeps p[i + k] below in bounds: E2 82 at the end of the text needs three bytes, has two,
        // and fails here.
        if (i + length > n)
            return false;
        for (size_t k = 1; k < length; ++k)
        {
            const unsigned char d = p[i + k];
            if (k == 1 ? (d < low || d > high) : (d < 0x80 || d > 0xBF))
                return false;
        }
        i += length;
    }
    return true;
}

class Parser
{
public:
    // Holds a reference, not a copy: the text must outlive the Parser.
    explicit Parser(const std::string& text) : s(text) {}

    bool document()
    {
        space();
        if (!value(0))
            return false;
        space();
        return at == s.size();
    }

private:
    bool value(int depth)
    {
        // Bounds the recursion. The outermost value has depth 0, so 65 nested arrays pass if the
        // innermost is empty, while a value inside that one has depth 65 and fails.
        if (depth > 64 || at >= s.size())
            return false;
        switch (s[at])
        {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }
    bool object(int depth)
    {
        ++at;
        space();
        if (peek('}'))
            return ++at, true;
        for (;;)
        {
            space();
            if (!string())
                return false;
            space();
            if (!peek(':'))
                return false;
            ++at;
            space();
            if (!value(depth + 1))
                return false;
            space();
            if (peek('}'))
                return ++at, true;
            // After a comma the loop demands another string, so {"a":1,} fails at the closing
            // brace.
            if (!peek(','))
                return false;
            ++at;
        }
    }
    bool array(int depth)
    {
        ++at;
        space();
        if (peek(']'))
            return ++at, true;
        for (;;)
        {
            space();
            if (!value(depth + 1))
                return false;
            space();
            if (peek(']'))
                return ++at, true;
            if (!peek(','))
                return false;
            ++at;
        }
    }
    bool string()
    {
        if (!peek('"'))
            return false;
        for (++at; at < s.size(); ++at)
        {
            // Unsigned, or bytes from 0x80 up could turn negative and be refused as control
            // characters.
            const unsigned char c = static_cast<unsigned char>(s[at]);
            if (c == '"')
                return ++at, true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (++at >= s.size())
                return false;
            const char e = s[at];
            if (e == 'u')
            {
                for (int k = 0; k < 4; ++k)
                    if (++at >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at])))
                        return false;
            }
            else if (std::string("\"\\/bfnrt").find(e) == std::string::npos)
                return false;
        }
        return false;
    }
    bool number()
    {
        const size_t start = at;
        if (peek('-'))
            ++at;
        // A leading zero ends the integer part: for "01" this method succeeds after the 0, and
        // document() then fails on the 1 left over.
        if (peek('0'))
            ++at;
        else if (!digits())
            return false;
        if (peek('.'))
        {
            ++at;
            if (!digits())
                return false;
        }
        if (peek('e') || peek('E'))
        {
            ++at;
            if (peek('+') || peek('-'))
                ++at;
            if (!digits())
                return false;
        }
        return at > start;
    }
    bool digits()
    {
        const size_t start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9')
            ++at;
        return at > start;
    }
    bool literal(const char* word)
    {
        const std::string w(word);
        // compare clips to what is left of the text, so a cut-off "tru" is simply unequal.
        if (s.compare(at, w.size(), w) != 0)
            return false;
        at += w.size();
        return true;
    }
    bool peek(char c) const { return at < s.size() && s[at] == c; }
    void space()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r'))
            ++at;
    }

    const std::string& s;
    size_t at = 0;
};

// Valid UTF-8 and one valid JSON value.
inline bool isValidJson(const std::string& text)
{
    return isValidUtf8(text) && Parser(text).document();
}
} // namespace jsoncheck

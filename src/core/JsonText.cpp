/*
 * Builds JSON text by appending to a string the caller owns. The string writers all go through
 * appendJsonEscaped, which walks the input once, handles ASCII byte by byte and asks
 * utf8SequenceLength whether the bytes at any other position are to be kept or replaced. The
 * number writers format into a stack buffer first, so only the target string can allocate.
 */
#include "core/JsonText.h"

#include <charconv>
#include <cmath>

namespace
{

void appendControlEscape(std::string& out, unsigned code)
{
    static constexpr char hex[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', '0', '0', hex[(code >> 4) & 0xF], hex[code & 0xF]};
    out.append(escape, sizeof(escape));
}
} // namespace

void appendJsonEscaped(std::string& out, std::string_view text)
{
    size_t invalid = 0;
    for (size_t at = 0; at < text.size();)
    {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and pass as
        // ASCII.
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80)
        {
            ++at;
            switch (c)
            {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    appendControlEscape(out, c);
                else
                    out += static_cast<char>(c);
                break;
            }
            continue;
        }
        const size_t length = utf8SequenceLength(text, at, &invalid);
        if (length == 0)
        {
            out += utf8ReplacementCharacter;
            at += invalid;
        }
        else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F)
        {
            // U+0080-U+009F, the second set of control characters.
            appendControlEscape(out, static_cast<unsigned char>(text[at + 1]));
            at += 2;
        }
        else
        {
            out.append(text.data() + at, length);
            at += length;
        }
    }
}

std::string escapeJsonString(std::string_view text)
{
    std::string out;
    // Enough when nothing is escaped or replaced; otherwise the string may grow again.
    out.reserve(text.size());
    appendJsonEscaped(out, text);
    return out;
}

void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    appendJsonEscaped(out, text);
    out += '"';
}

void appendJsonNumber(std::string& out, double value)
{
    if (!std::isfinite(value))
    {
        out += "null";
        return;
    }
    // to_chars in general format with precision 6 is "%.6g" in the classic
    // locale, whatever locale the host application has set.
    char buffer[32];
    // Six significant digits keep even "-1.23457e-308" at 13 characters, so the buffer cannot run
    // out and result.ec needs no check.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

void appendJsonInt(std::string& out, int64_t value)
{
    char buffer[24];
    // The longest value, -9223372036854775808, takes 20 characters.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

void appendJsonBool(std::string& out, bool value)
{
    out += value ? "true" : "false";
}

/*
 * Appends JSON text to a string the caller owns, checking or repairing UTF-8 on the way. One
 * decoding step, utf8SequenceLength, serves the validity check, the repairing copy and the
 * escaper, so all three agree on what is ill-formed. The two writers advance by the length it
 * returns, or by the invalid length when it returns 0; both are at least 1, so their loops end.
 * Numbers take another path, through to_chars into a stack buffer.
 */
#include "engine/JsonText.h"

#include <charconv>
#include <cmath>

namespace
{
// Length of the well-formed UTF-8 sequence at text[at], or 0 when it is
// ill-formed; then *invalidLength is the length of its maximal ill-formed
// part (at least 1), which one U+FFFD replaces.
size_t utf8SequenceLength(std::string_view text, size_t at, size_t* invalidLength) noexcept
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    *invalidLength = 1;
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    // C0 and C1 could only begin overlong forms of ASCII, and 80 to BF are continuation bytes, so
    // these leads reach the final return with an invalid length of 1.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        else if (lead == 0xED)
            high = 0x9F; // surrogates above
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    }
    else
        return 0;
    // Only the second byte has a range that depends on the lead. When byte i fails or lies past
    // the end, the i bytes before it are the ill-formed part: E2 82 at the end of the text gives
    // 2, while ED A0 80 fails at i = 1 and gives 1.
    for (size_t i = 1; i < length; ++i)
    {
        if (at + i >= text.size())
        {
            *invalidLength = i;
            return 0;
        }
        const unsigned char c = byte(at + i);
        const bool inRange = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!inRange)
        {
            *invalidLength = i;
            return 0;
        }
    }
    return length;
}

constexpr char replacementCharacter[] = "\xEF\xBF\xBD";

void appendControlEscape(std::string& out, unsigned code)
{
    static constexpr char hex[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', '0', '0', hex[(code >> 4) & 0xF], hex[code & 0xF]};
    out.append(escape, sizeof(escape));
}
} // namespace

bool isValidUtf8(std::string_view text) noexcept
{
    size_t invalid = 0;
    for (size_t at = 0; at < text.size();)
    {
        if (static_cast<unsigned char>(text[at]) < 0x80)
        {
            ++at;
            continue;
        }
        const size_t length = utf8SequenceLength(text, at, &invalid);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

void appendValidUtf8(std::string& out, std::string_view text)
{
    size_t invalid = 0;
    for (size_t at = 0; at < text.size();)
    {
        const size_t length = utf8SequenceLength(text, at, &invalid);
        if (length == 0)
        {
            // One replacement per ill-formed part: ED A0 80 yields three, because A0 and 80 then
            // fail as leads themselves. The output can therefore be longer than text.
            out += replacementCharacter;
            at += invalid;
            continue;
        }
        out.append(text.data() + at, length);
        at += length;
    }
}

void appendJsonEscaped(std::string& out, std::string_view text)
{
    size_t invalid = 0;
    for (size_t at = 0; at < text.size();)
    {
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
            out += replacementCharacter;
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
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

void appendJsonInt(std::string& out, int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    // to_chars writes no terminating zero; result.ptr marks the end.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, result.ptr);
}

void appendJsonBool(std::string& out, bool value)
{
    out += value ? "true" : "false";
}

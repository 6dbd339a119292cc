/*
 * Tests a plug-in URI by its scheme, its single bytes and then its UTF-8 form, and separately
 * copies text into a bounded, printable string for messages. Both leave the decision on whether a
 * sequence is valid to isValidUtf8; sequenceLength only tells the copy how many bytes to hand it.
 */
#include "plugins/lv2/Lv2PluginUri.h"

#include "core/Utf8.h"

#include <cstring>

namespace
{
bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter(char c)
{
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the UTF-8 sequence that starts with lead, 0 when lead
// cannot start one.
size_t sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    // 0xc0 and 0xc1 could start only overlong forms, so they give 0, as do continuation bytes and
    // anything above 0xf4.
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}
} // namespace

bool isAcceptableLv2Uri(const std::string& uri) noexcept
{
    if (uri.empty() || uri.size() > maximumLv2UriBytes || !isAsciiLetter(uri[0]))
        return false;
    size_t colon = 1;
    while (colon < uri.size() && isSchemeCharacter(uri[colon]))
        ++colon;
    if (colon >= uri.size() || uri[colon] != ':')
        return false;
    for (const char c : uri)
    {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass here and are judged by isValidUtf8 below.
        if (byte <= 0x20 || byte == 0x7f || std::strchr("<>\"{}|^`\\", c) != nullptr)
            return false;
    }
    return isValidUtf8(uri);
}

std::string shortenedForMessage(const std::string& text, size_t bytes)
{
    try
    {
        const bool cut = text.size() > bytes;
        const size_t end = cut ? bytes : text.size();
        std::string out;
        // No step writes more bytes than it reads, so only the 3 bytes of the ellipsis can exceed
        // end.
        out.reserve(end + 3);
        for (size_t i = 0; i < end;)
        {
            const auto lead = static_cast<unsigned char>(text[i]);
            const size_t length = sequenceLength(lead);
            if (length == 1)
            {
                out += lead < 0x20 || lead == 0x7f ? ' ' : text[i];
                ++i;
                continue;
            }
            // With a cut at 200, a valid 3-byte character starting at 199 ends the text after 199
            // bytes. A sequence that is broken in the full text too becomes '?' instead.
            if (length != 0 && i + length > end && i + length <= text.size() &&
                isValidUtf8(text.substr(i, length)))
                break; // a whole character the cut would split
            if (length != 0 && i + length <= end && isValidUtf8(text.substr(i, length)))
            {
                out.append(text, i, length);
                i += length;
            }
            else
            {
                // Steps one byte only, so a valid character right after a bad lead byte is kept.
                out += '?';
                ++i;
            }
        }
        if (cut)
            out += "\xe2\x80\xa6";
        return out;
    }
    catch (...)
    {
        return std::string();
    }
}

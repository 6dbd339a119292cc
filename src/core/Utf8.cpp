/*
 * Finds where UTF-8 sequences end, without decoding them. utf8SequenceLength judges one sequence
 * by its lead byte and the range this allows for the second byte; the other two functions step
 * through a text with it, one stopping at the first fault, the other replacing each fault and
 * going on.
 */
#include "core/Utf8.h"

// The lead byte is read unchecked, so at must be below text.size().
size_t utf8SequenceLength(std::string_view text, size_t at, size_t* invalidLength) noexcept
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    *invalidLength = 1;
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    // C0 and C1 could only begin overlong forms, so they end in the last branch, as stray
    // continuation bytes do, with an invalid length of 1.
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
    for (size_t i = 1; i < length; ++i)
    {
        // Text that ends inside a sequence: a final E2 82 gives 2, one replacement for both bytes.
        if (at + i >= text.size())
        {
            *invalidLength = i;
            return 0;
        }
        const unsigned char c = byte(at + i);
        // The byte that fails is not counted, since it may start a sequence itself: for E2 41 the
        // invalid length is 1 and 41 is read next.
        const bool inRange = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!inRange)
        {
            *invalidLength = i;
            return 0;
        }
    }
    return length;
}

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
            out += utf8ReplacementCharacter;
            at += invalid;
            continue;
        }
        out.append(text.data() + at, length);
        at += length;
    }
}

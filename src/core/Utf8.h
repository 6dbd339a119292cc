#pragma once
// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), and the repair every text the engine returns goes through: each
// maximal ill-formed part becomes one U+FFFD (as Unicode recommends and
// browsers do).
//
// Threads: any. No state, no lock; appendValidUtf8 allocates only when the
// target string lacks capacity.

#include <cstddef>
#include <string>
#include <string_view>

// U+FFFD in UTF-8.
inline constexpr char utf8ReplacementCharacter[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at text[at], or 0 when it is
// ill-formed; then *invalidLength is the length of its maximal ill-formed
// part (at least 1), which one U+FFFD replaces.
size_t utf8SequenceLength(std::string_view text, size_t at, size_t* invalidLength) noexcept;

// True when text is well-formed UTF-8.
bool isValidUtf8(std::string_view text) noexcept;

// Appends text with every ill-formed part replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view text);

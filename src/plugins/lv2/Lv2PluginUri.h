#pragma once
// The checks an LV2 plug-in URI from a host passes before LV2's libraries
// see it (lilv and sord print whatever they cannot map to standard error),
// and the short form of a URI for messages. Plain C++17, no JUCE.
//
// Threads: any; no state.

#include <cstddef>
#include <string>

// Longer URIs are refused: no plug-in has one.
constexpr size_t maximumLv2UriBytes = 4096;

// Bytes of a host's text kept in a message.
constexpr size_t messageTextBytes = 200;

// An absolute URI (RFC 3986: a scheme of a letter and then letters, digits,
// '+', '-' or '.', then ':'), valid UTF-8, of at most maximumLv2UriBytes,
// without spaces, control characters or the characters Turtle does not allow
// in an IRI (<>"{}|^`\).
bool isAcceptableLv2Uri(const std::string& uri) noexcept;

// The text for a message: whole if it has at most `bytes` bytes, else its
// first `bytes` bytes cut back to a whole character and "…". Control
// characters become spaces and bytes that are not UTF-8 '?'.
std::string shortenedForMessage(const std::string& text, size_t bytes = messageTextBytes);

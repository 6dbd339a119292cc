#pragma once
// Writing rules shared by every text the engine returns. JSON: '"' and '\\'
// escaped, tab, line feed and carriage return as \t \n \r, every other
// control character (U+0000-U+001F, U+007F-U+009F) as \u00XX; numbers as
// "%.6g" in the classic locale, integers in plain decimal, literal
// true/false, no white space. Values that are not finite are written as null.
// Every text comes out as valid UTF-8: a byte sequence that is not UTF-8 is
// replaced by U+FFFD, one for each maximal ill-formed part (as Unicode
// recommends and browsers do).
//
// Threads: any. The helpers keep no state and take no lock; the append
// functions allocate only when the target string lacks capacity, so the audio
// thread may use them on a string whose capacity was reserved beforehand.

#include "core/Utf8.h"

#include <cstdint>
#include <string>
#include <string_view>

// Returns text escaped for the inside of a JSON string (see above).
std::string escapeJsonString(std::string_view text);

// Appends a double quote, the escaped body of text and a double quote.
void appendJsonString(std::string& out, std::string_view text);

// Appends the escaped body of text only, without quotes.
void appendJsonEscaped(std::string& out, std::string_view text);

// Appends value as "%.6g" writes it in the classic locale ("120", "11.61",
// "1e+06", "1.23457e+08", "1e-05"); "null" when value is not finite.
void appendJsonNumber(std::string& out, double value);

// Appends value in decimal, "-" for negative values, no grouping.
void appendJsonInt(std::string& out, int64_t value);

// Appends the literal true or false.
void appendJsonBool(std::string& out, bool value);

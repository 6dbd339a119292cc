#pragma once
// Writing rules shared by every JSON text of the engine: five escaped bytes,
// numbers as "%.6g" in the classic locale, integers in plain decimal, literal
// true/false, no white space. Values that are not finite are written as null.
//
// Threads: any. The helpers keep no state and take no lock; the append
// functions allocate only when the target string lacks capacity, so the audio
// thread may use them on a string whose capacity was reserved beforehand.

#include <cstdint>
#include <string>
#include <string_view>

// Returns text with '"', '\\', tab, line feed and carriage return escaped;
// every other byte (other control bytes, UTF-8 sequences) is copied unchanged.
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

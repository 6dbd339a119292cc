/*
 * Pins down the text that the JSON helpers append for numbers, integers, booleans and strings, and
 * how they repair broken UTF-8. Tables fix exact results at the edges, while seeded random runs
 * compare numbers with printf and check general properties of escaped strings. Escaping and UTF-8
 * repair are tested together because escapeJsonString has to do both in one call.
 */
#include "core/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

namespace
{
std::string number(double value)
{
    std::string out;
    appendJsonNumber(out, value);
    return out;
}
} // namespace

TEST(JsonText, NumbersAreWrittenAsSixSignificantDigits)
{
    // Exponent form begins when the rounded value needs more than six integer digits: 999999.4
    // rounds to 999999, but 999999.5 rounds up to 1000000 and becomes 1e+06. At the small end
    // 0.0001 stays plain and 0.00001 does not. Widening 0.8f to double adds stray digits beyond
    // the sixth, which rounding hides. JSON has no infinity or NaN, hence null.
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double value;
        const char* text;
    } cases[] = {
        {120.0, "120"},
        {44100.0, "44100"},
        {11.609977, "11.61"},
        {10.666667, "10.6667"},
        {0.5, "0.5"},
        {0.0, "0"},
        {128.5, "128.5"},
        {100.0, "100"},
        {-0.5, "-0.5"},
        {123456.0, "123456"},
        {999999.4, "999999"},
        {999999.5, "1e+06"},
        {1000000.0, "1e+06"},
        {123456789.0, "1.23457e+08"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-300, "1.5e-300"},
        {static_cast<double>(0.8f), "0.8"},
        {inf, "null"},
        {-inf, "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(number(c.value), c.text) << c.value;
}

TEST(JsonText, NumbersMatchPrintfInTheClassicLocale)
{
    // The program runs in the "C" locale here, where printf is the reference.
    std::mt19937_64 random(7);
    // Products reach about 1e13 in magnitude and go far below 0.0001, so both the plain and the
    // exponent form are exercised.
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    char expected[64];
    for (int i = 0; i < 20000; ++i)
    {
        const double value = mantissa(random) * std::pow(10.0, exponent(random));
        std::snprintf(expected, sizeof(expected), "%.6g", value);
        ASSERT_EQ(number(value), expected) << value;
    }
}

TEST(JsonText, IntegersAndBooleans)
{
    // Integers keep all their digits: 10000000 would be 1e+07 as a number. The smallest int64_t
    // has no positive counterpart, so code that negates before printing would overflow on it.
    const struct
    {
        int64_t value;
        const char* text;
    } cases[] = {{0, "0"},
                 {10000000, "10000000"},
                 {-42, "-42"},
                 {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
                 {std::numeric_limits<int64_t>::max(), "9223372036854775807"}};
    for (const auto& c : cases)
    {
        std::string out;
        appendJsonInt(out, c.value);
        EXPECT_EQ(out, c.text);
    }
    std::string out;
    appendJsonBool(out, true);
    out += ',';
    appendJsonBool(out, false);
    EXPECT_EQ(out, "true,false");
}

TEST(JsonText, EscapesQuotesBackslashesAndEveryControlCharacter)
{
    const struct
    {
        std::string input;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"plain name", "plain name"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir", "C:\\\\dir"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\\u007f"},
        {std::string("nul\0byte", 8), "nul\\u0000byte"},
        {"\x08\x0b\x0c\x1b", "\\u0008\\u000b\\u000c\\u001b"},
        // U+0080 and U+009F, the C1 controls, written as two UTF-8 bytes.
        {"\xc2\x80|\xc2\x9f|\xc2\xa0", "\\u0080|\\u009f|\xc2\xa0"},
        {"Gr\xc3\xbc\xc3\x9f \xe2\x99\xab \xf0\x9f\x8e\xb9",
         "Gr\xc3\xbc\xc3\x9f \xe2\x99\xab \xf0\x9f\x8e\xb9"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(escapeJsonString(c.input), c.escaped);
        // The leading x shows that appending keeps what the string already holds.
        std::string body = "x";
        appendJsonEscaped(body, c.input);
        EXPECT_EQ(body, "x" + c.escaped);
        std::string quoted;
        appendJsonString(quoted, c.input);
        EXPECT_EQ(quoted, "\"" + c.escaped + "\"");
    }
}

// A maximal part is the longest run of bytes that could still begin a valid character. E2 99 is
// such a run and yields one replacement. After E0 the next byte must be at least A0, so in E0 80
// AF the E0 stands alone and each byte gets its own, three in all.
TEST(JsonText, IllFormedUtf8BecomesOneReplacementCharacterPerMaximalPart)
{
    const std::string fffd = "\xef\xbf\xbd";
    const struct
    {
        std::string input;
        std::string valid;
    } cases[] = {
        {"caf\xe9", "caf" + fffd},                       // Latin-1 byte
        {"\x80\xbf", fffd + fffd},                       // lone continuation bytes
        {"\xc0\xaf", fffd + fffd},                       // overlong "/"
        {"\xc1\xbf", fffd + fffd},                       // overlong
        {"\xe0\x80\xaf", fffd + fffd + fffd},            // overlong, three bytes
        {"\xed\xa0\x80", fffd + fffd + fffd},            // surrogate U+D800
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\xf5\x80", fffd + fffd},                       // no such lead byte
        {"\xff\xfe", fffd + fffd},
        {"\xe2\x99", fffd},                           // cut short at the end
        {"\xe2\x99x", fffd + "x"},                    // cut short before ASCII
        {"\xf0\x9f\x8e", fffd},                       // four-byte form cut short
        {"a\xf0\x9f\x8e\xb9z", "a\xf0\x9f\x8e\xb9z"}, // well-formed
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},             // U+FFFD itself stays
    };
    for (const auto& c : cases)
    {
        std::string out;
        appendValidUtf8(out, c.input);
        EXPECT_EQ(out, c.valid) << testing::PrintToString(c.input);
        EXPECT_TRUE(isValidUtf8(out));
        // Input counts as valid exactly when repair leaves it unchanged, so the table needs no
        // separate flag.
        EXPECT_EQ(isValidUtf8(c.input), c.input == c.valid);
        // The JSON writer gives the same replacement.
        EXPECT_EQ(escapeJsonString(c.input), c.valid);
    }
}

TEST(JsonText, EveryByteStringBecomesValidUtf8WithoutRawControls)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round)
    {
        // Lengths cycle from 0 to 23, so the empty string and sequences cut off at the end both
        // occur.
        std::string input(static_cast<size_t>(round % 24), '\0');
        for (char& c : input)
            c = static_cast<char>(byte(random));
        const std::string escaped = escapeJsonString(input);
        ASSERT_TRUE(isValidUtf8(escaped)) << testing::PrintToString(input);
        // Plain char may be signed, and bytes from 0x80 up would then be negative and wrongly
        // count as below 0x20.
        for (const char c : escaped)
            ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << testing::PrintToString(input);
    }
}

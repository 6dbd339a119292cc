#include "engine/JsonText.h"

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

TEST(JsonText, EscapesExactlyFiveBytes)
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
        {std::string("\x01\x1f\x7f", 3), std::string("\x01\x1f\x7f", 3)},
        {"Gr\xc3\xbc\xc3\x9f \xe2\x99\xab", "Gr\xc3\xbc\xc3\x9f \xe2\x99\xab"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(escapeJsonString(c.input), c.escaped);
        std::string body = "x";
        appendJsonEscaped(body, c.input);
        EXPECT_EQ(body, "x" + c.escaped);
        std::string quoted;
        appendJsonString(quoted, c.input);
        EXPECT_EQ(quoted, "\"" + c.escaped + "\"");
    }
}

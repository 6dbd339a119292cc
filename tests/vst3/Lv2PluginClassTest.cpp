// LV2 plug-ins classified from the class URIs they declare, and the checks a
// host's URI passes before LV2's libraries see it.

#include "plugins/lv2/Lv2PluginClass.h"
#include "plugins/lv2/Lv2PluginUri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// name is added straight after the '#', so an empty name gives the bare prefix, which the table
// uses as a URI that names no class.
std::string core(const char* name)
{
    return std::string("http://lv2plug.in/ns/lv2core#") + name;
}
} // namespace

// Each row gives the URIs a plug-in declares and the expected result. URIs outside the LV2 core
// set, such as the project one, are passed over when a core class stands beside them. The plain
// Plugin class gives a category only when nothing more specific is declared.
TEST(Lv2PluginClass, DeclaredClassTable)
{
    const std::string project = "http://usefulinc.com/ns/doap#Project";
    // Rows with known false expect no instrument and an empty category. The near misses among them
    // show that matching is exact: an added letter, lower case, another namespace, or a '/' in
    // place of the '#' gives no class.
    const struct
    {
        std::vector<std::string> declared;
        bool known;
        bool isInstrument;
        const char* category;
    } cases[] = {
        // As avldrums, ZamDelay, ZamVerb and x42-eq declare themselves.
        {{project, core("InstrumentPlugin"), core("Plugin")}, true, true, "Instrument"},
        {{core("DelayPlugin"), core("Plugin"), project}, true, false, "Delay"},
        {{core("ReverbPlugin"), core("Plugin"), project}, true, false, "Reverb"},
        {{core("Plugin"), project, core("ParaEQPlugin")}, true, false, "Parametric EQ"},
        // The most specific class names the category, whatever the order.
        {{core("ReverbPlugin"), core("DelayPlugin")}, true, false, "Reverb"},
        {{core("DynamicsPlugin"), core("CompressorPlugin")}, true, false, "Compressor"},
        {{core("EQPlugin"), core("MultiEQPlugin")}, true, false, "Multiband EQ"},
        {{core("FilterPlugin")}, true, false, "Filter"},
        {{core("LowpassPlugin")}, true, false, "Lowpass Filter"},
        {{core("PitchPlugin")}, true, false, "Pitch Shifter"},
        {{core("AnalyserPlugin")}, true, false, "Analyser"},
        {{core("MIDIPlugin")}, true, false, "MIDI"},
        // Every generator is an instrument.
        {{core("GeneratorPlugin")}, true, true, "Generator"},
        {{core("OscillatorPlugin")}, true, true, "Oscillator"},
        {{core("ConstantPlugin")}, true, true, "Constant"},
        {{core("UtilityPlugin"), core("InstrumentPlugin")}, true, true, "Instrument"},
        {{core("Plugin")}, true, false, "Plugin"},
        // Not LV2 core classes: nothing is known.
        {{}, false, false, ""},
        {{project, "http://example.org/ns#InstrumentPlugin"}, false, false, ""},
        {{core("InstrumentPluginX"), core("instrumentplugin"), core("")}, false, false, ""},
        {{"http://lv2plug.in/ns/lv2core/InstrumentPlugin"}, false, false, ""},
    };
    for (const auto& c : cases)
    {
        const Lv2PluginClass kind = classifyLv2Plugin(c.declared);
        // Joined only to name the row in a failure message; the row without URIs shows nothing.
        std::string shown;
        for (const std::string& uri : c.declared)
            shown += uri + " ";
        EXPECT_EQ(kind.known, c.known) << shown;
        EXPECT_EQ(kind.isInstrument, c.isInstrument) << shown;
        EXPECT_EQ(kind.category, c.category) << shown;
    }
}

TEST(Lv2PluginUri, AbsoluteUrisOfASaneLengthAreAccepted)
{
    for (const std::string& uri :
         {std::string("http://gareus.org/oss/lv2/avldrums#BlackPearl"), std::string("urn:zamaudio:ZamDelay"),
          std::string("urn:orvanel:test:gain"), std::string("a:b"), std::string("x-y.z+1:\xc3\xa9t\xc3\xa9"),
          "http://example.org/" + std::string(maximumLv2UriBytes - 19, 'a')})
        EXPECT_TRUE(isAcceptableLv2Uri(uri)) << uri.substr(0, 60);
    // Refused for a missing or malformed scheme, a space, a control character, a character such as
    // '<' or '|', broken UTF-8 or length. With 18 taken off in place of 19, the last URI is one
    // byte over the limit. The NUL case needs its explicit size of 8, which covers the inner NUL
    // and the literal's closing one; without it the string would stop at "http:".
    for (const std::string& uri : {std::string(),
                                   std::string("not a uri"),
                                   std::string("urn:x y"),
                                   std::string("/usr/lib/lv2/a.lv2"),
                                   std::string("1http://x"),
                                   std::string(":x"),
                                   std::string("http//x"),
                                   std::string("ht tp://x"),
                                   std::string("http://x\n"),
                                   std::string("http://x\t"),
                                   std::string("http://x\x7f"),
                                   std::string("http://x/<y>"),
                                   std::string("http://x/\"y\""),
                                   std::string("http://x/{y}"),
                                   std::string("http://x/a|b"),
                                   std::string("http://x/a^b"),
                                   std::string("http://x/a`b"),
                                   std::string("http://x/a\\b"),
                                   std::string("http://x/\xff"),
                                   std::string("http://x/\xc3"),
                                   std::string("http:\0x", 8),
                                   "http://example.org/" + std::string(maximumLv2UriBytes - 18, 'a')})
        EXPECT_FALSE(isAcceptableLv2Uri(uri)) << uri.substr(0, 60);
}

// The limit counts bytes of the text kept, and the three-byte ellipsis comes on top: 201 letters
// with a limit of 200 give 203 bytes. A text of exactly 200 is left as it is.
TEST(Lv2PluginUri, MessagesKeepTheFirstBytesAsWholeCharacters)
{
    const std::string ellipsis = "\xe2\x80\xa6";
    // bytes is the limit passed in. With a limit of 5, two three-byte euro signs keep only the
    // first, since the second would end at byte 6. A byte that is not valid UTF-8 becomes '?' and
    // a control character a space. One literal is split after \xff because the 'b' would otherwise
    // be read as part of the hex escape.
    const struct
    {
        std::string text;
        size_t bytes;
        std::string shown;
    } cases[] = {
        {"", 200, ""},
        {"urn:zamaudio:ZamDelay", 200, "urn:zamaudio:ZamDelay"},
        {std::string(200, 'a'), 200, std::string(200, 'a')},
        {std::string(201, 'a'), 200, std::string(200, 'a') + ellipsis},
        {std::string(1 << 20, 'a'), 200, std::string(200, 'a') + ellipsis},
        // "é" (2 bytes) would be split by the cut: it goes whole.
        {"abc\xc3\xa9", 4, "abc" + ellipsis},
        {"ab\xc3\xa9z", 4, "ab\xc3\xa9" + ellipsis},
        {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac" + ellipsis},
        // Bytes that are not UTF-8 and control characters.
        {"a\xff"
         "b",
         200, "a?b"},
        {"a\xc3", 200, "a?"},
        {"a\nb\tc\x7f", 200, "a b c "},
    };
    // Prints at most 40 bytes of the input, as one row is a megabyte long.
    for (const auto& c : cases)
        EXPECT_EQ(shortenedForMessage(c.text, c.bytes), c.shown) << c.text.substr(0, 40);
}

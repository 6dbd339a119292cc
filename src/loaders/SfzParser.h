#pragma once
// The SFZ text layer: comments, lines, headers, opcodes, #define and
// #include, with no knowledge of what an opcode means. It hands each header
// and each opcode (name and value, variables replaced) to a listener in the
// order the text gives them; the listener gives them meaning
// (SfzOpcodeReader). Host thread; no lock.
//
// Time and memory are linear in the bytes read (the files and their
// includes, each cut at its first "//" per line and its "/* */" blocks):
// every character is looked at a bounded number of times. Values run to
// the end of the line, to the next header, to the next opcode ("sample=A0
// PP.wav lokey=21") or to the next #define or #include: directives stand
// anywhere on a line, as sfizz reads them, and a #define value ends as an
// opcode value does. $NAME is the longest defined name the characters after
// "$" begin with (sfizz takes the first defined one); an undefined one stays
// as written. #include paths have their backslashes turned into "/" and are
// relative to the folder of the SFZ file given unless absolute.

#include <cstdint>
#include <functional>
#include <string>

// Deepest #include nesting (the file given is depth 0), and most files and
// bytes one instrument may read, includes counted each time they are met.
constexpr int sfzMaxIncludeDepth = 16;
constexpr size_t sfzMaxIncludedFiles = 4096;
constexpr uint64_t sfzMaxTextBytes = uint64_t{256} << 20;

// Reads the text of an #include'd file; false when it cannot be opened.
using SfzTextReader = std::function<bool(const std::string& path, std::string& text)>;

class SfzParserListener
{
public:
    virtual ~SfzParserListener() = default;
    // A header, its name in lower case without the angle brackets
    // ("region"). False stops the parse with why as its message.
    virtual bool onHeader(const std::string& name, std::string& why) = 0;
    // An opcode: its name in lower case, its value trimmed, both with
    // variables replaced; folder is that of the file being read (the SFZ
    // file's own or an #include'd one's).
    virtual void onOpcode(const std::string& name, const std::string& value, const std::string& folder) = 0;
};

// Parses text (the content of the file at sfzPath) into listener. Messages,
// each after "<file name>: ": "#include '<path>' could not be opened.",
// "#include '<path>' includes itself.", "#include nesting is deeper than 16
// files.", "#include reads too many files.", "text is too large.", and the
// listener's own.
bool parseSfzDirectives(const std::string& sfzPath, const std::string& text, const SfzTextReader& readInclude,
                        SfzParserListener& listener, std::string& error);

// Text helpers the SFZ readers share.
std::string sfzLowerAscii(std::string text);
std::string sfzForwardSlashes(std::string path);
// The part of path after its last "/" or "\", for messages.
std::string sfzFileName(const std::string& path);
// Numbers as the C locale writes them, whatever the host's locale: the
// leading number of the value; the rest (a unit, a typo) is ignored.
bool sfzParseNumber(const std::string& value, double& number);
// sfzParseNumber rounded down, within +-9e15.
bool sfzParseInteger(const std::string& value, int64_t& number);

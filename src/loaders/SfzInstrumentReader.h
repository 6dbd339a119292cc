#pragma once
// The whole-instrument SFZ reader: the text (SfzParser: comments,
// #define, #include) given meaning by SfzOpcodeReader (<control>,
// <global>, <master>, <group> and <region> headers with their inheritance,
// note names, and the opcodes the voice engine plays; every other opcode is
// collected in unsupportedOpcodes), then the samples read. Host thread; no
// lock. Time and memory are linear in the bytes read: a region's inherited
// settings are one fixed-size copy.
//
// Paths follow the single-sample reader (SfzReader.h): backslashes become
// "/", and sample paths and #include paths are relative to the folder of
// the SFZ file given (through default_path for samples) unless absolute.

#include "loaders/InstrumentModel.h"
#include "loaders/SampleFileReader.h"
#include "loaders/SfzParser.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Most regions one instrument may have (each costs about half a kilobyte
// until the instrument is freed); no instrument made by hand comes near.
constexpr size_t sfzMaxRegions = size_t{1} << 19;

// One region as the text gives it, before its sample is read.
struct SfzRegionDraft
{
    InstrumentRegion region;     // every field the opcodes set; sample still null
    int32_t sample = -1;         // index into SfzText::samplePaths; -1: none named
    bool rootFromSample = false; // pitch_keycenter=sample
    bool hasRootKey = false;
    bool hasLoopMode = false;
    bool hasLoopStart = false;
    bool hasLoopEnd = false;
    // amp_velcurve_N points, made into region.velocityCurve when the region closes.
    std::vector<std::pair<uint8_t, float>> velocityPoints;
    // The <curve> index of each of region.controllerModulations (-1: linear),
    // resolved once every <curve> is read.
    std::vector<int> modulationCurves;
    // xf_keycurve, xf_velcurve, xf_cccurve: power (true) or gain, by
    // InstrumentCrossfade::Source.
    std::array<bool, 3> crossfadePower{{true, true, true}};
    // Which SFZ v1 envelope owns the modulation envelope's stages: 0 none
    // yet, 1 fileg_, 2 pitcheg_ (the model has one for both).
    uint8_t modEnvelopeOwner = 0;
    // global_, master_ and group_volume and _amplitude, applied on top of
    // volume and amplitude when the region closes; fil_keycenter.
    std::array<double, 3> headerVolumeDb{{0.0, 0.0, 0.0}};
    std::array<double, 3> headerAmplitude{{1.0, 1.0, 1.0}};
    int filterKeycenter = 60;
};

struct SfzText
{
    std::vector<SfzRegionDraft> regions;
    std::vector<std::string> samplePaths; // resolved, each once
    std::vector<std::string> sampleNames; // as written in the file, for messages
    // Where else each sample may be: beside the #include'd file that named
    // it when that lies in another folder (some players look there), else "".
    std::vector<std::string> samplePathsBesideInclude;
    std::vector<std::string> unsupportedOpcodes; // sorted, each once
    // set_ccN and set_hdccN: the controller and its value 0..1, in text order.
    std::vector<std::pair<uint16_t, float>> initialControllers;
};

// Parses text (the content of the file at sfzPath). Messages, each after
// "<file name>: ": "#include '<path>' could not be opened.", "#include
// '<path>' includes itself.", "#include nesting is deeper than 16 files.",
// "#include reads too many files.", "text is too large.", "more than 524288
// regions.". out is cleared first.
bool parseSfzText(const std::string& sfzPath, const std::string& text, const SfzTextReader& readInclude,
                  SfzText& out, std::string& error);

// readSampleFile; when the file cannot be opened as named, a file whose path
// differs in letter case only (instruments made on systems whose file
// names ignore case) is read instead.
bool readSampleIgnoringCase(const std::string& path, SampleFile& sample, std::string& error);

// Reads a sample file for buildSfzInstrument; readSampleIgnoringCase by default.
using SfzSampleReader = std::function<bool(const std::string& path, SampleFile& sample, std::string& error)>;

// Reads every sample named (each file once; beside its #include'd file when
// it is not where the instrument's folder says) and finishes the regions. A
// sample file that is nowhere (in no letter case, in neither place) leaves
// out its regions and is listed in out.missingSamples; when that leaves no
// region, the first such sample's message is the error and the load detail
// lists them all ("<sfz path>: 2 samples not found: <path>, <path>").
// Root key, loop and end come from the sample where the text gives none; regions
// without a sample or that cannot sound (end=0, offset past the end, empty
// key or velocity range) are left out. Messages: "<file name>: sample
// '<name>': <reason>", "<file name>: no region names a sample.".
bool buildSfzInstrument(const std::string& sfzPath, const SfzText& text, const SfzSampleReader& readSample,
                        InstrumentDescription& out, std::string& error);

// Reads the SFZ file at path, its includes and its samples. Messages: those
// above, and "<file name>: SFZ file could not be opened.". out is untouched
// on failure.
bool readSfzInstrument(const char* path, InstrumentDescription& out, std::string& error);

// Note number of an SFZ key value: a MIDI number ("60") or a note name
// ("c4" = 60, "c#4" and "db4" = 61, "c-1" = 0), letter case aside. False
// when the value is neither or lies outside -1..127.
bool parseSfzNote(const std::string& value, int& note);

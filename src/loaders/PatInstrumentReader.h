#pragma once
// The whole-instrument GF1 patch reader: every waveform of the first layer of
// the first instrument, each over the keys of its frequency range (a key in
// no range takes the waveform whose root frequency is nearest, as TiMidity
// does), with root frequency and scale tuning, loops (looping,
// bidirectional and reverse flags, fractional points), 8- and 16-bit signed
// or unsigned data, the six-point envelope and the balance. Host thread; no
// lock. Bounded by the bytes present: a waveform whose data runs past the
// end of the file ends the list, loop points outside the data are clamped
// to it (a loop left empty is dropped).

#include "loaders/ByteView.h"
#include "loaders/InstrumentModel.h"

#include <string>

// One waveform as its header gives it (lengths and loop points in bytes).
struct PatWaveInfo
{
    uint8_t fractions = 0; // loop start fraction in the low nibble, loop end in the high one (sixteenths)
    uint32_t dataBytes = 0;
    uint32_t loopStartBytes = 0;
    uint32_t loopEndBytes = 0;
    uint16_t sampleRate = 0;
    uint32_t lowFrequency = 0; // thousandths of a hertz
    uint32_t highFrequency = 0;
    uint32_t rootFrequency = 0;
    uint8_t balance = 7; // 0 left .. 15 right
    uint8_t envelopeRates[6] = {};
    uint8_t envelopeOffsets[6] = {};
    uint8_t vibratoDepth = 0;
    uint8_t tremoloDepth = 0;
    uint8_t modes = 0;
    uint16_t scaleFrequency = 60; // the key scale tuning pivots on
    uint16_t scaleFactor = 1024;  // 1024: a semitone per key
    uint64_t dataOffset = 0;      // first byte of the sample data in the file
};

// GF1 mode bits.
constexpr uint8_t patMode16Bit = 0x01;
constexpr uint8_t patModeUnsigned = 0x02;
constexpr uint8_t patModeLooping = 0x04;
constexpr uint8_t patModeBidirectional = 0x08;
constexpr uint8_t patModeReverse = 0x10;
constexpr uint8_t patModeSustain = 0x20;
constexpr uint8_t patModeEnvelope = 0x40;

// The complete waveforms of the first layer, in file order. Messages: those
// of the single-sample reader (PatReader.h).
bool parsePatWaves(ByteView bytes, std::vector<PatWaveInfo>& waves, std::string& error);

// Seconds the GF1 envelope takes from one level (0..255) to another at a
// rate byte (top two bits a range, low six an increment; as TiMidity reads
// it). A rate of 0 takes no time.
double patEnvelopeSeconds(uint8_t rate, int fromLevel, int toLevel) noexcept;

// The patch in bytes, read from a file named file, as an instrument named
// after it without its extension. Messages: "<file>: " then those of
// parsePatWaves. Any key the patch names in vibrato or tremolo (which
// are not played) goes into unsupportedOpcodes.
bool readPatInstrumentBytes(ByteView bytes, const std::string& file, InstrumentDescription& out,
                            std::string& error);

// Reads the patch file at path. Also "<file name>: Instrument file could not
// be opened.". out is untouched on failure.
bool readPatInstrument(const char* path, InstrumentDescription& out, std::string& error);

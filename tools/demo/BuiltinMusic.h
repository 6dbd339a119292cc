#pragma once
// The demo's own music: a short piece in three parts and two instruments
// synthesized as WAV files, so the demo plays on a machine that has no sound
// files at all. Plain C++17, any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace orvanel_demo
{

enum class Part
{
    melody = 0,
    chords = 1,
    bass = 2
};

struct PieceNote
{
    Part part;
    int note;
    float velocity; // 0..1
    double startBeat;
    double lengthBeats;
};

constexpr double builtinPieceBpm = 112.0;

// The notes of the piece in start order, and its length in beats.
const std::vector<PieceNote>& builtinPiece();
double builtinPieceBeats();

// A mono-compatible stereo 16-bit WAV file image of one instrument note.
struct SynthSample
{
    std::vector<uint8_t> wav;
    int rootKey; // the MIDI note the sample sounds at
};

// A soft electric piano (two-operator FM with a decaying index), root key 60.
SynthSample synthesizeElectricPiano(int sampleRate);
// A plucked string (Karplus-Strong), root key 36.
SynthSample synthesizePluckedBass(int sampleRate);

// Builds the bytes of a 16-bit PCM stereo WAV file from two channels of
// samples in -1..1 (values beyond are clipped).
std::vector<uint8_t> encodeWav16(const std::vector<float>& left, const std::vector<float>& right,
                                 int sampleRate);

// Writes bytes to a new file named orvanel-demo-XXXXXX.wav in the temporary
// folder ($TMPDIR or /tmp). On success path names the file; the caller
// removes it.
bool writeTemporaryWav(const std::vector<uint8_t>& bytes, std::string& path, std::string& error);

} // namespace orvanel_demo

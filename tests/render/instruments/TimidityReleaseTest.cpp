// GF1 patches (freepats) beside TiMidity, the player they were voiced on:
// the release after note-off falls 20 dB in the time TiMidity's does.

#include "FluidSynthReference.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace reference;

namespace
{
// A format-0 MIDI file: program, one note of key at velocity 100 held
// half a second (480 ticks at 120 BPM), then two and a half seconds more.
std::vector<uint8_t> oneNote(int program, int key)
{
    // Delays are variable-length numbers, seven bits to a byte, high part first. 0x83 0x60 is 3 *
    // 128 + 96 = 480 ticks for the held note, and 0x92 0x60 is 18 * 128 + 96 = 2400 ticks before
    // the end-of-track event.
    std::vector<uint8_t> track = {0x00,
                                  0xC0,
                                  static_cast<uint8_t>(program),
                                  0x00,
                                  0x90,
                                  static_cast<uint8_t>(key),
                                  100,
                                  0x83,
                                  0x60,
                                  0x80,
                                  static_cast<uint8_t>(key),
                                  0,
                                  0x92,
                                  0x60,
                                  0xFF,
                                  0x2F,
                                  0};
    // The header states format 0, one track and 0x01E0 = 480 ticks to the quarter note. The track
    // has no tempo event, so MIDI's default of 120 BPM applies, and 480 ticks last half a second.
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    const uint32_t n = static_cast<uint32_t>(track.size());
    // The track length goes in high byte first, as MIDI files need; WAV lengths below are read low
    // byte first.
    for (int shift : {24, 16, 8, 0})
        file.push_back(static_cast<uint8_t>(n >> shift));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

// The 16-bit stereo frames of TiMidity's WAV output, from its first
// sounding frame.
bool readTimidity(const std::string& path, Stereo& out)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The walk starts past the 12-byte RIFF header and goes on only while a whole 8-byte chunk
    // header is left to read.
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const uint32_t size = static_cast<uint8_t>(bytes[at + 4]) | static_cast<uint8_t>(bytes[at + 5]) << 8 |
                              static_cast<uint8_t>(bytes[at + 6]) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 7])) << 24;
        if (std::string(&bytes[at], 4) == "data")
        {
            // The chunk's stated size is cut to the bytes really present; a frame is two 16-bit
            // samples, 4 bytes.
            const size_t frames = std::min<size_t>(size, bytes.size() - at - 8) / 4;
            // first == frames means that nothing has sounded yet.
            size_t first = frames;
            Stereo s(frames);
            for (size_t i = 0; i < frames; ++i)
            {
                const char* p = &bytes[at + 8 + 4 * i];
                s.left[i] =
                    static_cast<int16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8) /
                    32768.0f;
                s.right[i] =
                    static_cast<int16_t>(static_cast<uint8_t>(p[2]) | static_cast<uint8_t>(p[3]) << 8) /
                    32768.0f;
                // 1e-4 is about 3.3 steps of a 16-bit sample, so the note starts at the first
                // frame with a value of 4 or more on either side.
                if (first == frames && (std::fabs(s.left[i]) > 1e-4f || std::fabs(s.right[i]) > 1e-4f))
                    first = i;
            }
            out = Stereo(frames - std::min(first, frames));
            std::copy(s.left.begin() + static_cast<long>(first), s.left.end(), out.left.begin());
            std::copy(s.right.begin() + static_cast<long>(first), s.right.end(), out.right.begin());
            // Requires more than a second at 48 kHz, so that over half a second follows the
            // note-off at frame 24000. A silent file leaves out empty and fails here too.
            return out.left.size() > 48000;
        }
        // RIFF chunks are padded to an even length, and the stated size leaves the pad byte out.
        at += 8 + size + (size & 1);
    }
    return false;
}
} // namespace

TEST(GravisPatches, ReleasesFallAsTiMiditysDo)
{
    const char* config = "/etc/timidity/freepats.cfg";
    // Without the player or its configuration there is nothing to compare with, so the test is
    // skipped, not failed.
    if (access("/usr/bin/timidity", X_OK) != 0 || access(config, R_OK) != 0)
        GTEST_SKIP() << "TiMidity with freepats is not installed";
    fixtures::TempDir dir;
    struct Patch
    {
        int program, key;
        const char* file;
    };
    const Patch patches[] = {{0, 60, "000_Acoustic_Grand_Piano"},
                             {48, 60, "048_String_Ensemble_1_Marcato"},
                             {56, 60, "056_Trumpet"},
                             {73, 72, "073_Flute"},
                             {24, 60, "024_Nylon_Guitar"},
                             {40, 60, "040_Violin"}};
    std::vector<double> ratios;
    for (const Patch& p : patches)
    {
        const std::string patch = std::string("/usr/share/midi/freepats/Tone_000/") + p.file + ".pat";
        const InstrumentProgramPtr program = loadProgram(patch.c_str(), 0, 0);
        ASSERT_TRUE(program) << patch;
        const std::vector<uint8_t> midi = oneNote(p.program, p.key);
        const std::string midiPath = dir.write("note.mid", fixtures::Bytes(midi.begin(), midi.end()));
        const std::string wavPath = dir.file("timidity.wav");
        // The rate matches the 48000 frames a second that the frame counts below assume. Reverb
        // and chorus are off because their tails would stretch the measured fall.
        const std::string command = "timidity -c " + std::string(config) +
                                    " -Ow -s 48000 -EFreverb=0 -EFchorus=0 -A100 --no-anti-alias -o " +
                                    wavPath + " " + midiPath + " > /dev/null 2>&1";
        // The WAV name is the same for each patch, so going on after a failed run could measure
        // the previous patch's output.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        Stereo theirs;
        ASSERT_TRUE(readTimidity(wavPath, theirs)) << wavPath;
        // 24000 frames at 48 kHz are the same half second that oneNote holds, followed by two
        // seconds for the release.
        const Stereo ours = renderOurs(program, 24000 + 96000, note(p.key, 100, 24000));
        // Both falls are measured from frame 24000. That fits TiMidity's output only because
        // readTimidity dropped the silence before the note.
        const double a = releaseFallSeconds(ours, 24000), b = releaseFallSeconds(theirs, 24000);
        std::printf("%-30s release (-20 dB) ours %.3f s TiMidity %.3f s\n", p.file, a, b);
        // The tolerance is relative: if TiMidity takes 0.5 s, ours may take 0.4 to 0.6 s.
        EXPECT_NEAR(a, b, 0.2 * b) << p.file;
        ratios.push_back(a / b);
    }
    // With six ratios the element taken is the fourth smallest, the upper of the middle two. Its
    // tighter limit catches a shared bias: six releases all 15% too long would pass one by one but
    // fail here.
    std::sort(ratios.begin(), ratios.end());
    EXPECT_NEAR(ratios[ratios.size() / 2], 1.0, 0.1) << "the median";
}

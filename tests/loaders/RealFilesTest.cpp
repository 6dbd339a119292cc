// Files made by others, from Debian packages (alsa-utils, timgm6mb-soundfont,
// freepats). The expected values were computed once with Python, independently
// of these readers, and are written here as constants:
//   WAV: the standard "wave" module (getnframes, getframerate, readframes
//        unpacked as '<h'); sums are over all int16 samples.
//   SF2: walking RIFF -> LIST sdta/pdta with struct.unpack, reading the first
//        46-byte record of "shdr" ('<20sIIIIIBbHH'): FluteG6, start 0, end 9320,
//        rate 22500, original key 79, type 1; sums over its int16 points.
//   PAT: struct.unpack_from at the GF1 header offsets (length at 247, rate at
//        259, root frequency at 269, mode at 294); key = 12*log2(hz/440)+69 with
//        hz = root frequency / 1000, rounded; sums over the int16 samples
//        (mode bit 1 set: value - 32768).

#include "SampleBuffers.h"
#include "loaders/InstrumentLoader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
struct Expected
{
    const char* path;
    int frames;
    int32_t sampleRate;
    int32_t rootKey;
    long long sum;    // sum of the integer sample values
    long long absSum; // sum of their absolute values
};

// Undoes the 2^-15 scaling; exact, since every 16-bit value is a float.
void expectDecoded(const Expected& e, int32_t callerKey)
{
    LoadedInstrument loaded;
    std::string error;
    ASSERT_TRUE(loadInstrumentFile(e.path, callerKey, loaded, error)) << e.path << ": " << error;
    ASSERT_NE(loaded.sample, nullptr);
    const OrvanelSampleBuffer& b = *loaded.sample;
    EXPECT_TRUE(b.isValid()) << e.path;
    EXPECT_EQ(b.getNumFrames(), e.frames) << e.path;
    EXPECT_EQ(b.sampleRate, e.sampleRate) << e.path;
    EXPECT_EQ(loaded.rootKey, e.rootKey) << e.path;
    long long sum = 0, absSum = 0;
    for (float v : leftOf(b))
    {
        const long long s = std::llround(static_cast<double>(v) * 32768.0);
        sum += s;
        absSum += s < 0 ? -s : s;
    }
    EXPECT_EQ(sum, e.sum) << e.path;
    EXPECT_EQ(absSum, e.absSum) << e.path;
    EXPECT_EQ(rightOf(b), leftOf(b)) << e.path; // all of these are mono
}
} // namespace

TEST(RealFiles, AlsaUtilsWavFiles)
{
    // Mono, 16-bit, 48000 Hz. A WAV keeps the caller's root key.
    const Expected files[] = {
        {"/usr/share/sounds/alsa/Front_Center.wav", 68545, 48000, 64, 90461LL, 85335693LL},
        {"/usr/share/sounds/alsa/Front_Left.wav", 71042, 48000, 64, -78274LL, 95026886LL},
        {"/usr/share/sounds/alsa/Front_Right.wav", 73473, 48000, 64, 95836LL, 87290472LL},
        {"/usr/share/sounds/alsa/Noise.wav", 67579, 48000, 64, -128301LL, 55966557LL},
        {"/usr/share/sounds/alsa/Rear_Center.wav", 65026, 48000, 64, 111384LL, 130585948LL},
        {"/usr/share/sounds/alsa/Rear_Left.wav", 63010, 48000, 64, -160811LL, 99878315LL},
        {"/usr/share/sounds/alsa/Rear_Right.wav", 73218, 48000, 64, -132960LL, 122574386LL},
        {"/usr/share/sounds/alsa/Side_Left.wav", 67412, 48000, 64, 145009LL, 100747561LL},
        {"/usr/share/sounds/alsa/Side_Right.wav", 64961, 48000, 64, 189153LL, 94398283LL},
    };
    for (const Expected& e : files)
        expectDecoded(e, 64);
}

TEST(RealFiles, TimGM6mbSoundFont)
{
    expectDecoded({"/usr/share/sounds/sf2/TimGM6mb.sf2", 9320, 22500, 79, -284997LL, 109586037LL}, 60);
}

TEST(RealFiles, FreepatsPatches)
{
    const Expected files[] = {
        // mode 0x65 (16-bit signed, looping); root 246.918 Hz -> 58.998
        {"/usr/share/midi/freepats/Drum_000/025_Snare_Roll.pat", 46915, 10750, 59, 4358LL, 175104052LL},
        // mode 0x43 (16-bit unsigned); root 261.474 Hz -> 59.990
        {"/usr/share/midi/freepats/Drum_000/027_High_Q.pat", 3393, 32000, 60, 4269197LL, 24677757LL},
        // 11 waveforms, the first is read; root 65.400 Hz -> 35.998
        {"/usr/share/midi/freepats/Tone_000/019_Church_Organ.pat", 73684, 44100, 36, -7850286LL, 533474796LL},
        // 8 waveforms; root 51.908 Hz -> 31.998
        {"/usr/share/midi/freepats/Tone_000/057_Trombone.pat", 13349, 44087, 32, 8851LL, 21369181LL},
    };
    for (const Expected& e : files)
        expectDecoded(e, 60);
}

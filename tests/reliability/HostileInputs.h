/*
 * Feeds the reliability tests from two sources: fixed tables of values, and real paths on disk.
 * The tables are function-local statics returned by reference, so each is built on first use and
 * stays valid afterwards. Files does its work in the constructor, which fills a temporary folder
 * and gathers the difficult paths in broken; paths() then joins them with the null, empty and
 * readable ones as C strings. Those strings belong to the Files object, so it must outlive their
 * use. The path helpers tell a test whether a plug-in is there to load.
 */
#pragma once
// Hostile argument values and files shared by the reliability tests: the
// numbers at the limits of every argument type, texts a careless host passes
// (null, empty, huge, not UTF-8), and a folder of good, broken and missing
// instrument files and plug-in paths.

#include "TestFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace hostile
{
// The values sit on both sides of the points where narrower types and signs change: 127 and 128
// straddle the int8_t maximum, and -129 is one below its minimum. The int32_t minimum has no
// positive counterpart, so negating it overflows, while minimum + 1 negates to exactly the
// maximum.
inline const std::vector<int32_t>& ints()
{
    static const std::vector<int32_t> values = {0,
                                                1,
                                                -1,
                                                2,
                                                7,
                                                60,
                                                127,
                                                128,
                                                -129,
                                                4095,
                                                4096,
                                                65535,
                                                -65536,
                                                1 << 30,
                                                std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max(),
                                                std::numeric_limits<int32_t>::min() + 1,
                                                std::numeric_limits<int32_t>::max() - 1};
    return values;
}

// 2^31 is one more than an int32_t can hold, and -(2^31) is exactly its minimum, so a narrowing
// cast shows up. The maximum - 256 leaves room for a start plus a short length: adding 256 just
// fits, adding 257 overflows.
inline const std::vector<int64_t>& int64s()
{
    static const std::vector<int64_t> values = {0,
                                                1,
                                                -1,
                                                100,
                                                48000,
                                                int64_t(1) << 31,
                                                -(int64_t(1) << 31),
                                                int64_t(1) << 40,
                                                std::numeric_limits<int32_t>::max(),
                                                std::numeric_limits<int64_t>::min(),
                                                std::numeric_limits<int64_t>::max(),
                                                std::numeric_limits<int64_t>::min() + 1,
                                                std::numeric_limits<int64_t>::max() - 1,
                                                std::numeric_limits<int64_t>::max() - 256};
    return values;
}

// NaN fails every ordered comparison, so a range check written as "reject if below or above" lets
// it through. min() here is the smallest positive normal value, not the most negative one, which
// is -max(); denorm_min() is smaller still and may be flushed to zero.
inline const std::vector<float>& floats()
{
    static const std::vector<float> values = {0.0f,
                                              -0.0f,
                                              1.0f,
                                              -1.0f,
                                              0.5f,
                                              2.0f,
                                              2.5f,
                                              -3.0f,
                                              440.0f,
                                              1e9f,
                                              std::numeric_limits<float>::quiet_NaN(),
                                              -std::numeric_limits<float>::quiet_NaN(),
                                              std::numeric_limits<float>::infinity(),
                                              -std::numeric_limits<float>::infinity(),
                                              std::numeric_limits<float>::max(),
                                              -std::numeric_limits<float>::max(),
                                              std::numeric_limits<float>::min(),
                                              std::numeric_limits<float>::denorm_min(),
                                              -std::numeric_limits<float>::denorm_min()};
    return values;
}

// 9.3e18 is finite yet beyond the int64_t maximum of about 9.22e18, so a check for finiteness
// alone does not make the conversion to int64_t defined. 7999.999 and 8000.0 form a close pair on
// either side of a whole number.
inline const std::vector<double>& doubles()
{
    static const std::vector<double> values = {0.0,
                                               -0.0,
                                               1.0,
                                               -1.0,
                                               0.25,
                                               7999.999,
                                               8000.0,
                                               44100.0,
                                               48000.0,
                                               1e6,
                                               1e300,
                                               -1e300,
                                               std::numeric_limits<double>::quiet_NaN(),
                                               std::numeric_limits<double>::infinity(),
                                               -std::numeric_limits<double>::infinity(),
                                               std::numeric_limits<double>::max(),
                                               -std::numeric_limits<double>::max(),
                                               std::numeric_limits<double>::min(),
                                               std::numeric_limits<double>::denorm_min(),
                                               9.3e18,
                                               -9.3e18};
    return values;
}

// One byte each: any value other than 0 is true.
inline const std::vector<uint8_t>& bools()
{
    static const std::vector<uint8_t> values = {0, 1, 2, 127, 128, 255};
    return values;
}

// Writes the files the tests point the engine at, good and broken, into a
// temporary folder that lives as long as the object.
class Files
{
public:
    Files()
    {
        goodWav = folder.file("good.wav");
        fixtures::writeFileBytes(goodWav, makeConstantWav(8000, 4800, 48000));
        // The upper-case extension covers readers that compare it letter by letter.
        goodStereoWav = folder.file("stereo.WAV");
        std::vector<int16_t> stereo;
        // Two ramps with different steps keep the channels distinguishable. At i = 600 the left is
        // 22200 % 20000 - 10000 = -7800 and the right is 31800 % 20000 - 10000 = 1800. Results
        // stay within -10000 to 9999, so the cast to int16_t loses nothing.
        for (int i = 0; i < 2400; ++i)
        {
            stereo.push_back(static_cast<int16_t>((i * 37) % 20000 - 10000));
            stereo.push_back(static_cast<int16_t>((i * 53) % 20000 - 10000));
        }
        fixtures::writeFileBytes(goodStereoWav, fixtures::wav16(stereo, 2, 44100));
        goodSfz = writeText("kit.sfz", "<region> sample=good.wav pitch_keycenter=62\n");
        // Kept out of broken and listed by paths() on its own; a duration computed as frames over
        // rate would divide by zero here.
        rateZeroWav = folder.file("rate0.wav");
        fixtures::writeFileBytes(rateZeroWav, makeConstantWav(100, 64, 0));

        // Broken files, one per way a reader can be lied to.
        auto wav = makeConstantWav(1000, 256, 44100);
        // Twenty bytes hold the RIFF header (12) and the fmt chunk's own header (8), so the file
        // stops exactly where the format fields should begin.
        broken.push_back(write("truncated-header.wav", {wav.begin(), wav.begin() + 20}));
        auto lyingData = wav;
        // In 32-bit arithmetic the end of the chunk wraps: 44 + 0xffffffff is 43, which looks like
        // a position inside the file.
        lyingData[40] = lyingData[41] = lyingData[42] = lyingData[43] = 0xff; // data size 4 GiB
        broken.push_back(write("data-past-end.wav", lyingData));
        auto lyingRiff = wav;
        lyingRiff[4] = lyingRiff[5] = lyingRiff[6] = lyingRiff[7] = 0xff;
        broken.push_back(write("riff-past-end.wav", lyingRiff));
        auto noChannels = wav;
        // Only the low byte of the 16-bit channel count is cleared. The other header fields keep
        // their values and now contradict it.
        noChannels[22] = 0;
        broken.push_back(write("zero-channels.wav", noChannels));
        auto hugeFmt = wav;
        // Little-endian 0x7fffffff stays positive even when read as signed, so a test for negative
        // sizes does not catch it; adding the chunk's offset of 20 then overflows an int32_t.
        hugeFmt[16] = hugeFmt[17] = hugeFmt[18] = 0xff;
        hugeFmt[19] = 0x7f;
        broken.push_back(write("fmt-past-end.wav", hugeFmt));
        auto eightBit = wav;
        eightBit[34] = 8;
        broken.push_back(write("eight-bit.wav", eightBit));
        std::vector<uint8_t> noise;
        // The fixed seed gives the same bytes on each run, so a failure can be repeated. Unsigned
        // arithmetic wraps by definition, and the shift skips the low bits, which repeat with
        // short periods in such a generator.
        uint32_t x = 12345;
        for (int i = 0; i < 3000; ++i)
        {
            x = x * 1103515245u + 12345u;
            noise.push_back(static_cast<uint8_t>(x >> 16));
        }
        broken.push_back(write("noise.wav", noise));
        broken.push_back(write("noise.sf2", noise));
        broken.push_back(write("noise.pat", noise));
        broken.push_back(write("noise.sfz", noise));
        // The file is 24 bytes long, but its LIST chunk claims 0xfffffff0. Its content starts at
        // offset 20, and 20 + 0xfffffff0 wraps to 4 in 32 bits, so a reader that jumps there goes
        // backwards and may loop.
        std::vector<uint8_t> riffSfbk = {'R', 'I', 'F', 'F', 0xff, 0xff, 0xff, 0x7f, 's', 'f', 'b', 'k',
                                         'L', 'I', 'S', 'T', 0xf0, 0xff, 0xff, 0xff, 's', 'd', 't', 'a'};
        broken.push_back(write("lying.sf2", riffSfbk));
        // The zero fill completes the multi-byte fields set below: three 0xff bytes and a zero
        // read as 16777215, far more than the 400 bytes present.
        std::vector<uint8_t> pat(400, 0);
        std::string magic = "GF1PATCH110";
        std::copy(magic.begin(), magic.end(), pat.begin());
        pat[82] = 1;                                        // instruments
        pat[198] = 0xff;                                    // waveforms: many
        pat[294 + 8] = pat[294 + 9] = pat[294 + 10] = 0xff; // waveform length: huge
        broken.push_back(write("lying.pat", pat));
        for (const char* ext : {".wav", ".sf2", ".sfz", ".pat", ".WAV"})
            broken.push_back(write(std::string("empty") + ext, {}));
        // The sample is the instrument file itself, so a loader that opens samples as instruments
        // would recurse without end.
        broken.push_back(writeText("self.sfz", "sample=self.sfz\n"));
        broken.push_back(writeText("missing-sample.sfz", "<region> sample=nowhere/none.wav\n"));
        broken.push_back(writeText("no-sample.sfz", "// only a comment sample=x.wav\n"));
        // Going up from the root stays at the root, so surplus ".." parts do no harm and the path
        // reaches /dev/null from any folder up to eight levels deep.
        broken.push_back(writeText("up.sfz", "sample=../../../../../../../../dev/null\n"));
        folderWav = folder.file("folder.wav");
        // On Linux a directory can be opened for reading and fails only at the read, so a
        // successful open proves nothing here.
        mkdir(folderWav.c_str(), 0755);
        broken.push_back(folderWav);
        missing = folder.file("does-not-exist.wav");
        broken.push_back(missing);
        broken.push_back(folder.file("no-such-dir/x.sf2"));
        broken.push_back(folder.file("no-extension"));
        broken.push_back(goodWav + ".wave");
        // /dev/null ends at once, whereas /dev/zero and /dev/urandom never do, so reading until
        // end of file would not finish.
        broken.push_back("/dev/null");
        broken.push_back("/dev/zero");
        broken.push_back("/dev/urandom");
        broken.push_back("/proc/self/mem");
        // A folder of the system's (not /tmp: other test programs leave
        // plug-ins built with other sanitizer runtimes there, and loading
        // one of those ends any process).
        broken.push_back("/usr/share/doc");
        // Exceeds both the 255-byte limit for a name and the 4096-byte limit for a path on Linux,
        // so the file can't be created and opening it fails.
        longPath = folder.path() + "/" + std::string(5000, 'a') + ".wav";
        broken.push_back(longPath);
        broken.push_back(folder.path() + "/\xff\xfe\x80 not utf-8.wav");
        // Used by mistake as a printf format, this would read arguments that were never passed,
        // and %n would write through one.
        broken.push_back(folder.path() + "/%s%n%x.wav");

        // FIFOs, which no reader may wait on: without a writer (open would
        // block for ever), and with one that holds data (reading would never
        // end), under every instrument extension and as an SFZ's sample.
        for (const char* name : {"fifo.wav", "fifo.sfz", "fifo.sf2", "fifo.pat"})
        {
            broken.push_back(folder.file(name));
            mkfifo(broken.back().c_str(), 0600);
        }
        fedFifoWav = folder.file("fed-fifo.wav");
        mkfifo(fedFifoWav.c_str(), 0600);
        // Opening a FIFO with O_RDWR does not wait for another party on Linux. The descriptor also
        // keeps a writer present, so a reader that drains the data blocks instead of seeing the
        // end. O_NONBLOCK keeps the write below from hanging if the pipe fills up, and O_CLOEXEC
        // keeps the descriptor out of programs started later.
        fifoWriter = ::open(fedFifoWav.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        const auto fedBytes = makeConstantWav(1000, 4096, 44100);
        if (fifoWriter >= 0 && ::write(fifoWriter, fedBytes.data(), fedBytes.size()) < 0)
            std::perror("fed FIFO");
        broken.push_back(fedFifoWav);
        broken.push_back(writeText("fifo-sample.sfz", "<region> sample=fifo.wav\n"));
        broken.push_back(writeText("fed-fifo-sample.sfz", "<region> sample=fed-fifo.wav\n"));
    }
    ~Files()
    {
        if (fifoWriter >= 0)
            ::close(fifoWriter);
    }
    // A copy would hold the same descriptor and close it a second time. Deleting the copy
    // operations also leaves the class without implicit moves.
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;

    // Texts for any path argument: good files, broken files, null and empty.
    std::vector<const char*> paths() const
    {
        // The pointers refer to this object's own strings. addPath may reallocate extraPaths and
        // leave earlier pointers dangling, so fetch the list again after adding. The first entry
        // is null and must not be turned into a std::string unchecked.
        std::vector<const char*> out = {
            nullptr, "", " ", goodWav.c_str(), goodStereoWav.c_str(), goodSfz.c_str(), rateZeroWav.c_str()};
        for (const auto& p : broken)
            out.push_back(p.c_str());
        for (const auto& p : extraPaths)
            out.push_back(p.c_str());
        return out;
    }

    void addPath(const std::string& path) { extraPaths.push_back(path); }

    fixtures::TempDir folder;
    std::string goodWav, goodStereoWav, goodSfz, rateZeroWav, folderWav, missing, longPath, fedFifoWav;
    std::vector<std::string> broken;
    std::vector<std::string> extraPaths;

private:
    // -1 means no descriptor is open; both the constructor's write and the destructor test for it.
    int fifoWriter = -1;

    // Returns the full path, so a caller can create a file and record it in one expression.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = folder.file(name);
        fixtures::writeFileBytes(path, bytes);
        return path;
    }
    std::string writeText(const std::string& name, const std::string& text)
    {
        return write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }
};

inline bool fileExists(const std::string& path)
{
    // Tests existence only: a directory counts too, and a dangling symbolic link does not.
    return access(path.c_str(), F_OK) == 0;
}

// The test instrument built with the tree, when it was built.
inline std::string testSynthPath()
{
#ifdef ORVANEL_BINARY_DIR
    // An empty result means the plug-in is not available, which callers test before loading it.
    const std::string path = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestSynth.vst3";
    if (fileExists(path))
        return path;
#endif
    return {};
}

// Texts for driver and device names.
inline const std::vector<const char*>& names()
{
    // Static and declared first because values keeps its c_str() pointer for the rest of the run;
    // a plain local would leave that entry dangling after the first call.
    static const std::string longName(10000, 'x');
    static const std::vector<const char*> values = {
        nullptr,         "",           "Virtual",       "virtual",
        "JACK",          "ALSA",       "ASIO",          "WASAPI Exclusive",
        "Windows Audio", "no such",    "\xff\xfe\x80",  "Virtual Output",
        "system",        "\"quoted\\", longName.c_str()};
    return values;
}
} // namespace hostile

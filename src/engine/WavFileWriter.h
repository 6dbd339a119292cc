#pragma once
// Writes a stereo WAV file block by block: 16-bit PCM with triangular (TPDF)
// dither, 24-bit PCM, or 32-bit float. The audio goes to a temporary file in
// the target's folder, which becomes the target only when commit succeeds:
// an abandoned or failed file is removed and a file already there under the
// target's name stays as it was until the rename replaces it whole.
//
// Threads: one thread at a time; the render thread writes, any thread may
// open and close. Blocking file I/O, never called from a device callback.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class WavFileWriter
{
public:
    WavFileWriter() = default;
    ~WavFileWriter(); // abandons an uncommitted file
    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    static bool isSupportedBitDepth(int bitsPerSample) noexcept
    {
        return bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32;
    }

    // Creates the temporary file next to targetPath and writes a header with
    // open sizes. False with the system's reason in error when the folder
    // cannot be written.
    bool open(const std::string& targetPath, int bitsPerSample, uint32_t sampleRate, std::string& error);

    // Appends numFrames frames of the two channels (clipped to -1..+1 for
    // the PCM depths). False with the reason in error when the disk refuses
    // or the file would outgrow the 4 GiB a WAV header can describe.
    bool write(const float* left, const float* right, int numFrames, std::string& error);

    // Completes the header and renames the file to the target. False with
    // the reason in error (the temporary file is then removed).
    bool commit(std::string& error);

    // Removes the temporary file; the target is not touched.
    void abandon() noexcept;
    // Lets go of the file without closing or removing it (in a child made by
    // fork, where the open file is the parent's).
    void forget() noexcept
    {
        file = nullptr;
        temporaryPath.clear();
    }

    uint64_t getFramesWritten() const noexcept { return framesWritten; }
    const std::string& getTemporaryPath() const noexcept { return temporaryPath; }

private:
    bool writeHeader(std::string& error);
    bool fail(const std::string& what, int systemError, std::string& error);

    std::FILE* file = nullptr;
    std::string targetPath;
    std::string temporaryPath;
    int bitsPerSample = 16;
    uint32_t sampleRate = 44100;
    uint64_t framesWritten = 0;
    uint64_t dataBytesLimit = 0;
    uint32_t ditherState = 0x9e3779b9u; // fixed seed: a render is reproducible
    std::vector<uint8_t> bytes;         // one block in file order, capacity kept
};

#pragma once
// Writes a stereo (or mono) WAV file block by block: 16-bit PCM with triangular (TPDF)
// dither, 24-bit PCM, or 32-bit float. The audio goes to a temporary file in
// the target's folder, which becomes the target only when commit succeeds:
// an abandoned or failed file is removed and a file already there under the
// target's name stays as it was until the rename replaces it whole. A target
// that is a symbolic link has the file it points to written (replaced in that
// file's own folder), never the link; a FIFO, device, socket or folder is
// refused. Audio beyond what a RIFF header can describe (4 GiB) is written as
// RF64 (EBU Tech 3306), as libsndfile and sox do; shorter files stay plain WAV.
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
    // Tests give a smaller limit of plain-WAV audio bytes to reach RF64 with
    // small files.
    explicit WavFileWriter(uint64_t plainDataBytesLimit) : plainDataLimitOverride(plainDataBytesLimit) {}
    ~WavFileWriter(); // abandons an uncommitted file
    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    static bool isSupportedBitDepth(int bitsPerSample) noexcept
    {
        return bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32;
    }

    // The file a target names, through symbolic links (a name that does not
    // exist yet names itself). False with the reason in error when it is not
    // a regular file (a FIFO, a device, a socket, a folder) or a link cannot
    // be followed.
    static bool resolveTarget(const std::string& target, std::string& resolved, std::string& error);

    // Creates the temporary file next to the file targetPath names (through
    // symbolic links) and writes a header with open sizes: an RF64 one when
    // expectedFrames (0 when unknown) will not fit a plain WAV file. False with
    // the reason in error when the target is not a regular file or the folder
    // cannot be written.
    bool open(const std::string& targetPath, int bitsPerSample, uint32_t sampleRate, std::string& error,
              uint64_t expectedFrames = 0);

    // Appends numFrames frames of the two channels (clipped to -1..+1 for
    // the PCM depths). False with the reason in error when the disk refuses.
    bool write(const float* left, const float* right, int numFrames, std::string& error);

    // Completes the header and renames the file to the target. A plain file
    // that outgrew 4 GiB (an open-length render) is rewritten as RF64 first.
    // False with the reason in error (the temporary file is then removed).
    bool commit(std::string& error);

    // After a write failed (a full disk): the frames that reached the disk,
    // as a complete file under the target's name; what was still buffered
    // is lost. False with the reason in error.
    bool commitWhatReachedDisk(std::string& error);

    // A failed write keeps the temporary file open (for commitWhatReachedDisk)
    // instead of removing it.
    void setKeepAfterWriteFailure(bool keep) noexcept { keepAfterWriteFailure = keep; }
    // Before open: 1 writes left alone (a mono file), 2 (the default) both.
    void setChannelCount(int count) noexcept { channelCount = count == 1 ? 1 : 2; }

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
    bool isRf64() const noexcept { return rf64; }

private:
    bool writeHeader(std::string& error);
    void buildHeader(std::vector<uint8_t>& header, bool asRf64) const;
    uint64_t headerBytes(bool asRf64) const noexcept;
    bool convertToRf64(std::string& error);
    bool createTemporaryFile(std::string& error);
    bool fail(const std::string& what, int systemError, std::string& error);

    std::FILE* file = nullptr;
    std::string targetPath;
    std::string temporaryPath;
    int bitsPerSample = 16;
    int channelCount = 2;
    bool keepAfterWriteFailure = false;
    uint32_t sampleRate = 44100;
    uint64_t framesWritten = 0;
    uint64_t plainDataLimit = 0; // audio bytes a plain WAV header can describe
    uint64_t plainDataLimitOverride = 0;
    bool rf64 = false;
    static constexpr uint32_t initialDitherState = 0x9e3779b9u; // fixed seed: a render is reproducible
    uint32_t ditherState = initialDitherState;
    std::vector<uint8_t> bytes; // one block in file order, capacity kept
};

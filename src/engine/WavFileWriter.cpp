/*
 * Converts float samples to 16-bit, 24-bit or float WAV data in a temporary file beside the
 * target, and renames it over the target once it is complete. open writes a provisional header,
 * write appends frames, and commit rewrites the header with the real sizes before the rename.
 * Files too large for 32-bit size fields use RF64, chosen in open from the expected length or made
 * in commit by copying. Errors mostly go through fail, which discards the temporary file;
 * commitWhatReachedDisk instead saves the whole frames left after a failed write.
 */
#include "engine/WavFileWriter.h"

#include "loaders/FileBytes.h"
#include "platform/FileAccess.h"
#include "platform/WritableFiles.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr uint16_t formatPcm = 1;
constexpr uint16_t formatFloat = 3;
// RIFF header, "fmt " chunk, for float a "fact" chunk, "data" chunk header.
constexpr uint32_t pcmHeaderBytes = 12 + 8 + 16 + 8;
// This makes 58 bytes, against 44 for PCM. buildHeader has to produce exactly these lengths,
// because the audio's position and the size limit are computed from them.
constexpr uint32_t floatHeaderBytes = 12 + 8 + 18 + 12 + 8;
// RF64's "ds64" chunk: RIFF size, data size and frame count (64 bits each)
// and an empty table.
constexpr uint32_t ds64ChunkBytes = 8 + 28;

// Writes the low byte first: 44100 (0xAC44) in four bytes is 44 AC 00 00. Negative samples work
// through two's complement, so -2 in three bytes is FE FF FF. The count may be 4 at most, as a
// 32-bit value cannot be shifted by 32.
void putLittleEndian(std::vector<uint8_t>& out, uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putLittleEndian64(std::vector<uint8_t>& out, uint64_t value)
{
    putLittleEndian(out, static_cast<uint32_t>(value), 4);
    putLittleEndian(out, static_cast<uint32_t>(value >> 32), 4);
}

void putTag(std::vector<uint8_t>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}

// Gives "." for a bare name and "/" for a file in the root, where cutting at the separator would
// leave an empty string.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of(platform::pathSeparators);
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const size_t slash = path.find_last_of(platform::pathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a render target names: symbolic links are followed (a relative one
// from its own folder), so that the rename replaces the file the link points
// to and leaves the link. A name that does not exist yet is the file to make.
} // namespace

// Works on the path one link at a time: /a/mix.wav linking to b/real.wav continues as
// /a/b/real.wav. The hop limit ends circular links with the system's own "too many links" message.
// Existing targets other than regular files are refused, so the final rename does not replace
// them.
bool WavFileWriter::resolveTarget(const std::string& target, std::string& resolved, std::string& error)
{
    std::string path = target;
    for (int hop = 0; hop < 40; ++hop)
    {
        platform::FileFacts info;
        if (!platform::describePath(path.c_str(), info, false))
        {
            resolved = path; // the folder's own errors come with the temporary file
            return true;
        }
        if (info.kind == platform::FileKind::link)
        {
            std::string next;
            if (!platform::readSymbolicLink(path.c_str(), next))
            {
                error = "Cannot follow the link " + path + ": " + std::strerror(errno) + ".";
                return false;
            }
            path = platform::isAbsolutePath(next) ? next : folderOf(path) + "/" + next;
            continue;
        }
        if (info.kind != platform::FileKind::regular)
        {
            error =
                "Cannot render to " + path + ": it is " + nonRegularFileKind(info.kind) + ", not a WAV file.";
            return false;
        }
        resolved = path;
        return true;
    }
    error = "Cannot follow the link " + target + ": " + std::strerror(ELOOP) + ".";
    return false;
}

namespace
{
// The negated comparison is true for NaN as well, which then becomes 0, because rounding NaN to an
// integer has no defined result. 1.5 becomes 1 and -1.5 becomes -1.
float clampUnit(float value) noexcept
{
    if (!(value > -1.0f)) // NaN too
        return value != value ? 0.0f : -1.0f;
    return value < 1.0f ? value : 1.0f;
}
} // namespace

WavFileWriter::~WavFileWriter()
{
    abandon();
}

// The message is built before abandon, whose closing and deleting may change errno and clears the
// temporary path. Returning false lets callers report and leave in one statement.
bool WavFileWriter::fail(const std::string& what, int systemError, std::string& error)
{
    error = what + ": " + std::strerror(systemError) + ".";
    abandon();
    return false;
}

// Starts afresh: an earlier file that was not committed is discarded first. The channel count must
// be set by now, as the frame size and the limit below depend on it.
bool WavFileWriter::open(const std::string& target, int bits, uint32_t rate, std::string& error,
                         uint64_t expectedFrames)
{
    abandon();
    if (!resolveTarget(target, targetPath, error))
        return false;
    bitsPerSample = bits;
    sampleRate = rate;
    framesWritten = 0;
    // Every file starts the dither from the same seed: the same timeline
    // bounces to the same bytes, however many renders came before.
    ditherState = initialDitherState;
    const uint64_t frameBytes =
        static_cast<uint64_t>(channelCount) * static_cast<uint64_t>(bitsPerSample / 8);
    // The RIFF size field counts everything after its own eight bytes.
    plainDataLimit = plainDataLimitOverride != 0
                         ? plainDataLimitOverride
                         : (0xffffffffull - (headerBytes(false) - 8)) / frameBytes * frameBytes;
    // An expected count of 0 starts as a plain file. If the estimate turns out too low, commit
    // converts the file.
    rf64 = expectedFrames > plainDataLimit / frameBytes;
    if (!createTemporaryFile(error))
        return false;
    return writeHeader(error);
}

bool WavFileWriter::createTemporaryFile(std::string& error)
{
    // A hidden name in the target's folder, so the final rename stays on one
    // file system and is atomic.
    file = platform::createUniqueFile(folderOf(targetPath) + "/." + nameOf(targetPath) + ".partial-",
                                      temporaryPath);
    // The message names the folder, because no temporary name exists at this point.
    if (file == nullptr)
        return fail("Cannot write to " + folderOf(targetPath), errno, error);
    return true;
}

// Gives 44 or 58 bytes for a plain file and 80 or 94 for RF64. It depends on the bit depth, which
// must not change while a file is open.
uint64_t WavFileWriter::headerBytes(bool asRf64) const noexcept
{
    return (bitsPerSample == 32 ? floatHeaderBytes : pcmHeaderBytes) + (asRf64 ? ds64ChunkBytes : 0);
}

// Describes the frames counted so far, so the same code serves the provisional and the final
// header. For 1000 mono 24-bit frames at 48000 Hz the block align is 3, the data size 3000, the
// RIFF size 3036 and the byte rate 144000.
void WavFileWriter::buildHeader(std::vector<uint8_t>& header, bool asRf64) const
{
    const bool isFloat = bitsPerSample == 32;
    const uint32_t bytesPerSample = static_cast<uint32_t>(bitsPerSample / 8);
    const uint32_t blockAlign = static_cast<uint32_t>(channelCount) * bytesPerSample;
    const uint64_t dataBytes = framesWritten * blockAlign;
    const uint64_t riffBytes = headerBytes(asRf64) - 8 + dataBytes;
    // RF64 keeps its sizes in the ds64 chunk and marks the 32-bit fields.
    const uint32_t unknown = 0xffffffffu;
    header.clear();
    header.reserve(static_cast<size_t>(headerBytes(asRf64)));
    putTag(header, asRf64 ? "RF64" : "RIFF");
    putLittleEndian(header, asRf64 ? unknown : static_cast<uint32_t>(riffBytes), 4);
    putTag(header, "WAVE");
    if (asRf64)
    {
        putTag(header, "ds64");
        // A chunk's size field leaves out its own tag and size: 28 bytes, made of three 64-bit
        // values and the 32-bit table length.
        putLittleEndian(header, ds64ChunkBytes - 8, 4);
        putLittleEndian64(header, riffBytes);
        putLittleEndian64(header, dataBytes);
        putLittleEndian64(header, framesWritten);
        putLittleEndian(header, 0, 4); // no table of other chunk sizes
    }
    putTag(header, "fmt ");
    putLittleEndian(header, isFloat ? 18 : 16, 4);
    putLittleEndian(header, isFloat ? formatFloat : formatPcm, 2);
    putLittleEndian(header, static_cast<uint32_t>(channelCount), 2);
    putLittleEndian(header, sampleRate, 4);
    putLittleEndian(header, sampleRate * blockAlign, 4);
    putLittleEndian(header, blockAlign, 2);
    putLittleEndian(header, static_cast<uint32_t>(bitsPerSample), 2);
    if (isFloat)
    {
        putLittleEndian(header, 0, 2); // no extension
        putTag(header, "fact");
        putLittleEndian(header, 4, 4);
        putLittleEndian(header, asRf64 ? unknown : static_cast<uint32_t>(framesWritten), 4);
    }
    putTag(header, "data");
    putLittleEndian(header, asRf64 ? unknown : static_cast<uint32_t>(dataBytes), 4);
}

// Replaces the header in place, which works because its length does not depend on the frame count.
// The stream is then moved back to the end, so that write goes on appending after the audio.
bool WavFileWriter::writeHeader(std::string& error)
{
    std::vector<uint8_t> header;
    buildHeader(header, rf64);
    if (std::fseek(file, 0, SEEK_SET) != 0 ||
        std::fwrite(header.data(), 1, header.size(), file) != header.size())
        return fail("Cannot write " + temporaryPath, errno, error);
    return std::fseek(file, 0, SEEK_END) == 0 || fail("Cannot write " + temporaryPath, errno, error);
}

// Interleaves the channels into one buffer and writes it with a single call. A null source gives
// silence, and for a mono file the right pointer is not read. Zero or negative frame counts
// succeed without writing.
bool WavFileWriter::write(const float* left, const float* right, int numFrames, std::string& error)
{
    if (file == nullptr)
    {
        error = "The WAV file is not open.";
        return false;
    }
    if (numFrames <= 0)
        return true;
    bytes.clear();
    const float* sources[2] = {left, right};
    for (int i = 0; i < numFrames; ++i)
        for (int channel = 0; channel < channelCount; ++channel)
        {
            const float value = sources[channel] != nullptr ? sources[channel][i] : 0.0f;
            if (bitsPerSample == 32)
            {
                // Copies the bit pattern, so float files keep values beyond full scale and NaN as
                // they are; only the integer formats clamp.
                uint32_t bits = 0;
                std::memcpy(&bits, &value, sizeof bits);
                putLittleEndian(bytes, bits, 4);
            }
            else if (bitsPerSample == 24)
            {
                // Full scale is not symmetric: -1.0 gives -8388608, which fits, while 1.0 gives
                // 8388608 and is lowered to 8388607.
                const long level = std::lrint(static_cast<double>(clampUnit(value)) * 8388608.0);
                putLittleEndian(bytes, static_cast<uint32_t>(level > 8388607 ? 8388607 : level), 3);
            }
            else
            {
                // Triangular dither of one step peak, from two uniform values;
                // digital silence stays silence.
                double scaled = static_cast<double>(clampUnit(value)) * 32768.0;
                if (value != 0.0f)
                {
                    // The generator advances twice for each sample that is not zero and not at all
                    // for silence. Since it runs in frame and channel order, splitting the same
                    // audio into different blocks gives the same bytes.
                    ditherState = ditherState * 1664525u + 1013904223u;
                    const double first = (ditherState >> 8) * (1.0 / 16777216.0);
                    ditherState = ditherState * 1664525u + 1013904223u;
                    const double second = (ditherState >> 8) * (1.0 / 16777216.0);
                    scaled += first - second;
                }
                long level = std::lrint(scaled);
                // Limited after the dither, which can push a clamped sample past either end: 1.0
                // scales to 32768, above the largest 16-bit value even without it.
                level = level > 32767 ? 32767 : (level < -32768 ? -32768 : level);
                putLittleEndian(bytes, static_cast<uint32_t>(level), 2);
            }
        }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
    {
        // With the flag set, the file and its temporary name stay for commitWhatReachedDisk. The
        // frame count is not raised, although part of this block may already be on disk.
        if (!keepAfterWriteFailure)
            return fail("Cannot write " + temporaryPath, errno, error);
        error = "Cannot write " + temporaryPath + ": " + std::strerror(errno) + ".";
        return false;
    }
    framesWritten += static_cast<uint64_t>(numFrames);
    return true;
}

bool WavFileWriter::convertToRf64(std::string& error)
{
    // The audio moves 36 bytes on to make room for the ds64 chunk: copied into
    // a second temporary file, which then takes the first one's place.
    std::FILE* plain = file;
    const std::string plainPath = temporaryPath;
    // Cleared before the second file is made, so that a failure there does not make abandon close
    // and delete the first one. From here until the end, dropPlain is responsible for the first
    // file.
    file = nullptr;
    temporaryPath.clear();
    const auto dropPlain = [&]
    {
        std::fclose(plain);
        platform::removeFile(plainPath.c_str());
    };
    if (!createTemporaryFile(error))
    {
        dropPlain();
        return false;
    }
    rf64 = true;
    // The frame count still holds the full length, so the new header already carries the real
    // sizes.
    if (!writeHeader(error))
    {
        dropPlain();
        return false;
    }
    // Skips the old header by its plain length, although the rf64 flag is already set for the new
    // file.
    if (std::fseek(plain, static_cast<long>(headerBytes(false)), SEEK_SET) != 0)
    {
        // Saved first, because closing and deleting the plain file may overwrite errno. The other
        // failure paths below do the same.
        const int reason = errno;
        dropPlain();
        return fail("Cannot read " + plainPath, reason, error);
    }
    std::vector<uint8_t> chunk(1u << 20);
    for (;;)
    {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), plain);
        if (got > 0 && std::fwrite(chunk.data(), 1, got, file) != got)
        {
            const int reason = errno;
            dropPlain();
            return fail("Cannot write " + temporaryPath, reason, error);
        }
        // A short read means either the end of the file or an error; the ferror check after the
        // loop tells them apart, and it must come before the stream is closed.
        if (got < chunk.size())
            break;
    }
    const bool readFailed = std::ferror(plain) != 0;
    const int reason = errno;
    dropPlain();
    return !readFailed || fail("Cannot read " + plainPath, reason, error);
}

// The order matters: sizes in the header, data synced to disk, stream closed, then the rename.
// Until that last step an existing target keeps its old content, and a failure on the way leaves
// it so.
bool WavFileWriter::commit(std::string& error)
{
    if (file == nullptr)
    {
        error = "The WAV file is not open.";
        return false;
    }
    const uint64_t frameBytes =
        static_cast<uint64_t>(channelCount) * static_cast<uint64_t>(bitsPerSample / 8);
    // Needed only when a file started as plain has outgrown its limit. One opened as RF64 stays
    // RF64 even if it ends up short.
    if (!rf64 && framesWritten * frameBytes > plainDataLimit && !convertToRf64(error))
        return false;
    if (!writeHeader(error))
        return false;
    if (!platform::syncStream(file))
        return fail("Cannot write " + temporaryPath, errno, error);
    std::FILE* finished = file;
    // Cleared before closing, because fclose releases the stream even when it reports an error,
    // and abandon must not close it a second time.
    file = nullptr;
    if (std::fclose(finished) != 0)
        return fail("Cannot write " + temporaryPath, errno, error);
    if (!platform::replaceFile(temporaryPath.c_str(), targetPath.c_str()))
        return fail("Cannot create " + targetPath, errno, error);
    // The name now belongs to no temporary file; with it cleared, abandon and the destructor have
    // nothing to delete.
    temporaryPath.clear();
    return true;
}

// May be called at any time and repeatedly. It closes the file before deleting it, and does
// nothing after a successful commit or on a writer that was never opened.
void WavFileWriter::abandon() noexcept
{
    if (file != nullptr)
    {
        std::fclose(file);
        file = nullptr;
    }
    if (!temporaryPath.empty())
    {
        platform::removeFile(temporaryPath.c_str());
        temporaryPath.clear();
    }
}

// The counterpart of commit after a failed write, usable only if the writer was set to keep its
// file. It trusts the measured size of the file rather than the frame count alone, because counted
// frames may have been sitting in the stream's buffer.
bool WavFileWriter::commitWhatReachedDisk(std::string& error)
{
    if (file == nullptr)
    {
        error = "The WAV file is not open.";
        return false;
    }
    // What the buffer still holds cannot reach a full disk: dropped, then the
    // file cut to the last whole frame on disk and its header (which takes
    // no new space) rewritten to describe exactly that.
    platform::dropBufferedOutput(file);
    const int64_t size = platform::streamFileSize(file);
    if (size < 0)
        return fail("Cannot read " + temporaryPath, errno, error);
    const uint64_t frameBytes =
        static_cast<uint64_t>(channelCount) * static_cast<uint64_t>(bitsPerSample / 8);
    const uint64_t header = headerBytes(rf64);
    const uint64_t onDisk = static_cast<uint64_t>(size);
    // With 10000 bytes on disk, a 44-byte header and 3-byte frames, 9956 bytes hold 3318 whole
    // frames, and the file is cut to 9998 bytes. A file no longer than its header counts as 0
    // frames.
    const uint64_t frames = onDisk > header ? (onDisk - header) / frameBytes : 0;
    // The lower count wins: the disk may hold less than was counted, or extra frames from the
    // write that failed.
    framesWritten = frames < framesWritten ? frames : framesWritten;
    if (!platform::truncateStream(file, header + framesWritten * frameBytes))
        return fail("Cannot write " + temporaryPath, errno, error);
    std::vector<uint8_t> headerData;
    // Built after the frame count is corrected, so that its sizes match the shortened file.
    buildHeader(headerData, rf64);
    if (!platform::writeStreamAt(file, headerData.data(), headerData.size(), 0))
        return fail("Cannot write " + temporaryPath, errno, error);
    std::FILE* finished = file;
    file = nullptr;
    std::fclose(finished); // nothing left to flush
    if (!platform::replaceFile(temporaryPath.c_str(), targetPath.c_str()))
        return fail("Cannot create " + targetPath, errno, error);
    temporaryPath.clear();
    return true;
}

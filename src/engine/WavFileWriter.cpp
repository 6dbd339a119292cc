#include "engine/WavFileWriter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr int channels = 2;
constexpr uint16_t formatPcm = 1;
constexpr uint16_t formatFloat = 3;
// RIFF header, "fmt " chunk, for float a "fact" chunk, "data" chunk header.
constexpr uint32_t pcmHeaderBytes = 12 + 8 + 16 + 8;
constexpr uint32_t floatHeaderBytes = 12 + 8 + 18 + 12 + 8;

void putLittleEndian(std::vector<uint8_t>& out, uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putTag(std::vector<uint8_t>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

bool WavFileWriter::fail(const std::string& what, int systemError, std::string& error)
{
    error = what + ": " + std::strerror(systemError) + ".";
    abandon();
    return false;
}

bool WavFileWriter::open(const std::string& target, int bits, uint32_t rate, std::string& error)
{
    abandon();
    targetPath = target;
    bitsPerSample = bits;
    sampleRate = rate;
    framesWritten = 0;
    // A hidden name in the same folder, so the final rename stays on one
    // file system and is atomic.
    std::string pattern = folderOf(target) + "/." + nameOf(target) + ".partial-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int descriptor = mkstemp(name.data());
    if (descriptor < 0)
        return fail("Cannot write to " + folderOf(target), errno, error);
    temporaryPath = name.data();
    // mkstemp makes the file private; the finished file gets the permissions
    // any new file of this process would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);
    file = fdopen(descriptor, "wb");
    if (file == nullptr)
    {
        const int reason = errno;
        ::close(descriptor);
        return fail("Cannot write to " + folderOf(target), reason, error);
    }
    const uint64_t headerBytes = bitsPerSample == 32 ? floatHeaderBytes : pcmHeaderBytes;
    const uint64_t frameBytes = static_cast<uint64_t>(channels) * static_cast<uint64_t>(bitsPerSample / 8);
    // The RIFF size field counts everything after its own eight bytes.
    dataBytesLimit = (0xffffffffull - (headerBytes - 8)) / frameBytes * frameBytes;
    return writeHeader(error);
}

bool WavFileWriter::writeHeader(std::string& error)
{
    const bool isFloat = bitsPerSample == 32;
    const uint32_t bytesPerSample = static_cast<uint32_t>(bitsPerSample / 8);
    const uint32_t blockAlign = channels * bytesPerSample;
    const uint32_t dataBytes = static_cast<uint32_t>(framesWritten * blockAlign);
    const uint32_t headerBytes = isFloat ? floatHeaderBytes : pcmHeaderBytes;
    std::vector<uint8_t> header;
    header.reserve(headerBytes);
    putTag(header, "RIFF");
    putLittleEndian(header, headerBytes - 8 + dataBytes, 4);
    putTag(header, "WAVE");
    putTag(header, "fmt ");
    putLittleEndian(header, isFloat ? 18 : 16, 4);
    putLittleEndian(header, isFloat ? formatFloat : formatPcm, 2);
    putLittleEndian(header, channels, 2);
    putLittleEndian(header, sampleRate, 4);
    putLittleEndian(header, sampleRate * blockAlign, 4);
    putLittleEndian(header, blockAlign, 2);
    putLittleEndian(header, static_cast<uint32_t>(bitsPerSample), 2);
    if (isFloat)
    {
        putLittleEndian(header, 0, 2); // no extension
        putTag(header, "fact");
        putLittleEndian(header, 4, 4);
        putLittleEndian(header, static_cast<uint32_t>(framesWritten), 4);
    }
    putTag(header, "data");
    putLittleEndian(header, dataBytes, 4);
    if (std::fseek(file, 0, SEEK_SET) != 0 ||
        std::fwrite(header.data(), 1, header.size(), file) != header.size())
        return fail("Cannot write " + temporaryPath, errno, error);
    return std::fseek(file, 0, SEEK_END) == 0 || fail("Cannot write " + temporaryPath, errno, error);
}

bool WavFileWriter::write(const float* left, const float* right, int numFrames, std::string& error)
{
    if (file == nullptr)
    {
        error = "The WAV file is not open.";
        return false;
    }
    if (numFrames <= 0)
        return true;
    const uint64_t frameBytes = static_cast<uint64_t>(channels) * static_cast<uint64_t>(bitsPerSample / 8);
    if ((framesWritten + static_cast<uint64_t>(numFrames)) * frameBytes > dataBytesLimit)
    {
        error = "The render is longer than a WAV file can hold (4 GiB).";
        abandon();
        return false;
    }
    bytes.clear();
    const float* sources[channels] = {left, right};
    for (int i = 0; i < numFrames; ++i)
        for (int channel = 0; channel < channels; ++channel)
        {
            const float value = sources[channel] != nullptr ? sources[channel][i] : 0.0f;
            if (bitsPerSample == 32)
            {
                uint32_t bits = 0;
                std::memcpy(&bits, &value, sizeof bits);
                putLittleEndian(bytes, bits, 4);
            }
            else if (bitsPerSample == 24)
            {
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
                    ditherState = ditherState * 1664525u + 1013904223u;
                    const double first = (ditherState >> 8) * (1.0 / 16777216.0);
                    ditherState = ditherState * 1664525u + 1013904223u;
                    const double second = (ditherState >> 8) * (1.0 / 16777216.0);
                    scaled += first - second;
                }
                long level = std::lrint(scaled);
                level = level > 32767 ? 32767 : (level < -32768 ? -32768 : level);
                putLittleEndian(bytes, static_cast<uint32_t>(level), 2);
            }
        }
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        return fail("Cannot write " + temporaryPath, errno, error);
    framesWritten += static_cast<uint64_t>(numFrames);
    return true;
}

bool WavFileWriter::commit(std::string& error)
{
    if (file == nullptr)
    {
        error = "The WAV file is not open.";
        return false;
    }
    if (!writeHeader(error))
        return false;
    if (std::fflush(file) != 0 || fsync(fileno(file)) != 0)
        return fail("Cannot write " + temporaryPath, errno, error);
    std::FILE* finished = file;
    file = nullptr;
    if (std::fclose(finished) != 0)
        return fail("Cannot write " + temporaryPath, errno, error);
    if (std::rename(temporaryPath.c_str(), targetPath.c_str()) != 0)
        return fail("Cannot create " + targetPath, errno, error);
    temporaryPath.clear();
    return true;
}

void WavFileWriter::abandon() noexcept
{
    if (file != nullptr)
    {
        std::fclose(file);
        file = nullptr;
    }
    if (!temporaryPath.empty())
    {
        std::remove(temporaryPath.c_str());
        temporaryPath.clear();
    }
}

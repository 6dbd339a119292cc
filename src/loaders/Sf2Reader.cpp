#include "loaders/Sf2Reader.h"

#include "loaders/FileBytes.h"
#include "loaders/FileWindow.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{
constexpr uint64_t chunkHeaderSize = 8;
constexpr uint64_t sampleHeaderSize = 46;
constexpr uint64_t minimumPoints = 9;
// Sample types that hold no 16-bit points in "smpl": ROM samples, and the
// Ogg Vorbis data of SF3 banks (which a bank may carry under an .sf2 name).
constexpr uint16_t romSample = 0x8000;
constexpr uint16_t compressedSample = 0x0010;

bool isSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when the points start..end lie in the declared "smpl" chunk and in the file.
bool pointsInFile(uint64_t fileSize, const Sf2ChunkRef& smpl, uint32_t start, uint32_t end) noexcept
{
    const uint64_t firstByte = smpl.data + 2 * static_cast<uint64_t>(start);
    const uint64_t endByte = smpl.data + 2 * static_cast<uint64_t>(end);
    return firstByte < fileSize && endByte > firstByte && endByte <= smpl.data + smpl.size &&
           endByte <= fileSize;
}

// The parsing below runs on the whole file in memory (ByteView) or on a
// FileWindow that reads only the parts it is asked for: the chunk headers,
// the sample headers and the one sample loaded. Both give the same answers
// for the same bytes.
bool readRange(ByteView& bytes, uint64_t offset, uint64_t length, uint8_t* out) noexcept
{
    if (!bytes.contains(offset, length))
        return false;
    std::memcpy(out, bytes.at(offset), static_cast<size_t>(length));
    return true;
}
bool readRange(FileWindow& file, uint64_t offset, uint64_t length, uint8_t* out) noexcept
{
    return file.read(offset, length, out);
}
bool readFailed(const ByteView&) noexcept
{
    return false;
}
bool readFailed(const FileWindow& file) noexcept
{
    return file.failed();
}

template <class View> bool isSoundFontChunk(View& bytes, uint64_t at)
{
    static const char* const ids[] = {"LIST", "smpl", "sm24", "shdr", "phdr", "pbag",
                                      "pmod", "pgen", "inst", "ibag", "imod", "igen"};
    for (const char* id : ids)
        if (bytes.matches(at, id, 4))
            return true;
    return false;
}

template <class View>
void findChunks(View& bytes, uint64_t start, uint64_t limit, Sf2ChunkRef& smpl, Sf2ChunkRef& shdr)
{
    if (limit > bytes.size)
        limit = bytes.size;
    // Each frame is a list being walked: where its next header is and where
    // it ends. A nested list pushes a frame; the outer walk resumes after it.
    struct Frame
    {
        uint64_t header;
        uint64_t limit;
    };
    std::vector<Frame> stack;
    stack.push_back({start, limit});
    while (!stack.empty())
    {
        Frame& frame = stack.back();
        if (frame.header > frame.limit || frame.limit - frame.header < chunkHeaderSize)
        {
            stack.pop_back();
            continue;
        }
        const uint64_t header = frame.header;
        const uint64_t data = header + chunkHeaderSize;
        if (data > bytes.size)
        {
            stack.pop_back();
            continue;
        }
        const uint64_t size = bytes.u32(header + 4);
        uint64_t chunkEnd = data + size;
        if (chunkEnd > bytes.size)
            chunkEnd = bytes.size;
        frame.header = chunkEnd + (size & 1);
        // Some writers (MuseScore's SF3 banks) leave out the pad byte after
        // an odd-sized chunk: the walk goes on unpadded when only that
        // position holds a chunk of a SoundFont.
        if ((size & 1) && !isSoundFontChunk(bytes, frame.header) && isSoundFontChunk(bytes, chunkEnd))
            frame.header = chunkEnd;

        if (bytes.matches(header, "LIST", 4))
        {
            if (chunkEnd >= data + 4)
                stack.push_back({data + 4, chunkEnd}); // invalidates frame
        }
        else if (bytes.matches(header, "smpl", 4))
            smpl = {true, data, size};
        else if (bytes.matches(header, "shdr", 4))
            shdr = {true, data, size};
    }
}

template <class View> std::string printableText(View& bytes, uint64_t offset, uint64_t width)
{
    std::string text;
    if (offset >= bytes.size)
        return text;
    const uint64_t available = bytes.size - offset;
    const uint64_t count = width < available ? width : available;
    for (uint64_t i = 0; i < count; ++i)
    {
        const uint8_t c = bytes.u8(offset + i);
        if (c >= 0x20 && c <= 0x7E)
            text.push_back(static_cast<char>(c));
    }
    while (!text.empty() && isSpace(text.back()))
        text.pop_back();
    return text;
}

template <class View> bool findSample(View& bytes, Sf2SampleInfo& info, std::string& error)
{
    if (bytes.size < 12 || !bytes.matches(0, "RIFF", 4) || !bytes.matches(8, "sfbk", 4))
    {
        error = "SF2 is not a RIFF sfbk SoundFont.";
        return false;
    }
    Sf2ChunkRef smpl;
    Sf2ChunkRef shdr;
    if (bytes.size >= 20)
        findChunks(bytes, 12, bytes.size, smpl, shdr);
    if (!smpl.found || smpl.size == 0 || !shdr.found || shdr.size < sampleHeaderSize)
    {
        error = "SF2 is missing smpl or shdr data.";
        return false;
    }

    const uint64_t shdrEnd = shdr.data + shdr.size;
    for (uint64_t at = shdr.data; at + sampleHeaderSize <= shdrEnd && bytes.contains(at, sampleHeaderSize);
         at += sampleHeaderSize)
    {
        if (printableText(bytes, at, 20) == "EOS")
            continue;
        const uint32_t start = bytes.u32(at + 20);
        const uint32_t end = bytes.u32(at + 24);
        const uint32_t rate = bytes.u32(at + 36);
        const uint16_t type = bytes.u16(at + 44);
        if (static_cast<uint64_t>(end) < static_cast<uint64_t>(start) + minimumPoints || rate == 0 ||
            (type & (romSample | compressedSample)) != 0 || !pointsInFile(bytes.size, smpl, start, end))
            continue;
        info.firstByte = smpl.data + 2 * static_cast<uint64_t>(start);
        info.pointCount = static_cast<uint64_t>(end) - start;
        info.sampleRate = rate;
        info.originalKey = bytes.u8(at + 40);
        info.pitchCorrection = static_cast<int8_t>(bytes.u8(at + 41));
        return true;
    }
    error = "SF2 has no RAM sample that this prototype can render.";
    return false;
}

template <class View>
bool loadSf2From(View& bytes, int32_t rootKey, LoadedInstrument& loaded, std::string& error)
{
    Sf2SampleInfo info;
    if (!findSample(bytes, info, error))
        return false;
    // findSample checked that every point lies inside the file, so the
    // arrays are never larger than the bytes present can fill.
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    if (!buffer->allocate(SampleFormat::Int16, 1, static_cast<int64_t>(info.pointCount),
                          static_cast<int32_t>(info.sampleRate), error))
        return false;
    // 16-bit little-endian points, kept as they are.
    if (!readRange(bytes, info.firstByte, static_cast<size_t>(info.pointCount) * 2,
                   buffer->writableFrameData()))
        return false;
    if (readFailed(bytes))
        return false;
    loaded.sample = std::move(buffer);
    loaded.rootKey = info.originalKey == 0 ? rootKey : info.originalKey;
    loaded.pitchCorrectionCents = info.pitchCorrection;
    return true;
}
} // namespace

void findSf2Chunks(ByteView bytes, uint64_t start, uint64_t limit, Sf2ChunkRef& smpl, Sf2ChunkRef& shdr)
{
    findChunks(bytes, start, limit, smpl, shdr);
}

std::string readPrintableText(ByteView bytes, uint64_t offset, uint64_t width)
{
    return printableText(bytes, offset, width);
}

bool findSf2Sample(ByteView bytes, Sf2SampleInfo& info, std::string& error)
{
    return findSample(bytes, info, error);
}

bool loadSf2Bytes(ByteView bytes, int32_t rootKey, LoadedInstrument& loaded, std::string& error)
{
    return loadSf2From(bytes, rootKey, loaded, error);
}

bool loadSf2Instrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error)
{
    // A bank is mostly sample data, of which one sample is used: read the
    // headers and that sample only. Files that are not plain regular files
    // (or are empty or too large) are read whole, which gives them their
    // usual result.
    FileWindow file;
    if (path != nullptr && path[0] != '\0' && file.open(path, maxFileBytes))
    {
        std::string message;
        LoadedInstrument result;
        const bool ok = loadSf2From(file, rootKey, result, message);
        if (file.failed())
        {
            error = "Instrument file could not be opened.";
            return false;
        }
        if (!ok)
        {
            error = message;
            return false;
        }
        loaded = std::move(result);
        error.clear();
        return true;
    }
    const std::vector<uint8_t> bytes = readFileBytes(path, error);
    if (bytes.empty())
        return false;
    return loadSf2Bytes(ByteView(bytes), rootKey, loaded, error);
}

// A bank's structure read from its chunks: presets, instruments, zones,
// generators, modulators and sample headers, each bounded by its chunk.
#include "loaders/SoundFontBank.h"

#include "loaders/FileBytes.h"
#include "loaders/FileWindow.h"

#include <algorithm>
#include <cstring>

// Succeeds for the whole range or copies nothing. The offset is checked first so that length -
// offset cannot wrap: with 100 bytes, offset 96 and count 8 fail because 8 > 4, while offset 100
// and count 0 succeed.
bool MemorySoundFontSource::read(uint64_t offset, uint64_t count, uint8_t* out) noexcept
{
    if (offset > length || count > length - offset)
        return false;
    // memcpy must not be given a null pointer even for zero bytes, and an empty source may have
    // one.
    if (count > 0)
        std::memcpy(out, data + offset, static_cast<size_t>(count));
    return true;
}

namespace
{

// Reads the bank on demand through a window on the file, so the sample data need not be held in
// memory. The path is kept so that openStreamFile can open the file a second time.
class FileSoundFontSource : public SoundFontSource
{
public:
    FileWindow file;
    std::string path;
    uint64_t size() const noexcept override { return file.size; }
    bool read(uint64_t offset, uint64_t count, uint8_t* out) noexcept override
    {
        // Empty reads are settled here by the same rule as in the memory source: allowed up to and
        // including the end.
        return count == 0 ? offset <= file.size : file.read(offset, count, out);
    }
    std::shared_ptr<StreamFile> openStreamFile() override
    {
        std::shared_ptr<StreamFile> stream = StreamFile::open(path.c_str());
        // Only the file the bank was read from: one replaced meanwhile is
        // not streamed from.
        return stream && stream->sizeAtOpen() == file.size ? stream : nullptr;
    }
};

// Holds the whole file in memory, for when the window could not be opened. Reads borrow the bounds
// check of MemorySoundFontSource.
class OwnedSoundFontSource : public SoundFontSource
{
public:
    std::vector<uint8_t> bytes;
    uint64_t size() const noexcept override { return bytes.size(); }
    bool read(uint64_t offset, uint64_t count, uint8_t* out) noexcept override
    {
        return MemorySoundFontSource(bytes.data(), bytes.size()).read(offset, count, out);
    }
};

uint16_t u16At(const uint8_t* p) noexcept
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t u32At(const uint8_t* p) noexcept
{
    // Each byte is widened before shifting, since a high byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Name fields may fill their whole width without a terminating zero, so width bounds the scan.
// Bytes outside printable ASCII are dropped, then trailing spaces: "Bass", 0x01, space, zero
// becomes "Bass".
std::string fixedText(const uint8_t* p, size_t width)
{
    std::string text;
    for (size_t i = 0; i < width && p[i] != 0; ++i)
        if (p[i] >= 0x20 && p[i] <= 0x7E)
            text.push_back(static_cast<char>(p[i]));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Place of a chunk's body in the source, after its 8-byte header. The size is already cut to the
// enclosing range.
struct ChunkRef
{
    uint64_t data = 0;
    uint64_t size = 0;
    bool found = false;
};

struct BankChunks
{
    ChunkRef ifil, smpl, sm24, phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
};

// True when a chunk the bank uses (or a list) starts at at.
bool looksLikeChunkId(SoundFontSource& source, uint64_t at)
{
    // Near the end of the source the read fails, which counts as no chunk.
    uint8_t id[4];
    if (!source.read(at, 4, id))
        return false;
    static const char* const known[] = {"LIST", "ifil", "smpl", "sm24", "phdr", "pbag", "pmod",
                                        "pgen", "inst", "ibag", "imod", "igen", "shdr"};
    for (const char* name : known)
        if (std::memcmp(id, name, 4) == 0)
            return true;
    return false;
}

// Walks the chunks of [start, limit), descending one level into the LIST
// chunks (a bank has no deeper nesting), and records the ones the bank needs.
void findChunks(SoundFontSource& source, uint64_t start, uint64_t limit, int depth, BankChunks& chunks)
{
    uint64_t at = start;
    int guard = 0;
    // The guard caps the headers visited in one call at 4095, which bounds the work on a file made
    // of tiny chunks. Even an empty chunk moves the walk on by 8 bytes, so it cannot stall.
    while (at + 8 <= limit && ++guard < 4096)
    {
        uint8_t header[12];
        if (!source.read(at, 8, header))
            return;
        // Held in 64 bits so that adding a 32-bit size from the file to the position does not
        // wrap.
        const uint64_t size = u32At(header + 4);
        const uint64_t data = at + 8;
        // A size running past the range is cut: a chunk at 100 claiming 1000 bytes with limit 500
        // has its data at 108 and keeps 392 bytes. The walk then continues from 1108 and ends.
        const uint64_t end = std::min(limit, data + size);
        if (std::memcmp(header, "LIST", 4) == 0)
        {
            // A list body opens with a 4-byte type, which is skipped without being checked; chunks
            // are recognised by their own ids whatever list holds them.
            if (depth == 0 && end >= data + 4)
                findChunks(source, data + 4, end, depth + 1, chunks);
        }
        else
        {
            const ChunkRef ref{data, end - data, true};
            struct Name
            {
                const char* id;
                ChunkRef BankChunks::*field;
            };
            static const Name names[] = {
                {"ifil", &BankChunks::ifil}, {"smpl", &BankChunks::smpl}, {"sm24", &BankChunks::sm24},
                {"phdr", &BankChunks::phdr}, {"pbag", &BankChunks::pbag}, {"pmod", &BankChunks::pmod},
                {"pgen", &BankChunks::pgen}, {"inst", &BankChunks::inst}, {"ibag", &BankChunks::ibag},
                {"imod", &BankChunks::imod}, {"igen", &BankChunks::igen}, {"shdr", &BankChunks::shdr}};
            for (const Name& name : names)
                if (std::memcmp(header, name.id, 4) == 0)
                    chunks.*name.field = ref;
        }
        at = data + size;
        // Chunks of odd size are followed by a pad byte, but some writers
        // leave it out: the next header tells which.
        if ((size & 1) != 0 && !looksLikeChunkId(source, at + 1) && looksLikeChunkId(source, at))
            continue;
        at += size & 1;
    }
}

// A chunk that was not found reads as empty and counts as success, so optional tables need no
// special case in the caller. The resize is bounded by the source's length because findChunks cut
// the size.
bool readChunk(SoundFontSource& source, const ChunkRef& ref, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (!ref.found)
        return true;
    bytes.resize(static_cast<size_t>(ref.size));
    return source.read(ref.data, ref.size, bytes.data());
}

// A zone runs from its own record's indexes to those of the next, so n records give n - 1 zones
// and the last only closes the one before. Generator indexes 0, 5, 9 give the zones [0, 5) and [5,
// 9).
void readZones(const std::vector<uint8_t>& bytes, std::vector<SoundFontBank::Zone>& zones,
               size_t generatorCount, size_t modulatorCount)
{
    const size_t count = bytes.size() / 4;
    zones.clear();
    if (count == 0)
        return;
    zones.reserve(count - 1);
    for (size_t i = 0; i + 1 < count; ++i)
    {
        SoundFontBank::Zone zone;
        // Indexes beyond the table are cut to its size, and an end below its start is raised to
        // it. Indexes 9 then 5 give the empty zone [9, 9), so users of a zone can loop over it
        // without further checks.
        zone.firstGenerator = std::min<uint32_t>(u16At(&bytes[4 * i]), static_cast<uint32_t>(generatorCount));
        zone.endGenerator =
            std::min<uint32_t>(u16At(&bytes[4 * i + 4]), static_cast<uint32_t>(generatorCount));
        zone.endGenerator = std::max(zone.endGenerator, zone.firstGenerator);
        zone.firstModulator =
            std::min<uint32_t>(u16At(&bytes[4 * i + 2]), static_cast<uint32_t>(modulatorCount));
        zone.endModulator =
            std::min<uint32_t>(u16At(&bytes[4 * i + 6]), static_cast<uint32_t>(modulatorCount));
        zone.endModulator = std::max(zone.endModulator, zone.firstModulator);
        zones.push_back(zone);
    }
}

void readModulators(const std::vector<uint8_t>& bytes, std::vector<SoundFontBank::Modulator>& modulators)
{
    // Without the terminal record.
    const size_t count = bytes.size() / 10;
    // The test for zero keeps count - 1 from wrapping to a huge size when the chunk is missing or
    // shorter than one record.
    modulators.resize(count > 0 ? count - 1 : 0);
    for (size_t i = 0; i < modulators.size(); ++i)
    {
        const uint8_t* p = &bytes[10 * i];
        // The third field is the only signed one: 0xFFFF becomes -1.
        modulators[i] = {u16At(p), u16At(p + 2), static_cast<int16_t>(u16At(p + 4)), u16At(p + 6),
                         u16At(p + 8)};
    }
}

void readGenerators(const std::vector<uint8_t>& bytes, std::vector<SoundFontBank::Generator>& generators)
{
    // Unlike the modulators, the terminal record is kept here, so it counts towards the size that
    // readZones cuts indexes to.
    generators.resize(bytes.size() / 4);
    for (size_t i = 0; i < generators.size(); ++i)
        generators[i] = {u16At(&bytes[4 * i]), u16At(&bytes[4 * i + 2])};
}

} // namespace

std::unique_ptr<SoundFontSource> openSoundFontFile(const char* path, std::string& error)
{
    auto file = std::make_unique<FileSoundFontSource>();
    // The window is tried first; if it cannot be opened, or there is no path, readFileBytes
    // decides the outcome and supplies the error.
    if (path != nullptr && path[0] != '\0' && file->file.open(path, maxFileBytes))
    {
        file->path = path;
        return file;
    }
    auto owned = std::make_unique<OwnedSoundFontSource>();
    owned->bytes = readFileBytes(path, error);
    if (owned->bytes.empty())
    {
        // Covers a read that returned no bytes without giving a reason, so this failure comes with
        // a message.
        if (error.empty())
            error = "SF2 is not a RIFF sfbk SoundFont.";
        return nullptr;
    }
    return owned;
}

// Builds the bank in a local result and moves it out at the end, so a failed read leaves the
// caller's bank as it was. Tables are read from the bottom up, generators and modulators, then
// zones, then the instruments or presets above them, because each level's indexes are cut to the
// size of the one below.
bool readSoundFontBank(SoundFontSource& source, SoundFontBank& bank, std::string& error)
{
    uint8_t riff[12];
    if (!source.read(0, 12, riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "sfbk", 4) != 0)
    {
        error = "SF2 is not a RIFF sfbk SoundFont.";
        return false;
    }
    BankChunks chunks;
    // Starts after the 12-byte RIFF header and stops at the size that header states or at the end
    // of the source, whichever comes first.
    findChunks(source, 12, std::min<uint64_t>(source.size(), 8 + static_cast<uint64_t>(u32At(riff + 4))), 0,
               chunks);
    // 46 bytes is one sample header record, so at least one must be present.
    if (!chunks.smpl.found || !chunks.shdr.found || chunks.shdr.size < 46)
    {
        error = "SF2 is missing smpl or shdr data.";
        return false;
    }
    std::vector<uint8_t> bytes;
    SoundFontBank result;
    // The size check keeps u16At inside the buffer. Without a usable version chunk, versionMajor
    // keeps its default.
    if (chunks.ifil.found && chunks.ifil.size >= 4 && readChunk(source, chunks.ifil, bytes))
        result.versionMajor = u16At(bytes.data());
    // Only the place of the sample data is noted; none of it is read here.
    result.smplOffset = chunks.smpl.data;
    result.smplSize = chunks.smpl.size;
    if (chunks.sm24.found)
    {
        result.sm24Offset = chunks.sm24.data;
        result.sm24Size = chunks.sm24.size;
    }

    // A second buffer is needed because the modulator and zone chunks are both loaded before
    // either is parsed.
    std::vector<uint8_t> modulators;
    if (!readChunk(source, chunks.pgen, bytes))
        return false;
    readGenerators(bytes, result.presetGenerators);
    if (!readChunk(source, chunks.pmod, modulators) || !readChunk(source, chunks.pbag, bytes))
        return false;
    readModulators(modulators, result.presetModulators);
    readZones(bytes, result.presetZones, result.presetGenerators.size(), result.presetModulators.size());
    if (!readChunk(source, chunks.igen, bytes))
        return false;
    readGenerators(bytes, result.instrumentGenerators);
    if (!readChunk(source, chunks.imod, modulators) || !readChunk(source, chunks.ibag, bytes))
        return false;
    readModulators(modulators, result.instrumentModulators);
    readZones(bytes, result.instrumentZones, result.instrumentGenerators.size(),
              result.instrumentModulators.size());

    if (!readChunk(source, chunks.inst, bytes))
        return false;
    // Records are 22 bytes: a 20-byte name and the first zone. The end zone comes from the next
    // record, at 22 + 20 = 42, which is why the loop stops one short. Writing the test as i + 1 <
    // n also avoids wrapping when the table is empty.
    for (size_t i = 0; i + 1 < bytes.size() / 22; ++i)
    {
        const uint8_t* p = &bytes[22 * i];
        SoundFontBank::Instrument instrument;
        instrument.name = fixedText(p, 20);
        instrument.firstZone =
            std::min<uint32_t>(u16At(p + 20), static_cast<uint32_t>(result.instrumentZones.size()));
        instrument.endZone =
            std::min<uint32_t>(u16At(p + 42), static_cast<uint32_t>(result.instrumentZones.size()));
        instrument.endZone = std::max(instrument.endZone, instrument.firstZone);
        result.instruments.push_back(std::move(instrument));
    }
    if (!readChunk(source, chunks.phdr, bytes))
        return false;
    // The same scheme with 38-byte records: the first zone is at 24 and the next record's at 62,
    // so the last record only closes the preset before it.
    for (size_t i = 0; i + 1 < bytes.size() / 38; ++i)
    {
        const uint8_t* p = &bytes[38 * i];
        SoundFontBank::Preset preset;
        preset.name = fixedText(p, 20);
        preset.program = u16At(p + 20);
        preset.bank = u16At(p + 22);
        preset.firstZone =
            std::min<uint32_t>(u16At(p + 24), static_cast<uint32_t>(result.presetZones.size()));
        preset.endZone =
            std::min<uint32_t>(u16At(p + 38 + 24), static_cast<uint32_t>(result.presetZones.size()));
        preset.endZone = std::max(preset.endZone, preset.firstZone);
        result.presets.push_back(std::move(preset));
    }
    if (!readChunk(source, chunks.shdr, bytes))
        return false;
    // Here every complete record is kept, the last included, since a header needs nothing from its
    // successor.
    for (size_t i = 0; i + 1 <= bytes.size() / 46; ++i)
    {
        const uint8_t* p = &bytes[46 * i];
        SoundFontBank::SampleHeader header;
        header.name = fixedText(p, 20);
        header.start = u32At(p + 20);
        header.end = u32At(p + 24);
        header.loopStart = u32At(p + 28);
        header.loopEnd = u32At(p + 32);
        header.sampleRate = u32At(p + 36);
        header.originalPitch = p[40];
        // Stored as a signed byte: 0xFB means -5.
        header.pitchCorrection = static_cast<int8_t>(p[41]);
        header.type = u16At(p + 44);
        result.samples.push_back(std::move(header));
    }
    // The terminator is recognised by name rather than by position, so a table that lacks one
    // keeps its last real sample.
    if (!result.samples.empty() && result.samples.back().name == "EOS")
        result.samples.pop_back();
    if (result.presets.empty())
    {
        error = "SF2 has no presets.";
        return false;
    }
    // Sized after the terminator is gone, which gives one slot per sample header under the same
    // index.
    result.decodedSamples.resize(result.samples.size());
    bank = std::move(result);
    return true;
}

std::vector<InstrumentPresetInfo> listSoundFontPresets(const SoundFontBank& bank)
{
    std::vector<InstrumentPresetInfo> list;
    list.reserve(bank.presets.size());
    for (const SoundFontBank::Preset& preset : bank.presets)
        list.push_back({preset.bank, preset.program, preset.name, {}, {}});
    // Sorted by bank, then program: 128/0, 0/5, 0/1 becomes 0/1, 0/5, 128/0. Being stable, the
    // sort leaves presets that share both numbers in file order. A position in this list is
    // therefore not an index into bank.presets.
    std::stable_sort(list.begin(), list.end(),
                     [](const InstrumentPresetInfo& a, const InstrumentPresetInfo& b)
                     { return a.bank != b.bank ? a.bank < b.bank : a.program < b.program; });
    return list;
}

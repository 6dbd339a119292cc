#pragma once
// SoundFont 2.01/2.04 and SoundFont 3 banks as whole instruments: the bank's
// structure (presets, instruments, zones, generators, sample headers) read
// once, then any preset turned into an InstrumentDescription with its
// samples decoded (16-bit, 24-bit with sm24, Ogg Vorbis in SF3). Every read
// is bounded by the bytes the source has. Host thread.

#include "loaders/InstrumentModel.h"
#include "loaders/StreamFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Random access to the bytes of a bank: a file read on demand or bytes in memory.
class SoundFontSource
{
public:
    virtual ~SoundFontSource() = default;
    virtual uint64_t size() const noexcept = 0;
    // False when [offset, offset + length) is not all there or cannot be read.
    virtual bool read(uint64_t offset, uint64_t length, uint8_t* out) noexcept = 0;
    // The file opened for streaming its samples; null for bytes in memory.
    virtual std::shared_ptr<StreamFile> openStreamFile() { return nullptr; }
};

// Over bytes the caller keeps alive.
class MemorySoundFontSource : public SoundFontSource
{
public:
    MemorySoundFontSource(const uint8_t* bytes, size_t length) noexcept
        : data(bytes), length(bytes ? length : 0)
    {
    }
    uint64_t size() const noexcept override { return length; }
    bool read(uint64_t offset, uint64_t count, uint8_t* out) noexcept override;

private:
    const uint8_t* data;
    uint64_t length;
};

// Opens a file for reading parts of it (or reads it whole when it is not a
// regular file). Null with "Instrument file could not be opened." (or
// "Instrument path is empty.") in error.
std::unique_ptr<SoundFontSource> openSoundFontFile(const char* path, std::string& error);

struct SoundFontBank
{
    struct Generator
    {
        uint16_t oper = 0;
        uint16_t amount = 0;
    };
    struct Modulator
    {
        uint16_t source = 0;
        uint16_t destination = 0;
        int16_t amount = 0;
        uint16_t amountSource = 0;
        uint16_t transform = 0;
    };
    struct Zone
    {
        uint32_t firstGenerator = 0;
        uint32_t endGenerator = 0;
        uint32_t firstModulator = 0;
        uint32_t endModulator = 0;
    };
    struct Preset
    {
        std::string name;
        int program = 0;
        int bank = 0;
        uint32_t firstZone = 0;
        uint32_t endZone = 0;
    };
    struct Instrument
    {
        std::string name;
        uint32_t firstZone = 0;
        uint32_t endZone = 0;
    };
    struct SampleHeader
    {
        std::string name;
        uint32_t start = 0, end = 0, loopStart = 0, loopEnd = 0, sampleRate = 0;
        uint8_t originalPitch = 60;
        int8_t pitchCorrection = 0;
        uint16_t type = 1;
    };

    int versionMajor = 2;
    std::vector<Preset> presets; // file order, without the terminal record
    std::vector<Zone> presetZones;
    std::vector<Generator> presetGenerators;
    std::vector<Modulator> presetModulators;
    std::vector<Instrument> instruments;
    std::vector<Zone> instrumentZones;
    std::vector<Generator> instrumentGenerators;
    std::vector<Modulator> instrumentModulators;
    std::vector<SampleHeader> samples;
    uint64_t smplOffset = 0, smplSize = 0; // clamped to the file
    uint64_t sm24Offset = 0, sm24Size = 0;

    // Decoded samples already handed out, so that presets sharing a sample
    // share its frames. Host thread.
    mutable std::vector<std::weak_ptr<const InstrumentSample>> decodedSamples;
    // The descriptor the bank's streamed samples share, while any lives.
    mutable std::weak_ptr<StreamFile> streamFile;
};

// Reads the bank's structure. False with "SF2 is not a RIFF sfbk SoundFont.",
// "SF2 is missing smpl or shdr data." or "SF2 has no presets." in error.
bool readSoundFontBank(SoundFontSource& source, SoundFontBank& bank, std::string& error);

// The bytes of sample data (smpl and sm24 ranges) every bank of this process
// has asked for so far, whole or streamed: what building presets costs in
// sample reads (tests). Any thread.
uint64_t soundFontSampleBytesRequested() noexcept;

// Presets ordered by bank, then program (file order among equals).
std::vector<InstrumentPresetInfo> listSoundFontPresets(const SoundFontBank& bank);

// The whole instrument of preset bankNumber:program, reading the samples it
// needs from source. False with "No preset B:P in the SoundFont." or the
// reason no zone can sound.
bool buildSoundFontPreset(const SoundFontBank& bank, SoundFontSource& source, int bankNumber, int program,
                          InstrumentDescription& out, std::string& error);

// The model's target of a SoundFont generator (modulator destination or
// NRPN), and the factor from the generator's units to the target's; false
// for generators with none. Any thread; no allocation.
bool soundFontGeneratorTarget(int generator, InstrumentModulatorTarget& target, double& scale) noexcept;

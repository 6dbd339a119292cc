/*
 * Turns presets, instruments and samples held in plain vectors into the bytes of a RIFF sfbk file.
 * Callers fill the public vectors and call build(), which lays out the sample pool first, then
 * flattens presets and instruments into record tables, and at last wraps the tables in chunks. The
 * tables refer to one another by running index, and a position in a vector is the number a
 * generator uses to name an instrument or sample. Indices are written as given, so a test can
 * point one at nothing.
 */
#pragma once
// Byte-assembles small SoundFont 2 banks for the reader tests and the fuzz seeds.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct SoundFontFixture
{
    // The amount is the raw 16-bit word; range() packs two bytes into it and gen() a signed value.
    struct Gen
    {
        uint16_t oper;
        uint16_t amount;
    };
    using Zone = std::vector<Gen>;
    // Five 16-bit words in the order putMod writes them, ten bytes a record.
    struct Mod
    {
        uint16_t source = 0;
        uint16_t destination = 0;
        int16_t amount = 0;
        uint16_t amountSource = 0;
        uint16_t transform = 0;
    };
    struct Preset
    {
        std::string name;
        // Program stands before bank, both in the file's record and in the brace initialisers of
        // the tests.
        uint16_t program = 0, bank = 0;
        std::vector<Zone> zones;
    };
    struct Instrument
    {
        std::string name;
        std::vector<Zone> zones;
    };
    using ZoneModulators = std::vector<std::vector<Mod>>; // per zone, where given
    struct Sample
    {
        std::string name;
        std::vector<int16_t> points;
        std::vector<uint8_t> low;            // sm24 bytes, one per point (all samples or none)
        uint32_t loopStart = 0, loopEnd = 0; // relative to the sample's first point
        uint32_t rate = 48000;
        uint8_t key = 60;
        int8_t correction = 0;
        // 1 marks a mono sample.
        uint16_t type = 1;
    };
    std::vector<Preset> presets;
    std::vector<Instrument> instruments;
    std::vector<Sample> samples;
    std::vector<ZoneModulators> presetModulators;     // per preset, where given
    std::vector<ZoneModulators> instrumentModulators; // per instrument, where given

    // The low bound goes in the low byte: keys 40 to 80 give 40 | 80 << 8 = 0x5028. Both bounds
    // must fit in a byte, or the low one would spill into the high one.
    static Gen range(uint16_t oper, int lo, int hi) { return {oper, static_cast<uint16_t>(lo | (hi << 8))}; }
    // The step through int16_t keeps negative values in two's complement: -250 is stored as
    // 0xFF06.
    static Gen gen(uint16_t oper, int value)
    {
        return {oper, static_cast<uint16_t>(static_cast<int16_t>(value))};
    }

    std::vector<uint8_t> build() const
    {
        std::vector<uint8_t> smpl, sm24, shdr;
        for (const Sample& s : samples)
        {
            // smpl holds bytes while the header counts points, hence the half.
            const uint32_t start = static_cast<uint32_t>(smpl.size() / 2);
            for (int16_t p : s.points)
                put16(smpl, static_cast<uint16_t>(p));
            for (uint8_t b : s.low)
                sm24.push_back(b);
            const uint32_t end = static_cast<uint32_t>(smpl.size() / 2);
            // 46 silent points follow every sample, outside the end taken above. After a first
            // sample of 200 points the next one starts at 246. The low bytes are padded alike, or
            // sm24 would drift away from smpl.
            for (int i = 0; i < 46; ++i)
            {
                put16(smpl, 0);
                if (!s.low.empty())
                    sm24.push_back(0);
            }
            name(shdr, s.name);
            put32(shdr, start);
            put32(shdr, end);
            // The file wants loop points counted from the start of the pool, not of the sample.
            put32(shdr, start + s.loopStart);
            put32(shdr, start + s.loopEnd);
            put32(shdr, s.rate);
            shdr.push_back(s.key);
            shdr.push_back(static_cast<uint8_t>(s.correction));
            put16(shdr, 0);
            put16(shdr, s.type);
        }
        name(shdr, "EOS");
        // With the 20-byte name this fills one 46-byte header, the terminal record that closes the
        // table.
        shdr.resize(shdr.size() + 26, 0);

        std::vector<uint8_t> phdr, pbag, pgen, pmod, inst, ibag, igen, imod;
        // Records written so far. Each preset and zone stores the counts as they stand before its
        // own entries, so its end is where the next record begins.
        uint16_t bagCount = 0, genCount = 0, modCount = 0;
        for (size_t pi = 0; pi < presets.size(); ++pi)
        {
            const Preset& p = presets[pi];
            const ZoneModulators noModulators;
            // Both arms are const lvalues, so mods refers to one of them without a copy.
            const ZoneModulators& mods = pi < presetModulators.size() ? presetModulators[pi] : noModulators;
            name(phdr, p.name);
            put16(phdr, p.program);
            put16(phdr, p.bank);
            put16(phdr, bagCount);
            phdr.resize(phdr.size() + 12, 0);
            for (size_t zi = 0; zi < p.zones.size(); ++zi)
            {
                const Zone& z = p.zones[zi];
                put16(pbag, genCount);
                put16(pbag, modCount);
                if (zi < mods.size())
                    for (const Mod& m : mods[zi])
                    {
                        putMod(pmod, m);
                        ++modCount;
                    }
                ++bagCount;
                for (const Gen& g : z)
                {
                    put16(pgen, g.oper);
                    put16(pgen, g.amount);
                    ++genCount;
                }
            }
        }
        name(phdr, "EOP");
        put16(phdr, 0);
        put16(phdr, 0);
        // The terminal record holds the final count, which gives the last preset its end; the last
        // bag below does the same for the last zone.
        put16(phdr, bagCount);
        phdr.resize(phdr.size() + 12, 0);
        put16(pbag, genCount);
        put16(pbag, modCount);
        // One empty record closes each table: 4 bytes for a generator, 10 for a modulator.
        pgen.resize(pgen.size() + 4, 0);
        pmod.resize(pmod.size() + 10, 0);
        // Instruments have bag, generator and modulator tables of their own, so their indices
        // start again at zero. This has to come after the preset tables' closing records.
        bagCount = genCount = modCount = 0;
        for (size_t ii = 0; ii < instruments.size(); ++ii)
        {
            const Instrument& in = instruments[ii];
            const ZoneModulators noModulators;
            const ZoneModulators& mods =
                ii < instrumentModulators.size() ? instrumentModulators[ii] : noModulators;
            name(inst, in.name);
            put16(inst, bagCount);
            for (size_t zi = 0; zi < in.zones.size(); ++zi)
            {
                const Zone& z = in.zones[zi];
                put16(ibag, genCount);
                put16(ibag, modCount);
                if (zi < mods.size())
                    for (const Mod& m : mods[zi])
                    {
                        putMod(imod, m);
                        ++modCount;
                    }
                ++bagCount;
                for (const Gen& g : z)
                {
                    put16(igen, g.oper);
                    put16(igen, g.amount);
                    ++genCount;
                }
            }
        }
        name(inst, "EOI");
        put16(inst, bagCount);
        put16(ibag, genCount);
        put16(ibag, modCount);
        igen.resize(igen.size() + 4, 0);
        imod.resize(imod.size() + 10, 0);

        std::vector<uint8_t> info = chunk("ifil", {2, 0, 1, 0});
        std::vector<uint8_t> sdta = chunk("smpl", smpl);
        // Without low bytes the chunk is left out and the bank stays a 16-bit one.
        if (!sm24.empty())
            append(sdta, chunk("sm24", sm24));
        std::vector<uint8_t> pdta;
        append(pdta, chunk("phdr", phdr));
        append(pdta, chunk("pbag", pbag));
        append(pdta, chunk("pmod", pmod));
        append(pdta, chunk("pgen", pgen));
        append(pdta, chunk("inst", inst));
        append(pdta, chunk("ibag", ibag));
        append(pdta, chunk("imod", imod));
        append(pdta, chunk("igen", igen));
        append(pdta, chunk("shdr", shdr));
        std::vector<uint8_t> body = {'s', 'f', 'b', 'k'};
        append(body, list("INFO", info));
        append(body, list("sdta", sdta));
        append(body, list("pdta", pdta));
        return chunk("RIFF", body);
    }

private:
    static void putMod(std::vector<uint8_t>& b, const Mod& m)
    {
        put16(b, m.source);
        put16(b, m.destination);
        put16(b, static_cast<uint16_t>(m.amount));
        put16(b, m.amountSource);
        put16(b, m.transform);
    }
    // Low byte first, as RIFF requires, whatever the byte order of the host.
    static void put16(std::vector<uint8_t>& b, uint16_t v)
    {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    static void put32(std::vector<uint8_t>& b, uint32_t v)
    {
        put16(b, static_cast<uint16_t>(v));
        put16(b, static_cast<uint16_t>(v >> 16));
    }
    // Writes a fixed 20-byte field. At most 19 characters are copied into zeroed memory, so a
    // longer name is cut and still ends in a zero.
    static void name(std::vector<uint8_t>& b, const std::string& text)
    {
        char field[20] = {};
        std::strncpy(field, text.c_str(), 19);
        b.insert(b.end(), field, field + 20);
    }
    static void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from)
    {
        to.insert(to.end(), from.begin(), from.end());
    }
    // The size counts the data alone. Data of odd length gets a zero byte after it, so the next
    // chunk starts at an even offset: 3 bytes are stored as 4 with a size of 3.
    static std::vector<uint8_t> chunk(const char* id, const std::vector<uint8_t>& data)
    {
        std::vector<uint8_t> b(id, id + 4);
        put32(b, static_cast<uint32_t>(data.size()));
        append(b, data);
        if (data.size() & 1)
            b.push_back(0);
        return b;
    }
    static std::vector<uint8_t> list(const char* type, const std::vector<uint8_t>& data)
    {
        std::vector<uint8_t> body(type, type + 4);
        append(body, data);
        return chunk("LIST", body);
    }
};

#pragma once
// Every preset of a SoundFont, built on the host when the file is loaded on a
// track, so that a program change can choose one on the audio thread without
// reading the file or allocating there.

#include "render/InstrumentProgram.h"

#include <algorithm>
#include <vector>

struct InstrumentPresetTable
{
    struct Entry
    {
        int bank;
        int program;
        InstrumentProgramPtr instrument;
    };
    std::vector<Entry> entries; // ordered by bank, then program

    // Any thread that holds the table: the preset's program, or null.
    const InstrumentProgram* find(int bank, int program) const noexcept
    {
        const auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(bank, program),
                                         [](const Entry& e, const std::pair<int, int>& key)
                                         { return std::make_pair(e.bank, e.program) < key; });
        return it != entries.end() && it->bank == bank && it->program == program ? it->instrument.get()
                                                                                 : nullptr;
    }

    // What General MIDI players do with a program change: the bank asked for,
    // else the melodic bank's program, else (on the drum channel) the
    // standard kit.
    const InstrumentProgram* choose(int bank, int program, bool drumChannel) const noexcept
    {
        if (const InstrumentProgram* exact = find(bank, program))
            return exact;
        if (drumChannel)
            return find(128, 0);
        return find(0, program);
    }
};

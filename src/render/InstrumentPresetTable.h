#pragma once
// Every preset of a SoundFont for program changes on a track, each loaded
// only when something asks for it: the preset the track was loaded with and
// the drum kit are built on the host at once, the others by the preset
// loader (PresetLoader.h) when a program change on the audio thread asks for
// one (or the host, ahead of a clip or scheduled message that will). A
// program change never reads the file or allocates: it takes the preset if
// it is ready, else marks it wanted and plays it from the first note-on
// after it is (the channel stays silent meanwhile).
//
// Threads: the entries' list is fixed on the host before the table is
// shared; each entry's program is written once by whoever builds it, then
// published through its atomic pointer.

#include "render/InstrumentProgram.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct PresetEntry
{
    int bank = 0;
    int program = 0;
    mutable std::atomic<const InstrumentProgram*> ready{nullptr};
    mutable std::atomic<bool> wanted{false};
    mutable std::atomic<bool> failed{false}; // could not be built: plays as the channel's last
    InstrumentProgramPtr instrument;         // owns ready's program once set

    // Any thread: the program if built, else null (and, unless it failed,
    // the entry marked wanted for the loader).
    const InstrumentProgram* request() const noexcept
    {
        if (const InstrumentProgram* program = ready.load(std::memory_order_acquire))
            return program;
        if (!failed.load(std::memory_order_relaxed))
            wanted.store(true, std::memory_order_relaxed);
        return nullptr;
    }
};

// The entries, shared by the track's table and the loader.
struct PresetEntries
{
    std::string path; // the file the presets are read from
    size_t count = 0;
    std::unique_ptr<PresetEntry[]> entries; // ordered by bank, then program

    // Host, before sharing: entries for the presets, none built.
    void reset(const std::vector<std::pair<int, int>>& presets)
    {
        count = presets.size();
        entries.reset(new PresetEntry[count]);
        for (size_t i = 0; i < count; ++i)
        {
            entries[i].bank = presets[i].first;
            entries[i].program = presets[i].second;
        }
    }
    // Any thread that holds the table: the preset's entry, or null.
    const PresetEntry* find(int bank, int program) const noexcept
    {
        const PresetEntry* first = entries.get();
        const PresetEntry* last = first + count;
        const PresetEntry* it = std::lower_bound(first, last, std::make_pair(bank, program),
                                                 [](const PresetEntry& e, const std::pair<int, int>& key)
                                                 { return std::make_pair(e.bank, e.program) < key; });
        return it != last && it->bank == bank && it->program == program ? it : nullptr;
    }

    // What General MIDI players do with a program change: the bank asked for,
    // else the melodic bank's program, else (on a drum channel) the
    // standard kit.
    const PresetEntry* choose(int bank, int program, bool drumChannel) const noexcept
    {
        if (const PresetEntry* exact = find(bank, program))
            return exact;
        if (drumChannel)
            return find(128, 0);
        return find(0, program);
    }

    // Whoever built it, once: publishes the entry's program.
    static void publish(PresetEntry& entry, InstrumentProgramPtr program) noexcept
    {
        entry.instrument = std::move(program);
        entry.ready.store(entry.instrument.get(), std::memory_order_release);
        entry.wanted.store(false, std::memory_order_relaxed);
    }
};

struct InstrumentPresetTable
{
    std::shared_ptr<PresetEntries> shared;

    // Host: a table of built programs (bank, program, program), ordered by
    // bank then program.
    static std::unique_ptr<InstrumentPresetTable>
    of(const std::vector<std::pair<std::pair<int, int>, InstrumentProgramPtr>>& built)
    {
        auto table = std::make_unique<InstrumentPresetTable>();
        table->shared = std::make_shared<PresetEntries>();
        std::vector<std::pair<int, int>> keys;
        for (const auto& entry : built)
            keys.push_back(entry.first);
        table->shared->reset(keys);
        for (size_t i = 0; i < built.size(); ++i)
            PresetEntries::publish(table->shared->entries[i], built[i].second);
        return table;
    }

    const PresetEntry* findEntry(int bank, int program) const noexcept
    {
        return shared ? shared->find(bank, program) : nullptr;
    }
    const PresetEntry* chooseEntry(int bank, int program, bool drumChannel) const noexcept
    {
        return shared ? shared->choose(bank, program, drumChannel) : nullptr;
    }

    // The chosen preset's program when it is ready, else null (marked wanted).
    const InstrumentProgram* find(int bank, int program) const noexcept
    {
        const PresetEntry* entry = findEntry(bank, program);
        return entry != nullptr ? entry->request() : nullptr;
    }
    const InstrumentProgram* choose(int bank, int program, bool drumChannel) const noexcept
    {
        const PresetEntry* entry = chooseEntry(bank, program, drumChannel);
        return entry != nullptr ? entry->request() : nullptr;
    }
};

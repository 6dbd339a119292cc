#pragma once
// The engine's one builder of SoundFont presets asked for after loading
// (InstrumentPresetTable.h): a host-side thread that looks at the wanted
// flags of the tables it watches every few milliseconds (the audio thread
// only sets flags; it makes no system call) and builds each wanted preset
// from its file, reading the samples that preset plays and no others.
//
// Threads: every call is for host threads; the thread it runs is its own.

#include "render/InstrumentPresetTable.h"
#include "render/clips/MidiClipContent.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class PresetLoader
{
public:
    // The process's loader, made on first use.
    static PresetLoader& instance();

    PresetLoader() = default;
    ~PresetLoader();
    PresetLoader(const PresetLoader&) = delete;
    PresetLoader& operator=(const PresetLoader&) = delete;

    // Builds the wanted entries of entries from now on, while they live.
    void watch(const std::shared_ptr<PresetEntries>& entries);
    // Marks the preset a program change of bank:program would choose wanted
    // (ahead of the change) and wakes the loader.
    void want(const PresetEntries& entries, int bank, int program, bool drumChannel);
    // want() for every program change of events (in play order), each with
    // the bank its channel selected before it (CC 0; bank 128 on the drum
    // channel).
    void wantProgramChanges(const PresetEntries& entries, const std::vector<MidiClipEvent>& events);
    // Returns once no watched entry is wanted and unbuilt, or after
    // timeoutMillis (false).
    bool waitIdle(int timeoutMillis);

    // In a child made by fork(): the parent's thread is not here.
    void forgetThreadInChild() noexcept;

private:
    void run();
    bool anyWanted();
    void startLocked();

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<std::weak_ptr<PresetEntries>> tables;
    bool stopping = false;
    bool kicked = false;
    std::thread thread;
};

#pragma once
// An instrument description made ready for playing: the regions each key can
// start, found once on the host thread so that a note-on looks at a short
// list instead of every region. Immutable once built; shared by every voice
// pool that plays it.

#include "loaders/InstrumentModel.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class InstrumentProgram
{
public:
    // Host thread. Null with a reason in error when the description has no
    // region that can sound.
    static std::shared_ptr<const InstrumentProgram> build(InstrumentDescriptionPtr description,
                                                          std::string& error);

    const InstrumentDescription& description() const noexcept { return *source; }
    const InstrumentRegion& region(uint32_t index) const noexcept { return source->regions[index]; }
    size_t regionCount() const noexcept { return source->regions.size(); }

    // Regions that note-ons (attack, first, legato) or note-offs (release) of
    // a key may start, in description order.
    const uint32_t* onRegions(int key, size_t& count) const noexcept;
    const uint32_t* offRegions(int key, size_t& count) const noexcept;

    // Keys that act as key switches, and the switch pressed before any.
    bool isKeySwitch(int key) const noexcept { return key >= 0 && key < 128 && switchKeys[key]; }
    int defaultSwitch() const noexcept { return switchDefault; }

private:
    InstrumentDescriptionPtr source;
    std::vector<uint32_t> onList, offList;
    std::array<uint32_t, 129> onStart{}, offStart{};
    std::array<bool, 128> switchKeys{};
    int switchDefault = -1;
};

using InstrumentProgramPtr = std::shared_ptr<const InstrumentProgram>;

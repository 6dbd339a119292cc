/*
 * Turns an instrument's regions into two flat index lists, one for note-ons and one for release
 * triggers, laid out key by key. build drops regions that cannot sound, fills the lists with
 * per-key start offsets, then makes a second pass for stream starts, key switches and the default
 * switch. onRegions and offRegions hand out a slice of a list by subtracting neighbouring offsets,
 * so they neither allocate nor search. The slices point into the program's own vectors and live as
 * long as it does.
 */
#include "render/InstrumentProgram.h"

#include "samples/SampleStream.h"

#include <algorithm>

namespace
{
bool canSound(const InstrumentRegion& r)
{
    // Written as a negated comparison so that a NaN sample rate is rejected too.
    if (!r.sample || r.sample->frameCount() < 1 || !(r.sample->sampleRate > 0.0))
        return false;
    if (!r.sample->data->isValid())
        return false;
    return r.loKey <= r.hiKey && r.loVelocity <= r.hiVelocity && r.hiKey >= 0 && r.loKey <= 127;
}
} // namespace

std::shared_ptr<const InstrumentProgram> InstrumentProgram::build(InstrumentDescriptionPtr description,
                                                                  std::string& error)
{
    if (!description)
    {
        error = "Instrument has no regions.";
        return nullptr;
    }
    auto program = std::shared_ptr<InstrumentProgram>(new InstrumentProgram());
    program->source = description;
    const auto& regions = description->regions;
    size_t playable = 0;
    for (int key = 0; key < 128; ++key)
    {
        // onStart[key] is the list length before this key's regions are added. If key 0 has three
        // regions, onStart[0] is 0 and onStart[1] is 3, so key 0 owns entries 0 to 2.
        program->onStart[static_cast<size_t>(key)] = static_cast<uint32_t>(program->onList.size());
        program->offStart[static_cast<size_t>(key)] = static_cast<uint32_t>(program->offList.size());
        for (uint32_t i = 0; i < regions.size(); ++i)
        {
            const InstrumentRegion& r = regions[i];
            if (!canSound(r) || key < r.loKey || key > r.hiKey)
                continue;
            if (r.trigger == InstrumentTrigger::Release)
                program->offList.push_back(i);
            else
                program->onList.push_back(i);
        }
    }
    // The extra entry closes key 127's slice, so key + 1 is a valid index for every key.
    program->onStart[128] = static_cast<uint32_t>(program->onList.size());
    program->offStart[128] = static_cast<uint32_t>(program->offList.size());
    for (const InstrumentRegion& r : regions)
    {
        if (!canSound(r))
            continue;
        ++playable;
        // A streamed sample keeps every zone's start in memory, as it keeps
        // its own first frames: a voice reads from there before the reader
        // can bring anything in. Shared samples keep the furthest start of
        // every zone that plays them.
        if (SampleStream* stream = r.sample->data->stream.get())
        {
            const int64_t frames = r.sample->frameCount();
            const int64_t end = r.end < 0 ? frames : std::min<int64_t>(frames, r.end);
            stream->keepStartResident(r.reverse ? end : r.offset, r.reverse);
        }
        if (r.swLoKey >= 0 && r.swHiKey >= r.swLoKey)
            for (int k = std::max(0, r.swLoKey); k <= std::min(127, r.swHiKey); ++k)
                program->switchKeys[static_cast<size_t>(k)] = true;
        // The first sounding region in description order that names a default wins; later ones are
        // ignored.
        if (r.swDefault >= 0 && program->switchDefault < 0)
            program->switchDefault = r.swDefault;
    }
    if (playable == 0)
    {
        error = "Instrument has no region that can sound.";
        return nullptr;
    }
    return program;
}

const uint32_t* InstrumentProgram::onRegions(int key, size_t& count) const noexcept
{
    if (key < 0 || key > 127)
    {
        count = 0;
        return nullptr;
    }
    const uint32_t first = onStart[static_cast<size_t>(key)];
    count = onStart[static_cast<size_t>(key) + 1] - first;
    return onList.data() + first;
}

const uint32_t* InstrumentProgram::offRegions(int key, size_t& count) const noexcept
{
    if (key < 0 || key > 127)
    {
        count = 0;
        return nullptr;
    }
    const uint32_t first = offStart[static_cast<size_t>(key)];
    count = offStart[static_cast<size_t>(key) + 1] - first;
    return offList.data() + first;
}

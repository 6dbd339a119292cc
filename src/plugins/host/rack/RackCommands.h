#pragma once
// Every operation the plug-in host may ask of its audio-thread state (the
// rack: plug-in list, layout, parameter timeline), in one list; the render
// side's own list is render/RenderCommands.h. The rules are that list's:
// built on the host thread, posted through RenderCommandQueue, apply runs
// on the rendering thread (or on the host with the state to itself, or
// directly where no queue is attached), noexcept, never allocates, frees
// or blocks; what it takes out of the rack stays in the spent command.

#include "plugins/host/rack/PluginRack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// Host thread: takes a layout let go of by the rack; frees it unless a
// given-up track job still renders in it.
class RackLayoutRetirement
{
public:
    virtual void retireLayout(std::unique_ptr<RackLayout> old) noexcept = 0;

protected:
    ~RackLayoutRetirement() = default;
};

namespace rackcmd
{

// The rack takes the new plug-in list and layout; the ones it held stay
// here, and the layout goes to the retirement when the spent command is
// destroyed (on the host side).
struct SwapRackContents
{
    struct LayoutHandover
    {
        RackLayoutRetirement* retirement = nullptr;
        std::unique_ptr<RackLayout> layout;
        LayoutHandover(RackLayoutRetirement* owner, std::unique_ptr<RackLayout> held)
            : retirement(owner), layout(std::move(held))
        {
        }
        LayoutHandover(LayoutHandover&&) = default;
        LayoutHandover& operator=(LayoutHandover&&) = delete;
        ~LayoutHandover()
        {
            if (retirement != nullptr)
                retirement->retireLayout(std::move(layout));
        }
    };

    PluginRack& rack;
    std::vector<HostedPlugin*> list;
    LayoutHandover built;
    void apply() noexcept
    {
        rack.trackPlugins.swap(list);
        rack.layout.swap(built.layout);
    }
};

// One scheduled parameter change joins the timeline (room reserved on the
// host beforehand with reserveRoom).
struct InsertParameterChange
{
    PluginRack& rack;
    ParameterChange change;
    void apply() noexcept { rack.parameterTimeline.insert(change); }
};

// The scheduled changes of the given slots (sorted) go.
struct RemoveSlotParameters
{
    PluginRack& rack;
    std::vector<int32_t> slots;
    void apply() noexcept { rack.parameterTimeline.removeSlots(slots.data(), slots.size()); }
};

// As RemoveSlotParameters, for one slot (nothing to allocate).
struct RemoveOneSlotParameters
{
    PluginRack& rack;
    int32_t slotId;
    void apply() noexcept { rack.parameterTimeline.removeSlots(&slotId, 1); }
};

struct ClearParameterTimeline
{
    PluginRack& rack;
    void apply() noexcept { rack.parameterTimeline.clear(); }
};

// Nothing: once it has been applied (postAndWait), every block that began
// before it was posted has finished (a second one: every block that began
// before the first returned).
struct RackBarrier
{
    void apply() noexcept {}
};

} // namespace rackcmd

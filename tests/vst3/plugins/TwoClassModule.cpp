// A minimal VST3 module with two classes, written against the VST3 interface
// headers only. Its components describe themselves (buses, categories) to a
// host that scans them, and refuse to initialise when a host creates one to
// run it, so JUCE reports its own creation error. The module records which
// class a host created to run (orvanelLastCreatedClass), so a test can see
// which class the host chose to load.
//
// JUCE asks for a class's PClassInfo2 right before it creates the class's
// component to describe it, and does not when it creates one to run: that is
// how the two are told apart.
//
// ORVANEL_TWO_CLASS_ORDER picks the classes, in factory order:
//   1: an effect, then an instrument
//   2: an instrument, then an effect
//   3: two effects with equal scores

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"

#include <atomic>
#include <cstring>

#ifndef ORVANEL_TWO_CLASS_ORDER
// Any value other than 1 or 2 lands in the final #else below, so 3 is never tested for by name.
#define ORVANEL_TWO_CLASS_ORDER 1
#endif

using namespace Steinberg;

namespace Steinberg
{
namespace Vst
{
// The headers only declare IComponent::iid; this defines it, and Component::queryInterface
// compares against it.
DEF_CLASS_IID(IComponent)
}
} // namespace Steinberg

namespace
{
// One row per class, read by the factory for names and ids and by Component for its buses.
struct ClassSpec
{
    const char* name;
    const char* subCategories;
    // These are channel counts, not bus counts: getBusCount turns a positive number into one bus
    // and 0 into none.
    int inputs;
    int outputs;
    // Ids are compared and copied as all 16 bytes of a TUID, so each literal is 15 characters and
    // its terminating zero fills the last byte.
    char cid[16];
};

#if ORVANEL_TWO_CLASS_ORDER == 1
// The position in this array is the class index that the factory's methods take and that
// describedIndex holds.
const ClassSpec classes[2] = {{"Two Class Effect", "Fx", 2, 2, "orvanel-fx-cid!"},
                              {"Two Class Synth", "Instrument|Synth", 0, 2, "orvanel-syn-cid"}};
#elif ORVANEL_TWO_CLASS_ORDER == 2
const ClassSpec classes[2] = {{"Two Class Synth", "Instrument|Synth", 0, 2, "orvanel-syn-cid"},
                              {"Two Class Effect", "Fx", 2, 2, "orvanel-fx-cid!"}};
#else
const ClassSpec classes[2] = {{"Two Class Effect A", "Fx", 2, 2, "orvanel-fxa-cid"},
                              {"Two Class Effect B", "Fx", 2, 2, "orvanel-fxb-cid"}};
#endif

char lastCreated[64] = "";

// Cuts source to size - 1 characters if it is too long; strncpy then leaves no terminator, so the
// last byte is set here. The size must be at least 1.
void copyString(char* target, const char* source, size_t size)
{
    std::strncpy(target, source, size - 1);
    target[size - 1] = '\0';
}

// Widens byte by byte, which suits ASCII names only. Stopping at 127 leaves room for the
// terminator in the 128 units: "Input" fills 0 to 4 and puts the zero at 5.
void copyString16(Vst::String128 target, const char* source)
{
    size_t i = 0;
    for (; source[i] != '\0' && i < 127; ++i)
        target[i] = static_cast<char16>(source[i]);
    target[i] = 0;
}

class Component : public Vst::IComponent
{
public:
    // Keeps a reference to the spec, not a copy, so the spec must outlive the component; the
    // static classes array does.
    Component(const ClassSpec& spec, bool refuseToInitialise) : spec(spec), refuse(refuseToInitialise) {}

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginBase::iid) ||
            FUnknownPrivate::iidEqual(iid, Vst::IComponent::iid))
        {
            // The caller receives its own reference and must release it.
            addRef();
            *obj = static_cast<Vst::IComponent*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++references; }
    uint32 PLUGIN_API release() override
    {
        // The count is kept in a local because no member may be read once the object has deleted
        // itself.
        const uint32 left = --references;
        if (left == 0)
            delete this;
        return left;
    }

    // The refusal happens here and not in createInstance, so a host does get a component to run
    // and fails only on initialising it.
    tresult PLUGIN_API initialize(FUnknown*) override { return refuse ? kResultFalse : kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    tresult PLUGIN_API getControllerClassId(TUID) override { return kResultFalse; }
    tresult PLUGIN_API setIoMode(Vst::IoMode) override { return kResultOk; }
    int32 PLUGIN_API getBusCount(Vst::MediaType type, Vst::BusDirection dir) override
    {
        // Event buses are reported as absent too, even for the instrument.
        if (type != Vst::kAudio)
            return 0;
        return (dir == Vst::kInput ? spec.inputs : spec.outputs) > 0 ? 1 : 0;
    }
    tresult PLUGIN_API getBusInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index,
                                  Vst::BusInfo& bus) override
    {
        // The getBusCount test rejects index 0 where there is no bus, such as the synth's input
        // with its 0 channels.
        if (type != Vst::kAudio || index != 0 || getBusCount(type, dir) == 0)
            return kInvalidArgument;
        bus.mediaType = type;
        bus.direction = dir;
        bus.channelCount = dir == Vst::kInput ? spec.inputs : spec.outputs;
        copyString16(bus.name, dir == Vst::kInput ? "Input" : "Output");
        bus.busType = Vst::kMain;
        bus.flags = Vst::BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(Vst::RoutingInfo&, Vst::RoutingInfo&) override
    {
        return kNotImplemented;
    }
    tresult PLUGIN_API activateBus(Vst::MediaType, Vst::BusDirection, int32, TBool) override
    {
        return kResultOk;
    }
    tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }

private:
    // Private, so that outside code can end a component only through release().
    virtual ~Component() = default;

    const ClassSpec& spec;
    const bool refuse;
    // Starts at 1, the reference held by whoever called new.
    std::atomic<uint32> references{1};
};

class Factory : public IPluginFactory2
{
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid))
        {
            addRef();
            *obj = static_cast<IPluginFactory2*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // The factory lives as long as the module.
    uint32 PLUGIN_API addRef() override { return 1; }
    // The constant count deletes nothing, as the factory is a static object.
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override
    {
        copyString(info->vendor, "Orvanel Test Labs", sizeof(info->vendor));
        copyString(info->url, "", sizeof(info->url));
        copyString(info->email, "", sizeof(info->email));
        info->flags = PFactoryInfo::kUnicode;
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return 2; }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override
    {
        if (index < 0 || index > 1)
            return kInvalidArgument;
        std::memcpy(info->cid, classes[index].cid, sizeof(TUID));
        info->cardinality = PClassInfo::kManyInstances;
        copyString(info->category, kVstAudioEffectClass, sizeof(info->category));
        copyString(info->name, classes[index].name, sizeof(info->name));
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override
    {
        if (index < 0 || index > 1)
            return kInvalidArgument;
        // Marks the class for the next createInstance. Only a valid index gets here, so a rejected
        // call leaves an earlier mark in place.
        describedIndex = index;
        std::memcpy(info->cid, classes[index].cid, sizeof(TUID));
        info->cardinality = PClassInfo::kManyInstances;
        copyString(info->category, kVstAudioEffectClass, sizeof(info->category));
        copyString(info->name, classes[index].name, sizeof(info->name));
        info->classFlags = 0;
        copyString(info->subCategories, classes[index].subCategories, sizeof(info->subCategories));
        copyString(info->vendor, "Orvanel Test Labs", sizeof(info->vendor));
        copyString(info->version, "1.0.0", sizeof(info->version));
        copyString(info->sdkVersion, "VST 3.7.2", sizeof(info->sdkVersion));
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override
    {
        const int described = describedIndex;
        // The mark serves one creation, even one that fails. After getClassInfo2(1), the first
        // creation of class 1 finds 1 and is for describing; a second finds -1 and is to run.
        describedIndex = -1;
        for (int index = 0; index < 2; ++index)
            if (std::memcmp(cid, classes[index].cid, sizeof(TUID)) == 0)
            {
                // A mark for the other class also counts as a creation to run.
                const bool toRun = described != index;
                auto* component = new Component(classes[index], toRun);
                const tresult result = component->queryInterface(iid, obj);
                // Drops the reference from new. After a successful query the count goes from 2 to
                // 1, the host's; after a failed one it reaches 0 and the component is deleted.
                component->release();
                // The name is recorded on creation, before the host calls initialize, so the later
                // refusal does not affect it.
                if (result == kResultOk && toRun)
                    copyString(lastCreated, classes[index].name, sizeof(lastCreated));
                return result;
            }
        *obj = nullptr;
        return kNoInterface;
    }

private:
    // Holds -1 when no description is pending.
    int describedIndex = -1;
};

Factory factory;
} // namespace

extern "C"
{
    __attribute__((visibility("default"))) IPluginFactory* PLUGIN_API GetPluginFactory()
    {
        return &factory;
    }
    // On Linux a host calls this after loading the module and ModuleExit before unloading it;
    // neither has work to do, since the factory is a static object.
    __attribute__((visibility("default"))) bool ModuleEntry(void*)
    {
        return true;
    }
    __attribute__((visibility("default"))) bool ModuleExit()
    {
        return true;
    }
    // The name of the class created last to run ("" before any).
    __attribute__((visibility("default"))) const char* orvanelLastCreatedClass()
    {
        // Points at the live buffer, so a later creation to run changes the text; copy it to
        // compare names across creations.
        return lastCreated;
    }
}

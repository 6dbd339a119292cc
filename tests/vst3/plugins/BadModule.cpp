// A VST3 module, written against the VST3 interface headers only, that
// misbehaves where a host's scan reaches it first. ORVANEL_BAD_MODE picks how:
//   1: GetPluginFactory writes through a null pointer
//   2: GetPluginFactory never returns
//   3: the factory's createInstance writes through a null pointer
//   4: the factory's createInstance never returns
//   5: the factory's createInstance waits for as long as the file named by
//      $ORVANEL_BAD_HOLD_FILE exists (a plug-in that passes its probe and
//      then hangs in the host)
// A scan that loads it in its own process must survive all of them.

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifndef ORVANEL_BAD_MODE
#define ORVANEL_BAD_MODE 1
#endif

using namespace Steinberg;

namespace
{
volatile int* volatile nowhere = nullptr;
volatile bool forever = true;

[[maybe_unused]] void crash()
{
    *nowhere = 1;
}

[[maybe_unused]] void hang()
{
    while (forever)
    {
    }
}

void copyString(char* target, const char* source, size_t size)
{
    std::strncpy(target, source, size - 1);
    target[size - 1] = '\0';
}

class Factory : public IPluginFactory
{
public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
            FUnknownPrivate::iidEqual(iid, IPluginFactory::iid))
        {
            *obj = static_cast<IPluginFactory*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override
    {
        copyString(info->vendor, "Orvanel Test Labs", sizeof(info->vendor));
        copyString(info->url, "", sizeof(info->url));
        copyString(info->email, "", sizeof(info->email));
        info->flags = 0;
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return 1; }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override
    {
        if (index != 0)
            return kInvalidArgument;
        std::memcpy(info->cid, "orvanel-bad-cid", sizeof(TUID));
        info->cardinality = PClassInfo::kManyInstances;
        copyString(info->category, kVstAudioEffectClass, sizeof(info->category));
        copyString(info->name, "Bad Module", sizeof(info->name));
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(FIDString, FIDString, void** obj) override
    {
#if ORVANEL_BAD_MODE == 3
        crash();
#elif ORVANEL_BAD_MODE == 4
        hang();
#elif ORVANEL_BAD_MODE == 5
        const char* hold = std::getenv("ORVANEL_BAD_HOLD_FILE");
        while (hold != nullptr && ::access(hold, F_OK) == 0)
            ::usleep(1000);
#endif
        *obj = nullptr;
        return kNoInterface;
    }
};

Factory factory;
} // namespace

extern "C"
{
    __attribute__((visibility("default"))) IPluginFactory* PLUGIN_API GetPluginFactory()
    {
#if ORVANEL_BAD_MODE == 1
        crash();
#elif ORVANEL_BAD_MODE == 2
        hang();
#endif
        return &factory;
    }
    __attribute__((visibility("default"))) bool ModuleEntry(void*)
    {
        return true;
    }
    __attribute__((visibility("default"))) bool ModuleExit()
    {
        return true;
    }
}

/*
 * Wraps a sandboxed plug-in instance in a host record: the instance comes first, and the record is
 * made only when there is one, so a failed creation returns without a record and with the error
 * field that was handed to create.
 */
#include "plugins/host/HostImpl.h"

OrvanelVST3Host::Impl::Creation
OrvanelVST3Host::Impl::createSandboxed(const SandboxedPluginInstance::Request& request, int32_t trackId,
                                       int32_t position, bool master)
{
    Creation creation;
#if defined(_WIN32)
    // The sandbox's shared block area and its wake-ups are POSIX forms
    // (memfd, futex) with no Windows form yet.
    (void)request, (void)trackId, (void)position, (void)master;
    creation.error = "Plug-in sandboxes are not available on Windows yet.";
    return creation;
#else
    juce::PluginDescription description;
    std::unique_ptr<SandboxedPluginInstance> instance =
        SandboxedPluginInstance::create(request, description, creation.error);
    if (instance == nullptr)
        return creation;
    creation.record = makeRecord(request.slotId, trackId, position, master, std::move(instance), description,
                                 request.sampleRate, request.blockSize, request.nonRealtime);
    // PluginState.cpp compares a saved state with this URI when lv2Uri is empty; without it, an
    // LV2 state would be parsed as VST3 XML and refused.
    if (request.format == "lv2")
        creation.record->sandboxedLv2Uri = request.identifier;
    return creation;
#endif
}

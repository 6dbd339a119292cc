/*
 * Sets, describes and schedules the parameters of loaded plug-ins, each addressed by a slot id and
 * an index into the instance's parameter list. The index that describeParameters writes is the one
 * the setters and scheduleParameter take. Immediate changes go straight to the JUCE parameter,
 * while scheduled ones and their removal travel as rackcmd commands on the audio state. Each host
 * call holds hostLock for its whole length, and a set or schedule that succeeds clears lastError.
 */
#include "plugins/host/HostImpl.h"

#include "core/JsonText.h"
#include "plugins/host/PluginParameterFacts.h"

#include <algorithm>

// Takes no lock itself, so the caller must hold hostLock and keep it while using the returned
// pointer, which belongs to the plug-in's instance. On null, lastError already says whether the
// slot or the index was wrong, so callers just return false.
juce::AudioProcessorParameter* OrvanelVST3Host::Impl::loadedParameter(int32_t slotId, int32_t parameterIndex)
{
    const auto found = plugins.find(slotId);
    if (found == plugins.end() || found->second->instance == nullptr)
    {
        lastError = "VST3 plugin is not loaded.";
        return nullptr;
    }
    const auto& parameters = found->second->instance->getParameters();
    // The range is checked before indexing: with 10 parameters, 0 to 9 pass, while -1 and 10 give
    // null.
    juce::AudioProcessorParameter* parameter =
        parameterIndex >= 0 && parameterIndex < parameters.size() ? parameters[parameterIndex] : nullptr;
    if (parameter == nullptr)
        lastError = "VST3 parameter index is out of range.";
    return parameter;
}

bool OrvanelVST3Host::setParameter(int32_t slotId, int32_t parameterIndex, float value)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    juce::AudioProcessorParameter* parameter = s.loadedParameter(slotId, parameterIndex);
    if (parameter == nullptr)
        return false;
    // NaN fails the first comparison and ends at 1.
    const float limited = !(value < 1.0f) ? 1.0f : (value < 0.0f ? 0.0f : value);
    // Values outside 0..1 arrive here clamped: 1.7 as 1 and -0.5 as 0.
    parameter->setValueNotifyingHost(limited);
    s.lastError.clear();
    return true;
}

bool OrvanelVST3Host::setParameterText(int32_t slotId, int32_t parameterIndex, const char* text)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    juce::AudioProcessorParameter* parameter = s.loadedParameter(slotId, parameterIndex);
    if (parameter == nullptr)
        return false;
    float value = 0.0f;
    // The null test must come first, since the text is converted only when there is one. An empty
    // text fails inside valueForDisplayText, and the parameter then keeps its value.
    if (text == nullptr || !valueForDisplayText(*parameter, juce::String::fromUTF8(text), value))
    {
        s.lastError = "VST3 parameter text is not understood by the plug-in.";
        return false;
    }
    parameter->setValueNotifyingHost(value);
    s.lastError.clear();
    return true;
}

// Returns JSON in either case: for a refused slot, found is false and the list is empty, so a
// caller can parse the result without testing found first.
std::string OrvanelVST3Host::describeParameters(int32_t slotId, bool& found)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    HostedPlugin* record = s.playableOrRefused(slotId);
    found = record != nullptr;
    if (record == nullptr)
        return "{\"parameters\":[],\"latencySamples\":0}";
    std::string out = "{\"parameters\":[";
    const auto& parameters = record->instance->getParameters();
    // Holds one flag per entry of the same parameter list, so index i below fits both.
    const std::vector<bool> programChanges = programChangeParameters(*record->instance);
    const juce::AudioProcessorParameter* bypass = record->instance->getBypassParameter();
    for (int i = 0; i < parameters.size(); ++i)
    {
        juce::AudioProcessorParameter* parameter = parameters.getUnchecked(i);
        if (parameter == nullptr)
            continue;
        if (i > 0)
            out += ',';
        out += "{\"index\":";
        appendJsonInt(out, i);
        out += ",\"id\":";
        // A parameter without an id of its own gets its index as text, so id is a string either
        // way.
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(parameter))
            appendJsonString(out, toUtf8(hosted->getParameterID()));
        else
            appendJsonString(out, std::to_string(i));
        out += ",\"name\":";
        appendJsonString(out, toUtf8(parameter->getName(1024)));
        out += ",\"value\":";
        appendJsonNumber(out, parameter->getValue());
        out += ",\"default\":";
        appendJsonNumber(out, parameter->getDefaultValue());
        out += ",\"text\":";
        appendJsonString(out, toUtf8(parameter->getCurrentValueAsText()));
        out += ",\"label\":";
        appendJsonString(out, toUtf8(parameter->getLabel()));
        out += ",\"steps\":";
        // As VST3 counts them: 0 for a continuous parameter, 1 for a switch.
        const int steps = parameter->getNumSteps();
        // JUCE counts positions and VST3 the steps between them: a switch with 2 positions gives
        // 1, and 5 positions give 4. JUCE's default count means no steps were declared and gives
        // 0.
        appendJsonInt(
            out, steps == juce::AudioProcessor::getDefaultNumParameterSteps() || steps < 1 ? 0 : steps - 1);
        out += ",\"automatable\":";
        appendJsonBool(out, parameter->isAutomatable());
        out += ",\"isProgramChange\":";
        appendJsonBool(out, programChanges[static_cast<size_t>(i)]);
        out += ",\"isBypass\":";
        appendJsonBool(out, parameter == bypass);
        out += '}';
    }
    out += "],\"latencySamples\":";
    appendJsonInt(out, std::max(record->instance->getLatencySamples(), 0));
    out += '}';
    s.lastError.clear();
    return out;
}

bool OrvanelVST3Host::scheduleParameter(int32_t slotId, int32_t parameterIndex, float value,
                                        int64_t sampleTime)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    HostedPlugin* record = s.playableOrRefused(slotId);
    if (record == nullptr)
        return false;
    if (parameterIndex < 0 || parameterIndex >= record->instance->getParameters().size())
    {
        s.lastError = "VST3 parameter index is out of range.";
        return false;
    }
    ParameterChange change;
    // A negative time is scheduled at sample 0.
    change.sampleTime = std::max<int64_t>(sampleTime, 0);
    change.slotId = slotId;
    change.parameterIndex = parameterIndex;
    // NaN fails the first comparison and ends at 1.
    change.value = !(value < 1.0f) ? 1.0f : (value < 0.0f ? 0.0f : value);
    // Room is reserved before the command is handed over, so a full schedule can still be reported
    // to this caller.
    if (!s.audio.parameterTimeline.reserveRoom(change))
    {
        s.lastError = "VST3 parameter schedule is full.";
        return false;
    }
    rackcmd::InsertParameterChange insertion{s.audio, change};
    // Without a command queue the change is applied on this thread, still under hostLock.
    if (s.commands == nullptr)
        insertion.apply();
    else
        s.commands->post(std::move(insertion));
    s.lastError.clear();
    return true;
}

// Drops the scheduled changes of the track's instrument and effects. A master effect keeps its
// own, even when its record carries the same trackId.
void OrvanelVST3Host::clearScheduledParameters(int32_t trackId)
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    std::vector<int32_t> slots;
    for (const auto& [slotId, record] : s.plugins)
        if (record->trackId == trackId && record->role != PluginRole::masterEffect)
            slots.push_back(slotId); // in slot order: sorted
    if (slots.empty())
        return;
    rackcmd::RemoveSlotParameters removal{s.audio, std::move(slots)};
    if (s.commands == nullptr)
        removal.apply();
    else
        s.commands->post(std::move(removal));
}

// Clears the whole timeline in one command, master effects included.
void OrvanelVST3Host::clearScheduledParameters()
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    rackcmd::ClearParameterTimeline clearing{s.audio};
    if (s.commands == nullptr)
        clearing.apply();
    else
        s.commands->post(std::move(clearing));
}

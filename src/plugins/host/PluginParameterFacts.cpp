#include "plugins/host/PluginParameterFacts.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace
{
struct ProgramChangeReader : juce::ExtensionsVisitor
{
    std::vector<bool>& flags;
    explicit ProgramChangeReader(std::vector<bool>& out) : flags(out) {}

    // The plug-in's objects carry its own module's type information (or
    // none, for plug-ins written in C): the calls are the VST3 ABI's, which
    // the sanitizer's dynamic-type check cannot match.
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((no_sanitize("vptr")))
#endif
    void
    visitVST3Client(const VST3Client& client) override
    {
        Steinberg::Vst::IComponent* component = client.getIComponentPtr();
        if (component == nullptr)
            return;
        // The interface id is spelled out: the SDK's iid objects are local to
        // JUCE's hosting code.
        const Steinberg::TUID editControllerId = INLINE_UID(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
        void* found = nullptr;
        if (component->queryInterface(editControllerId, &found) != Steinberg::kResultOk || found == nullptr)
            return;
        auto* controller = static_cast<Steinberg::Vst::IEditController*>(found);
        // JUCE lists a VST3 plug-in's parameters in the controller's order.
        const int count =
            std::min(static_cast<int>(flags.size()), static_cast<int>(controller->getParameterCount()));
        for (int i = 0; i < count; ++i)
        {
            Steinberg::Vst::ParameterInfo info{};
            if (controller->getParameterInfo(i, info) == Steinberg::kResultOk)
                flags[static_cast<size_t>(i)] =
                    (info.flags & Steinberg::Vst::ParameterInfo::kIsProgramChange) != 0;
        }
        controller->release();
    }
};

// The number a text starts with, after leading spaces; false without one.
// Read without the locale, which the host application may have set.
bool leadingNumber(const juce::String& text, double& number)
{
    std::string digits = text.trimStart().toStdString();
    if (!digits.empty() && digits.front() == '+')
        digits.erase(0, 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return error == std::errc() && end != digits.data() && std::isfinite(number);
}
} // namespace

std::vector<bool> programChangeParameters(juce::AudioPluginInstance& instance)
{
    std::vector<bool> flags(static_cast<size_t>(std::max(instance.getParameters().size(), 0)), false);
    ProgramChangeReader reader(flags);
    instance.getExtensions(reader);
    return flags;
}

bool valueForDisplayText(juce::AudioProcessorParameter& parameter, const juce::String& text, float& value)
{
    if (text.trim().isEmpty())
        return false;
    const float read = parameter.getValueForText(text);
    if (!std::isfinite(read))
        return false;
    const float unread = parameter.getValueForText("#orvanel: not a value#");
    bool understood = !(std::fabs(read - unread) < 1.0e-7f);
    if (!understood)
    {
        const float limited = juce::jlimit(0.0f, 1.0f, read);
        const juce::String shown = parameter.getText(limited, 1024);
        double asked = 0.0;
        double given = 0.0;
        understood = shown.trim().equalsIgnoreCase(text.trim()) ||
                     (leadingNumber(text, asked) && leadingNumber(shown, given) &&
                      std::fabs(asked - given) <= 1.0e-6 * std::max(1.0, std::fabs(given)));
    }
    if (!understood)
        return false;
    value = juce::jlimit(0.0f, 1.0f, read);
    return true;
}

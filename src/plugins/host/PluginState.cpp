#include "plugins/host/HostImpl.h"

namespace
{
// The attribute a saved state carries to name its plug-in class.
const char* const stateClassAttribute = "orvanelClass";

// The saved LV2 states JUCE writes: Turtle text of one preset with the
// plug-in's port values and properties.
bool isLv2StateText(const std::string& text)
{
    return text.find('\0') == std::string::npos && text.find("appliesTo") != std::string::npos &&
           text.find("savedState>") != std::string::npos;
}

bool isLv2StateOf(const std::string& text, const std::string& uri)
{
    return text.find("appliesTo <" + uri + ">") != std::string::npos;
}

juce::String classTag(int uniqueId)
{
    return juce::String::toHexString(uniqueId);
}
} // namespace

bool OrvanelVST3Host::getState(int32_t slotId, std::string& base64)
{
    Impl& s = *impl;
    try
    {
        const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
        HostedPlugin* record = s.playableOrRefused(slotId);
        if (record == nullptr)
            return false;
        s.deliverParameterChanges(*record);
        juce::MemoryBlock state;
        record->instance->getStateInformation(state);
        // The framework's state is an XML document of the processor's and
        // the controller's state; it is tagged with the plug-in's class so
        // that another plug-in's state is refused when it comes back.
        if (auto xml =
                juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize())))
        {
            xml->setAttribute(stateClassAttribute, classTag(record->uniqueId));
            state.reset();
            juce::AudioProcessor::copyXmlToBinary(*xml, state);
        }
        base64 = juce::Base64::toBase64(state.getData(), state.getSize()).toStdString();
        s.lastError.clear();
        return true;
    }
    catch (...)
    {
        s.lastError = "VST3 state could not be read.";
    }
    return false;
}

bool OrvanelVST3Host::setState(int32_t slotId, const char* base64)
{
    Impl& s = *impl;
    try
    {
        const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
        HostedPlugin* record = s.playableOrRefused(slotId);
        if (record == nullptr)
            return false;
        if (base64 == nullptr || *base64 == '\0')
        {
            s.lastError = "VST3 state is empty.";
            return false;
        }
        juce::MemoryOutputStream decoded;
        if (!juce::Base64::convertFromBase64(decoded, juce::StringRef(base64)))
        {
            s.lastError = "VST3 state is not valid base64 text.";
            return false;
        }
        const std::string& stateUri = record->lv2Uri.empty() ? record->sandboxedLv2Uri : record->lv2Uri;
        if (!stateUri.empty())
        {
            // An LV2 state is the Turtle text of the plug-in's saved state,
            // which names the plug-in it applies to.
            const std::string text(static_cast<const char*>(decoded.getData()), decoded.getDataSize());
            if (!isLv2StateText(text))
            {
                s.lastError = "VST3 state is not a saved VST3 plug-in state.";
                return false;
            }
            if (!isLv2StateOf(text, stateUri))
            {
                s.lastError = "VST3 state belongs to another plug-in.";
                return false;
            }
            record->instance->setStateInformation(decoded.getData(), static_cast<int>(decoded.getDataSize()));
            s.lastError.clear();
            return true;
        }
        const auto xml = juce::AudioProcessor::getXmlFromBinary(decoded.getData(),
                                                                static_cast<int>(decoded.getDataSize()));
        if (xml == nullptr || !xml->hasTagName("VST3PluginState") ||
            xml->getChildByName("IComponent") == nullptr)
        {
            s.lastError = "VST3 state is not a saved VST3 plug-in state.";
            return false;
        }
        if (xml->hasAttribute(stateClassAttribute) &&
            xml->getStringAttribute(stateClassAttribute) != classTag(record->uniqueId))
        {
            s.lastError = "VST3 state belongs to another plug-in.";
            return false;
        }
        record->instance->setStateInformation(decoded.getData(), static_cast<int>(decoded.getDataSize()));
        s.lastError.clear();
        return true;
    }
    catch (...)
    {
        s.lastError = "VST3 state could not be set.";
    }
    return false;
}

#include "engine/MidiClipBook.h"

#include "engine/JsonText.h"

const MidiClipBook::Entry& MidiClipBook::create(int32_t clipId, int32_t trackId, int64_t startSample,
                                                int64_t lengthSamples)
{
    Entry& entry = clips[clipId];
    entry.trackId = trackId;
    entry.startSample = startSample > 0 ? startSample : 0;
    entry.lengthSamples = lengthSamples > 0 ? lengthSamples : 0;
    entry.content = std::make_shared<const MidiClipContent>();
    return entry;
}

const MidiClipBook::Entry& MidiClipBook::createWith(int32_t clipId, int32_t trackId, int64_t startSample,
                                                    MidiClipContentPtr content)
{
    Entry& entry = clips[clipId];
    create(clipId, trackId, startSample, 0);
    entry.content = std::move(content);
    return entry;
}

MidiClipBook::Entry* MidiClipBook::find(int32_t clipId)
{
    const auto it = clips.find(clipId);
    return it != clips.end() ? &it->second : nullptr;
}

bool MidiClipBook::remove(int32_t clipId)
{
    return clips.erase(clipId) != 0;
}

std::string MidiClipBook::json() const
{
    std::string text = "{\"clips\":[";
    bool first = true;
    for (const auto& [clipId, entry] : clips)
    {
        text += first ? "{\"id\":" : ",{\"id\":";
        first = false;
        appendJsonInt(text, clipId);
        text += ",\"trackId\":";
        appendJsonInt(text, entry.trackId);
        text += ",\"startSample\":";
        appendJsonInt(text, entry.startSample);
        text += ",\"lengthSamples\":";
        appendJsonInt(text, entry.lengthSamples > 0 ? entry.lengthSamples : entry.content->end());
        text += ",\"events\":";
        appendJsonInt(text, static_cast<int64_t>(entry.content->events.size()));
        text += "}";
    }
    text += "]}";
    return text;
}

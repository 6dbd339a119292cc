// The engine's whole-instrument operations: preset lists and installing a
// preset's instrument on a track.
#include "engine/AudioEngine.h"
#include "render/RenderCommands.h"

#include "core/JsonText.h"
#include "loaders/InstrumentFileCache.h"
#include "loaders/LoadDetail.h"
#include "render/PresetLoader.h"

namespace
{
// ,"key":["a","b"] when values is not empty.
void appendJsonStringArray(std::string& text, const char* key, const std::vector<std::string>& values)
{
    if (values.empty())
        return;
    text += ",\"";
    text += key;
    text += "\":[";
    for (size_t k = 0; k < values.size(); ++k)
    {
        if (k > 0)
            text += ',';
        appendJsonString(text, values[k]);
    }
    text += ']';
}
} // namespace

const char* AudioEngine::getInstrumentPresetsJson(const char* path)
{
    std::vector<InstrumentPresetInfo> presets;
    std::string error;
    clearLoadDetail();
    if (!listInstrumentPresets(path, presets, error))
    {
        presetsResult = "{\"presets\":[]}";
        setLoadError(error.empty() ? std::string("Instrument could not be loaded.") : error, path);
        return presetsResult.c_str();
    }
    std::string text = "{\"presets\":[";
    for (size_t i = 0; i < presets.size(); ++i)
    {
        const InstrumentPresetInfo& p = presets[i];
        text += i == 0 ? "{\"bank\":" : ",{\"bank\":";
        appendJsonInt(text, p.bank);
        text += ",\"program\":";
        appendJsonInt(text, p.program);
        text += ",\"name\":";
        appendJsonString(text, p.name);
        appendJsonStringArray(text, "unsupportedOpcodes", p.unsupportedOpcodes);
        appendJsonStringArray(text, "missingSamples", p.missingSamples);
        text += '}';
    }
    text += "]}";
    presetsResult = std::move(text);
    clearLastError();
    return presetsResult.c_str();
}

namespace
{
// Every preset of a SoundFont, for program changes on the track; null for
// the other formats. Only the preset loaded and the standard drum kit are
// built now (the drum channel plays the kit from the start); the others are
// built by the preset loader when a program change asks for one, so a
// preset's samples are read when it is first chosen and a bank's others
// never.
std::unique_ptr<InstrumentPresetTable> buildPresetTable(const char* path, int32_t bank, int32_t program,
                                                        const InstrumentProgramPtr& loaded)
{
    std::vector<InstrumentPresetInfo> presets;
    std::string error;
    if (!listInstrumentPresets(path, presets, error) || presets.size() < 2)
        return nullptr;
    std::vector<std::pair<int, int>> keys;
    keys.reserve(presets.size());
    for (const InstrumentPresetInfo& preset : presets)
        if (keys.empty() || keys.back() != std::make_pair(preset.bank, preset.program))
            keys.emplace_back(preset.bank, preset.program);
    auto table = std::make_unique<InstrumentPresetTable>();
    table->shared = std::make_shared<PresetEntries>();
    table->shared->path = path;
    table->shared->reset(keys);
    for (size_t i = 0; i < table->shared->count; ++i)
    {
        PresetEntry& entry = table->shared->entries[i];
        if (entry.bank == bank && entry.program == program)
            PresetEntries::publish(entry, loaded);
        else if (entry.bank == 128 && entry.program == 0)
        {
            InstrumentDescriptionPtr description;
            InstrumentProgramPtr built;
            if (loadInstrumentPreset(path, entry.bank, entry.program, description, error))
                built = InstrumentProgram::build(description, error);
            if (built)
                PresetEntries::publish(entry, std::move(built));
            else
                entry.failed.store(true, std::memory_order_relaxed);
        }
    }
    PresetLoader::instance().watch(table->shared);
    return table;
}
} // namespace

bool AudioEngine::loadInstrumentPresetToTrack(int32_t trackId, const char* path, int32_t bank,
                                              int32_t program)
{
    clearTrackAndPlugins(trackId, false);
    std::string error;
    InstrumentDescriptionPtr description;
    clearLoadDetail();
    if (loadInstrumentPreset(path, bank, program, description, error))
        if (InstrumentProgramPtr built = InstrumentProgram::build(description, error))
        {
            const double rate = devices.getCurrentSampleRate();
            auto pool = std::make_unique<InstrumentVoicePool>(built, rate > 0.0 ? rate : 48000.0);
            std::unique_ptr<InstrumentPresetTable> presets = buildPresetTable(path, bank, program, built);
            if (presets)
            {
                // General MIDI: the drum channel plays the standard kit.
                if (bank != 128)
                    pool->setChannelProgram(9, presets->find(128, 0));
            }
            ensureSamplerTrack(trackId);
            trackPresets[trackId] = presets ? presets->shared : nullptr;
            if (presets)
                wantClipPresets(trackId);
            // The command keeps what it replaces, to be freed here.
            commands.post(
                rendercmd::InstallInstrument{sampler, trackId, std::move(pool), std::move(presets)});
            clearLastError();
            return true;
        }
    setLoadError(error.empty() ? std::string("Instrument could not be loaded.") : error, path);
    return false;
}

void AudioEngine::wantClipPresets(int32_t trackId)
{
    const auto found = trackPresets.find(trackId);
    if (found == trackPresets.end())
        return;
    std::shared_ptr<PresetEntries> entries = found->second.lock();
    if (!entries)
    {
        trackPresets.erase(found);
        return;
    }
    midiClipBook.visitTrack(trackId,
                            [&](const MidiClipContent& content, const std::vector<MidiClipEvent>& added)
                            {
                                PresetLoader::instance().wantProgramChanges(*entries, content.events);
                                PresetLoader::instance().wantProgramChanges(*entries, added);
                            });
}

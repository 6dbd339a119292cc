// The engine's whole-instrument operations: preset lists and installing a
// preset's instrument on a track.
#include "engine/AudioEngine.h"
#include "render/RenderCommands.h"

#include "core/JsonText.h"
#include "loaders/InstrumentFileCache.h"
#include "loaders/LoadDetail.h"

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
// the other formats. The file is in the cache already, so each preset reads
// only what it has not shared yet.
std::unique_ptr<InstrumentPresetTable> buildPresetTable(const char* path, int32_t bank, int32_t program,
                                                        const InstrumentProgramPtr& loaded)
{
    std::vector<InstrumentPresetInfo> presets;
    std::string error;
    if (!listInstrumentPresets(path, presets, error) || presets.size() < 2)
        return nullptr;
    auto table = std::make_unique<InstrumentPresetTable>();
    table->entries.reserve(presets.size());
    for (const InstrumentPresetInfo& preset : presets)
    {
        if (preset.bank == bank && preset.program == program)
        {
            table->entries.push_back({preset.bank, preset.program, loaded});
            continue;
        }
        InstrumentDescriptionPtr description;
        if (!loadInstrumentPreset(path, preset.bank, preset.program, description, error))
            continue;
        if (InstrumentProgramPtr built = InstrumentProgram::build(description, error))
            table->entries.push_back({preset.bank, preset.program, std::move(built)});
    }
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
            // The command keeps what it replaces, to be freed here.
            commands.post(
                rendercmd::InstallInstrument{sampler, trackId, std::move(pool), std::move(presets)});
            clearLastError();
            return true;
        }
    setLoadError(error.empty() ? std::string("Instrument could not be loaded.") : error, path);
    return false;
}

// The engine's whole-instrument operations: preset lists and installing a
// preset's instrument on a track.
#include "engine/AudioEngine.h"

#include "engine/JsonText.h"
#include "loaders/InstrumentFileCache.h"

const char* AudioEngine::getInstrumentPresetsJson(const char* path)
{
    std::vector<InstrumentPresetInfo> presets;
    std::string error;
    if (!listInstrumentPresets(path, presets, error))
    {
        presetsResult = "{\"presets\":[]}";
        setLastError(error.empty() ? std::string("Instrument could not be loaded.") : error);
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
        if (!p.unsupportedOpcodes.empty())
        {
            text += ",\"unsupportedOpcodes\":[";
            for (size_t k = 0; k < p.unsupportedOpcodes.size(); ++k)
            {
                if (k > 0)
                    text += ',';
                appendJsonString(text, p.unsupportedOpcodes[k]);
            }
            text += ']';
        }
        text += '}';
    }
    text += "]}";
    presetsResult = std::move(text);
    clearLastError();
    return presetsResult.c_str();
}

bool AudioEngine::loadInstrumentPresetToTrack(int32_t trackId, const char* path, int32_t bank,
                                              int32_t program)
{
    clearTrackAndPlugins(trackId);
    std::string error;
    InstrumentDescriptionPtr description;
    if (loadInstrumentPreset(path, bank, program, description, error))
        if (InstrumentProgramPtr built = InstrumentProgram::build(description, error))
        {
            const double rate = devices.getCurrentSampleRate();
            auto pool = std::make_unique<InstrumentVoicePool>(built, rate > 0.0 ? rate : 48000.0);
            ensureSamplerTrack(trackId);
            // The command keeps the instrument it replaces, to be freed here.
            commands.post([this, trackId, pool = std::move(pool)]() mutable noexcept
                          { pool = sampler.installInstrument(trackId, std::move(pool)); });
            clearLastError();
            return true;
        }
    setLastError(error.empty() ? std::string("Instrument could not be loaded.") : error);
    return false;
}

#pragma once
// Hosts VST3 plug-ins on slots bound to tracks: scanning, loading, MIDI and
// processing on the audio thread, editor windows, parameters, unloading.
//
// Threads: the PluginRenderer operations run on the audio thread; everything
// else on the host thread, which becomes JUCE's message thread at the first
// ensureInitialised. hostLock guards the hosted plug-ins, the prepared rate
// and block size, and the catalogue text.

#include "render/PluginRenderer.h"

#include <cstdint>
#include <memory>
#include <string>

class OrvanelVST3Host : public PluginRenderer
{
public:
    OrvanelVST3Host();
    ~OrvanelVST3Host() override;

    void ensureInitialised();
    bool scanPath(const char* path);
    const char* getCatalogueJson();
    bool loadPlugin(int32_t slotId, const char* path, int32_t trackId, double sampleRate, int blockSize);
    void setAudioSettings(double sampleRate, int blockSize);
    void unloadTrack(int32_t trackId);
    bool openEditor(int32_t slotId);
    bool setParameter(int32_t slotId, int32_t parameterIndex, float value);
    void shutdown();
    bool dispatchEditorMessages(int maxMilliseconds);
    const std::string& getLastError() const;

    void sendMidiEvent(const NoteEvent& event, int sampleOffset) noexcept override;
    void renderPlugins(float* const* outputs, int numChannels, int numSamples,
                       double sampleRate) noexcept override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

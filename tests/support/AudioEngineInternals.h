#pragma once
// The engine's components for white-box tests and benchmarks, which drive a
// device or a renderer by hand. Hosts reach none of them: every export goes
// through an AudioEngine method.

#include "engine/AudioEngine.h"

struct AudioEngineInternals
{
    static Transport& transport(AudioEngine& e) { return e.transport; }
    static Mixer& mixer(AudioEngine& e) { return e.mixer; }
    static DeviceController& devices(AudioEngine& e) { return e.devices; }
    static OrvanelAudioCallback& callback(AudioEngine& e) { return e.callback; }
    static RenderCommandQueue& commands(AudioEngine& e) { return e.commands; }
    static NativeSampler& sampler(AudioEngine& e) { return e.sampler; }
    static const std::string& statusJson(const AudioEngine& e) { return e.statusJson; }
};

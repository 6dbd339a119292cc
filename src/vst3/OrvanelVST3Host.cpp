// Placeholder until the plug-in host lands: every plug-in call fails, nothing is hosted.
#include "vst3/OrvanelVST3Host.h"
struct OrvanelVST3Host::Impl { std::string e; };
OrvanelVST3Host::OrvanelVST3Host() : impl(new Impl) {}
OrvanelVST3Host::~OrvanelVST3Host() = default;
void OrvanelVST3Host::ensureInitialised() {}
bool OrvanelVST3Host::scanPath(const char*) { return false; }
const char* OrvanelVST3Host::getCatalogueJson() { return "{\"plugins\":[]}"; }
bool OrvanelVST3Host::loadPlugin(int32_t, const char*, int32_t, double, int) { return false; }
void OrvanelVST3Host::setAudioSettings(double, int) {}
void OrvanelVST3Host::unloadTrack(int32_t) {}
bool OrvanelVST3Host::openEditor(int32_t) { return false; }
bool OrvanelVST3Host::setParameter(int32_t, int32_t, float) { return false; }
void OrvanelVST3Host::shutdown() {}
bool OrvanelVST3Host::dispatchEditorMessages(int) { return false; }
const std::string& OrvanelVST3Host::getLastError() const { return impl->e; }
void OrvanelVST3Host::sendMidiEvent(const NoteEvent&, int) noexcept {}
void OrvanelVST3Host::renderPlugins(float* const*, int, int, double) noexcept {}

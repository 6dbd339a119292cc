#include "render/NativeSampler.h"

struct NativeSampler::Impl
{
};

NativeSampler::NativeSampler() : impl(new Impl) {}
NativeSampler::~NativeSampler()
{
    delete impl;
}

void NativeSampler::noteOn(int32_t, int32_t, float, double) noexcept {}
void NativeSampler::noteOff(int32_t, int32_t, double) noexcept {}
void NativeSampler::render(float* const*, int, int) noexcept {}

void NativeSampler::createTrack(int32_t) {}
void NativeSampler::clearTrack(int32_t) {}
void NativeSampler::allVoicesOff() {}
void NativeSampler::setTrackVolume(int32_t, float) {}
void NativeSampler::setTrackPan(int32_t, float) {}
void NativeSampler::setTrackMute(int32_t, bool) {}
void NativeSampler::setTrackSolo(int32_t, bool) {}

bool NativeSampler::loadInstrumentIntoTrack(int32_t, const char*, int32_t, std::string& error)
{
    error = "Instrument loading is not available yet.";
    return false;
}

bool NativeSampler::loadSampleIntoTrack(int32_t, const char*, int32_t, std::string& error)
{
    error = "Sample loading is not available yet.";
    return false;
}

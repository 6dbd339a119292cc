#include "render/AudioClipStore.h"

struct AudioClipStore::Impl
{
};

AudioClipStore::AudioClipStore() : impl(new Impl) {}
AudioClipStore::~AudioClipStore()
{
    delete impl;
}

bool AudioClipStore::addClip(int32_t, int32_t, const char*, int64_t, int64_t, int64_t, std::string& error)
{
    error = "Audio clips are not available yet.";
    return false;
}
bool AudioClipStore::removeClip(int32_t)
{
    return false;
}
bool AudioClipStore::setClipGain(int32_t, float)
{
    return false;
}
void AudioClipStore::clearClips() {}

void AudioClipStore::render(float* const*, int, int, int64_t, double) noexcept {}

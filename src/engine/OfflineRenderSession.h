#pragma once
// The engine's side of an offline render: takes the renderer from the device
// (which plays silence meanwhile), prepares it, the transport and the
// plug-ins for the render's rate and block size, drives the timeline through
// it block by block, and afterwards restores the transport's position,
// playing flag and rate, the scheduled notes, the device's format and the
// plug-ins' live settings.
//
// Threads: begin, settle and the live-format notes run on the host thread;
// renderOfflineBlock, timelineEnd and endOfflineRender on the render thread,
// which is the renderer (the one that applies render commands) from begin
// until its end. What the renderer owns (the scheduler's store, the clips)
// the render thread touches outside a block only while it holds the render
// commands' ownership token. Plug-ins are set up on the host thread only:
// when the render used another rate or block size than the device and
// plug-ins are hosted, the device stays silent until settle has prepared
// them back.

#include "engine/OfflineRenderer.h"
#include "render/NoteScheduler.h"

#include <atomic>
#include <cstdint>

class AudioClipStore;
class DeviceController;
class MidiClipStore;
class OrvanelAudioCallback;
class OrvanelVST3Host;
class RenderCommandQueue;
class Transport;

class OfflineRenderSession final : public OfflineRenderSource
{
public:
    OfflineRenderSession(OrvanelAudioCallback& callback, Transport& transport, NoteScheduler& scheduler,
                         AudioClipStore& clips, MidiClipStore& midiClips, OrvanelVST3Host& pluginHost,
                         RenderCommandQueue& commands, DeviceController& devices);

    // Host thread: the format plug-ins are prepared at without a render
    // (the device's), given before a render begins and whenever the device's
    // format changes while engaged; the transport and the plug-ins get it
    // when the render has ended.
    void setLiveFormat(double sampleRate, int blockSize) noexcept;
    // Host thread, while engaged: a plug-in was loaded for the render's format.
    void notePluginLoaded() noexcept { pluginsInRenderMode.store(true); }

    // Host thread. True from begin until settle has run for that render.
    bool isEngaged() const noexcept { return engaged; }
    double getRenderSampleRate() const noexcept { return renderRate; }
    int getRenderBlockSize() const noexcept { return renderBlockSize; }

    // Host thread, after the render thread has ended: gives the plug-ins
    // their live settings, the device its renderer (if still held) and marks
    // the renderer active only if a device runs.
    void settle();

    bool beginOfflineRender(double sampleRate, int blockSize, std::string& error) override;
    bool renderOfflineBlock(float* const* outputs, int numSamples, int64_t position) noexcept override;
    int64_t timelineEnd(double sampleRate) noexcept override;
    void endOfflineRender() noexcept override;

private:
    OrvanelAudioCallback& callback;
    Transport& transport;
    NoteScheduler& scheduler;
    AudioClipStore& clips;
    MidiClipStore& midiClips;
    OrvanelVST3Host& pluginHost;
    RenderCommandQueue& commands;
    DeviceController& devices;

    bool engaged = false; // host thread
    std::atomic<bool> pluginsInRenderMode{false};
    double renderRate = 0.0;
    // Render thread: the position the next block has in the file's count,
    // and the transport's position after the last block.
    int64_t linearNext = -1;
    int64_t followedPosition = 0;
    int renderBlockSize = 0;

    // Written by the host thread, read by the render thread at the end.
    std::atomic<double> liveTransportRate{44100.0};
    std::atomic<double> liveRate{44100.0}; // the plug-ins'
    std::atomic<int> liveBlockSize{512};
    NoteScheduler::Snapshot notesBefore; // taken before the thread starts, put back at its end
    int64_t positionBefore = 0;          // written before the thread starts
    bool playingBefore = false;          // written before the thread starts
    int64_t clipsEnd = -1;               // render thread: the last clip end it saw (audio or MIDI)
    std::atomic<bool> rendererReleased{true};
};

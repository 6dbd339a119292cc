#include "engine/OfflineRenderSession.h"

#include "core/ForkedChild.h"
#include "devices/DeviceController.h"
#include "engine/OrvanelAudioCallback.h"
#include "plugins/host/OrvanelVST3Host.h"
#include "render/AudioClipStore.h"
#include "render/NoteScheduler.h"
#include "render/RenderCommandQueue.h"
#include "render/Transport.h"
#include "render/clips/MidiClipStore.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
// A device block lasts milliseconds; one that takes longer than this is stuck.
constexpr int deviceBlockWaitMs = 2000;
// The host holds the render state only for a moment (a command applied on
// its side); the render thread waits this long for it at most.
constexpr auto ownershipWait = std::chrono::seconds(5);

// Render thread: runs fn as the owner of the render state, between blocks.
template <typename Fn> bool asOwner(RenderCommandQueue& commands, bool waitForIt, Fn&& fn) noexcept
{
    const auto deadline = std::chrono::steady_clock::now() + ownershipWait;
    while (!commands.beginBlock())
    {
        if (!waitForIt || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    try
    {
        fn();
    }
    catch (...)
    {
    }
    commands.endBlock();
    return true;
}
} // namespace

OfflineRenderSession::OfflineRenderSession(OrvanelAudioCallback& audioCallback, Transport& clock,
                                           NoteScheduler& timeline, AudioClipStore& clipStore,
                                           MidiClipStore& midiClipStore, OrvanelVST3Host& plugins,
                                           RenderCommandQueue& renderCommands,
                                           DeviceController& deviceController)
    : callback(audioCallback), transport(clock), scheduler(timeline), clips(clipStore),
      midiClips(midiClipStore), pluginHost(plugins), commands(renderCommands), devices(deviceController)
{
}

void OfflineRenderSession::setLiveFormat(double sampleRate, int blockSize) noexcept
{
    liveTransportRate.store(sampleRate);
    liveRate.store(sampleRate);
    liveBlockSize.store(blockSize);
}

bool OfflineRenderSession::beginOfflineRender(double sampleRate, int blockSize, std::string& error)
{
    if (!callback.holdRenderer(deviceBlockWaitMs))
    {
        callback.releaseRenderer();
        error = "The audio device did not finish its block in time.";
        return false;
    }
    // The device's blocks are silent from here on: no renderer runs until the
    // render thread starts, so the host sets everything up as the owner.
    commands.setRendererActive(false);
    engaged = true;
    rendererReleased.store(false);
    renderRate = sampleRate;
    renderBlockSize = blockSize;
    linearNext = -1;
    clipsEnd = -1;
    commands.runExclusive([this] { notesBefore = scheduler.takeSnapshot(); });
    scheduler.holdStorageFor(notesBefore.records.size());
    positionBefore = transport.getPositionSamples();
    playingBefore = transport.isPlaying();
    // The plug-ins' live format was given by setLiveFormat before the start.
    liveTransportRate.store(transport.getSampleRate());
    // Timeline positions stay samples at the live rate (also for beats
    // scheduled during the render); the renderer places them at this rate.
    callback.getRenderer().setTimelineRate(transport.getSampleRate());
    callback.getRenderer().prepare(sampleRate, blockSize);
    // No period to keep: a slow track job is waited for, not given up.
    callback.getRenderer().setStallLimitMilliseconds(BlockRenderer::offlineStallLimitMilliseconds);
    pluginsInRenderMode.store(pluginHost.hasPlugins());
    // Also when none is hosted: a plug-in loaded during the render gets the mode.
    pluginHost.setRenderMode(true, sampleRate, blockSize);
    // The render thread renders from now on; commands wait for its blocks.
    commands.setRendererActive(true);
    return true;
}

bool OfflineRenderSession::renderOfflineBlock(float* const* outputs, int numSamples,
                                              int64_t position) noexcept
{
    // The render owns the transport while it runs: host moves of it are
    // overridden here and the state from before returns afterwards. The
    // render's blocks follow on from each other as the position went on
    // (a loop wraps it).
    const int64_t at = position == linearNext ? followedPosition : position;
    transport.setPositionSamples(at);
    transport.play();
    const uint64_t before = commands.getBlocksRendered();
    callback.getRenderer().renderBlock(outputs, 2, numSamples);
    // A block the host shut out came out silent and moved nothing.
    if (commands.getBlocksRendered() == before)
        return false;
    linearNext = position + numSamples;
    followedPosition = transport.getPositionSamples();
    return true;
}

int64_t OfflineRenderSession::timelineEnd(double sampleRate) noexcept
{
    // Clips added during the render count from the block that stores them;
    // while the host holds the state, the last end seen stands.
    const TimelineScale scale{sampleRate, transport.getSampleRate()};
    // A MIDI clip's notes end at its last event: its release tail follows as
    // that of scheduled notes does.
    asOwner(commands, false,
            [this, sampleRate, scale]
            { clipsEnd = std::max(clips.lastClipEnd(sampleRate, scale), midiClips.lastClipEnd(scale)); });
    const int64_t notesEnd = scale.toRender(scheduler.getLatestSample());
    return std::max(notesEnd > 0 ? notesEnd : -1, clipsEnd);
}

void OfflineRenderSession::endOfflineRender() noexcept
{
    // The render plays the timeline without using it up.
    asOwner(commands, true, [this] { scheduler.restoreSnapshot(notesBefore); });
    try
    {
        notesBefore = NoteScheduler::Snapshot();
    }
    catch (...)
    {
    }
    transport.setPositionSamples(positionBefore);
    if (playingBefore)
        transport.play();
    else
        transport.stop();
    transport.setSampleRate(liveTransportRate.load());
    callback.getRenderer().setTimelineRate(0.0);
    callback.getRenderer().setStallLimitMilliseconds(0);
    // Plug-ins prepared for another format must be set up again on the host
    // thread before the device may render them.
    const bool sameFormat = renderRate == liveRate.load() && renderBlockSize == liveBlockSize.load();
    if (!pluginsInRenderMode || sameFormat)
    {
        callback.releaseRenderer();
        rendererReleased.store(true);
    }
}

void OfflineRenderSession::settle()
{
    if (!engaged)
        return;
    engaged = false;
    const bool released = rendererReleased.exchange(true);
    // A device still held renders nothing: the host is the owner until it
    // gets the renderer back.
    commands.setRendererActive(released && devices.isRunning());
    // A forked child's plug-ins are the parent's: left as they are.
    if (!ForkedChild::isForkedChild())
        pluginHost.setRenderMode(false, liveRate.load(), liveBlockSize.load());
    pluginsInRenderMode.store(false);
    // Marked before the device may render again, so commands wait for it.
    commands.setRendererActive(devices.isRunning());
    if (!released)
        callback.releaseRenderer();
}

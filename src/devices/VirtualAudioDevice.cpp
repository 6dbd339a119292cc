/*
 * Plays audio against the steady clock instead of a sound card. Opening allocates the output
 * buffers and launches a thread that renders a block, then sleeps until that block would have
 * finished playing. Attaching or detaching a callback only swaps a pointer under callbackLock, so
 * the thread keeps its pace and renders silence while none is attached. A second lock, threadLock,
 * covers just the stop flag and its wake-up. A callback is accepted only after a successful open.
 * The device type at the end offers this single output to JUCE.
 */
#include "devices/VirtualAudioDevice.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>

namespace
{
// One table feeds both supportedSampleRates and the base class constructor, so the two cannot
// disagree. Keep it ascending, as the header promises, and keep defaultSampleRate in it.
constexpr double sampleRates[] = {8000.0,  11025.0, 16000.0, 22050.0,  32000.0, 44100.0,
                                  48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

// How far the audio thread may fall behind its schedule (after a stall of the
// whole process, say) before it gives up catching up block by block and starts
// a new schedule from now, counting one xrun.
constexpr double maximumLatenessSeconds = 0.02;
// The larger of the two limits applies. At 44100 Hz, 512-frame blocks allow 4 * 512 / 44100, about
// 46 ms; 64-frame blocks would allow about 6 ms, so the 20 ms limit takes over.
constexpr int maximumLatenessBlocks = 4;
} // namespace

juce::Array<double> VirtualAudioDevice::supportedSampleRates()
{
    juce::Array<double> rates;
    for (const double rate : sampleRates)
        rates.add(rate);
    return rates;
}

VirtualAudioDevice::VirtualAudioDevice(const juce::String& name, const juce::String& type)
    : StereoOutputDevice(name, type,
                         {sampleRates, std::size(sampleRates), defaultSampleRate, maximumBufferSize})
{
}

VirtualAudioDevice::~VirtualAudioDevice()
{
    // The thread runs on this object's members, so it has to end before they are destroyed.
    close();
}

juce::String VirtualAudioDevice::open(const juce::BigInteger& /*inputChannels*/,
                                      const juce::BigInteger& outputChannels, double newSampleRate,
                                      int newBufferSize)
{
    // Ends any earlier thread before the format and buffers it reads are changed. It also clears
    // deviceOpen, so a failed open leaves the device closed.
    close();

    chooseFormat(outputChannels, newSampleRate, newBufferSize);
    numActiveOutputs = 0;
    outputStorage.assign(static_cast<size_t>(bufferSize) * numOutputChannels, 0.0f);
    // Active channels are packed to the front of outputPointers, while each keeps its own place in
    // outputStorage. With only channel 1 active and 512 frames, outputPointers[0] points at sample
    // 512 and numActiveOutputs is 1.
    for (int channel = 0; channel < numOutputChannels; ++channel)
    {
        outputPointers[channel] = nullptr;
        if (activeOutputs[channel])
        {
            outputPointers[numActiveOutputs++] =
                outputStorage.data() + static_cast<size_t>(channel) * bufferSize;
        }
    }

    {
        std::lock_guard<std::mutex> guard(threadLock);
        stopRequested = false;
    }
    try
    {
        audioThread = std::thread([this] { run(); });
    }
    catch (const std::system_error&)
    {
        return "The virtual audio device could not start its audio thread.";
    }
    deviceOpen = true;
    return {};
}

void VirtualAudioDevice::close()
{
    // Detaching first means the callback hears audioDeviceStopped while the device still counts as
    // open; blocks rendered until the thread ends are silent.
    stop();
    stopThread();
    deviceOpen = false;
}

void VirtualAudioDevice::stopThread()
{
    {
        std::lock_guard<std::mutex> guard(threadLock);
        stopRequested = true;
    }
    threadWake.notify_all();
    if (audioThread.joinable())
    {
        if (audioThread.get_id() == std::this_thread::get_id())
            audioThread.detach(); // closed from its own callback: the loop ends after this block
        else
            audioThread.join();
    }
}

void VirtualAudioDevice::start(juce::AudioIODeviceCallback* newCallback)
{
    if (!deviceOpen || newCallback == callback)
        return;

    // Runs before the swap, so the new callback is prepared before its first block, and outside
    // the lock, so the old one keeps playing meanwhile. Passing nullptr just detaches the old
    // callback.
    if (newCallback != nullptr)
        newCallback->audioDeviceAboutToStart(this);

    juce::AudioIODeviceCallback* oldCallback = nullptr;
    {
        std::lock_guard<std::mutex> guard(callbackLock);
        oldCallback = callback;
        callback = newCallback;
    }
    if (oldCallback != nullptr)
        oldCallback->audioDeviceStopped();
}

void VirtualAudioDevice::stop()
{
    juce::AudioIODeviceCallback* oldCallback = nullptr;
    {
        std::lock_guard<std::mutex> guard(callbackLock);
        oldCallback = callback;
        callback = nullptr;
    }
    // Called after the lock is released, when no block can reach the old callback any more. A
    // second stop finds nullptr and does nothing.
    if (oldCallback != nullptr)
        oldCallback->audioDeviceStopped();
}

int VirtualAudioDevice::getOutputLatencyInSamples()
{
    return bufferSize;
}

int VirtualAudioDevice::getXRunCount() const noexcept
{
    return xruns.load(std::memory_order_relaxed);
}

void VirtualAudioDevice::renderBlock() noexcept
{
    static const float* const noInputs[1] = {nullptr};

    // Held for the whole callback, which makes start and stop wait for a block in progress.
    std::lock_guard<std::mutex> guard(callbackLock);
    if (callback == nullptr)
    {
        for (int channel = 0; channel < numActiveOutputs; ++channel)
            std::fill(outputPointers[channel], outputPointers[channel] + bufferSize, 0.0f);
        return;
    }
    try
    {
        callback->audioDeviceIOCallbackWithContext(noInputs, 0, outputPointers, numActiveOutputs, bufferSize,
                                                   juce::AudioIODeviceCallbackContext{});
    }
    catch (...)
    {
        // A callback must not throw; if one does, the block is lost, not the thread.
    }
}

void VirtualAudioDevice::run() noexcept
{
    using Clock = std::chrono::steady_clock;

    // Deadlines are computed from the start of the schedule and the number of
    // frames played, never by adding one block's length to the previous
    // deadline, so rounding does not accumulate into drift.
    const double maximumLateness = std::max(
        maximumLatenessSeconds, maximumLatenessBlocks * static_cast<double>(bufferSize) / sampleRate);
    Clock::time_point origin = Clock::now();
    int64_t framesPlayed = 0;

    std::unique_lock<std::mutex> lock(threadLock);
    while (!stopRequested)
    {
        // Unlocked while rendering, so stopThread can set the flag without waiting for the block.
        lock.unlock();
        renderBlock();
        lock.lock();

        framesPlayed += bufferSize;
        Clock::time_point deadline =
            origin + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(framesPlayed) / sampleRate));
        const Clock::time_point now = Clock::now();
        // A smaller delay is left alone: the deadline has already passed, the wait below returns
        // at once, and blocks run back to back until the schedule is met again.
        if (now - deadline > std::chrono::duration<double>(maximumLateness))
        {
            xruns.fetch_add(1, std::memory_order_relaxed);
            origin = now;
            framesPlayed = 0;
            deadline = now;
        }
        // The predicate is tested before sleeping, so a stop requested during rendering is not
        // missed, and a spurious wake-up does not start a block early.
        threadWake.wait_until(lock, deadline, [this] { return stopRequested; });
    }
}

//==============================================================================
VirtualAudioDeviceType::VirtualAudioDeviceType() : juce::AudioIODeviceType(VirtualAudioDevice::typeName) {}

void VirtualAudioDeviceType::scanForDevices() {}

juce::StringArray VirtualAudioDeviceType::getDeviceNames(bool wantInputNames) const
{
    if (wantInputNames)
        return {};
    return {VirtualAudioDevice::deviceName};
}

int VirtualAudioDeviceType::getDefaultDeviceIndex(bool forInput) const
{
    return forInput ? -1 : 0;
}

int VirtualAudioDeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const
{
    // The cast also yields nullptr for a null device, which therefore gets -1.
    if (asInput || dynamic_cast<VirtualAudioDevice*>(device) == nullptr)
        return -1;
    return 0;
}

bool VirtualAudioDeviceType::hasSeparateInputsAndOutputs() const
{
    return true;
}

juce::AudioIODevice* VirtualAudioDeviceType::createDevice(const juce::String& outputDeviceName,
                                                          const juce::String& inputDeviceName)
{
    if (inputDeviceName.isNotEmpty() || outputDeviceName != VirtualAudioDevice::deviceName)
        return nullptr;
    return new VirtualAudioDevice();
}

/*
 * Drives a DeviceController through whole life cycles on device lists the test makes up, and
 * checks its state, error texts, JSON lists and audio flow. Each made-up type takes its names and
 * its willingness to open from a config it shares with the test, so a test can make hardware
 * appear or fail while the controller is alive. Devices that do open are real virtual devices with
 * an audio thread, so the checks on flowing or silent audio depend on wall-clock time. A
 * RecordingCallback counts blocks, starts and stops; tests set its mustNotRun flag only after a
 * detach, so that late blocks are counted apart.
 */
#include "devices/DeviceController.h"

#include "devices/VirtualAudioDevice.h"

#include "TestCallback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <memory>
#include <vector>

namespace
{
// What a test device type offers. The test may change it between calls, as a
// JACK server that starts or stops changes what JACK lists.
struct FakeTypeConfig
{
    juce::String typeName;
    juce::StringArray outputs;
    // Makes createDevice return null while the names stay listed. This is a different failure from
    // an empty outputs list, where there is no name to try, and the controller reports the two
    // with different messages.
    bool refusesToOpen = false;
    // Counts calls of scanForDevices. Tests compare differences between two readings, because
    // listing types and devices scans as well.
    int scans = 0;
};

// A device type of the test's own whose devices are real virtual devices
// under the names it lists (the virtual device runs its own audio thread).
class FakeDeviceType : public juce::AudioIODeviceType
{
public:
    // The base class is initialised before the member, so config->typeName is read before the
    // pointer is moved from. The config must not be null; controllerWith turns null entries into
    // another type before it gets here.
    explicit FakeDeviceType(std::shared_ptr<FakeTypeConfig> config)
        : juce::AudioIODeviceType(config->typeName), config(std::move(config))
    {
    }

    void scanForDevices() override
    {
        ++config->scans;
        // Copies the list, so a change the test makes to config->outputs shows up only after the
        // next scan. refusesToOpen has no such copy and takes effect at once.
        outputs = config->outputs;
    }
    juce::StringArray getDeviceNames(bool wantInputNames) const override
    {
        return wantInputNames ? juce::StringArray() : outputs;
    }
    // Returns 0 even when the list is empty, so the index is no proof that a device exists.
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override
    {
        // Gives -1 for inputs, for no device and for a device whose name has dropped out of the
        // last scan.
        return asInput || device == nullptr ? -1 : outputs.indexOf(device->getName());
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override
    {
        // Names are checked against the last scan, not against the config. A non-empty input name
        // is refused because this type lists no inputs.
        if (config->refusesToOpen || inputName.isNotEmpty() || !outputs.contains(outputName))
            return nullptr;
        // The caller owns the returned device. It carries this type's name, so it reports itself
        // as, say, "JACK" although a virtual device does the work.
        return new VirtualAudioDevice(outputName, getTypeName());
    }

private:
    // Shared with the test, which keeps its own pointer to change the list or read the scan count
    // later.
    std::shared_ptr<FakeTypeConfig> config;
    juce::StringArray outputs;
};

// Without outputs this makes a type that is present but has no devices, like ALSA on a machine
// without a sound card.
std::shared_ptr<FakeTypeConfig> fakeType(const juce::String& name, juce::StringArray outputs = {})
{
    auto config = std::make_shared<FakeTypeConfig>();
    config->typeName = name;
    config->outputs = std::move(outputs);
    return config;
}

std::shared_ptr<FakeTypeConfig> virtualType()
{
    return nullptr; // stands for the engine's own virtual device type
}

// A controller offering exactly these types, in this order.
std::unique_ptr<DeviceController> controllerWith(std::vector<std::shared_ptr<FakeTypeConfig>> configs)
{
    // The lambda copies the vector of shared pointers, so the configs outlive the caller's list
    // while the test and the types still see the same objects.
    return std::make_unique<DeviceController>(
        [configs](juce::OwnedArray<juce::AudioIODeviceType>& types)
        {
            for (const auto& config : configs)
            {
                // A null entry is the marker virtualType returns. The OwnedArray takes ownership
                // of each type added, in the order of the configs.
                if (config == nullptr)
                    types.add(new VirtualAudioDeviceType());
                else
                    types.add(new FakeDeviceType(config));
            }
        });
}

// A juce::String built straight from a char pointer does not decode bytes above 127 as UTF-8, so
// names with such characters have to go through CharPointer_UTF8.
juce::String utf8(const char* text)
{
    return juce::String(juce::CharPointer_UTF8(text));
}

void pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// True when blocks keep arriving at the callback.
bool audioFlows(RecordingCallback& callback)
{
    // Counts from the present total, so blocks from an earlier run do not help: with 10 blocks
    // seen so far, the result is true once the count reaches 13. The wait ends after the default
    // time of eventually, three seconds.
    const int before = callback.blocks.load();
    return eventually([&] { return callback.blocks.load() >= before + 3; });
}

// True when no block arrives for a while.
bool audioIsSilent(RecordingCallback& callback)
{
    // At 512 samples and 44100 Hz a block lasts about 11.6 ms, so a device still running would
    // deliver about five in the 60 ms. With blocks longer than that, such as 4096 samples at 44100
    // Hz (93 ms), the pause would have to grow for silence to mean anything.
    const int before = callback.blocks.load();
    pause(60);
    return callback.blocks.load() == before;
}
} // namespace

// The WASAPI names match in any case but need exact spacing: two spaces in "WASAPI  Shared" leave
// it unmapped. Other names pass through unchanged, so "windows audio" does not gain the capitals
// of the real type name.
TEST(DeviceController, MapsInterfaceNamesToTypeNames)
{
    const std::pair<const char*, const char*> rows[] = {
        {"WASAPI", "Windows Audio"},
        {"wasapi", "Windows Audio"},
        {"WASAPI Shared", "Windows Audio"},
        {"wasapi exclusive", "Windows Audio (Exclusive Mode)"},
        {"WASAPI Low Latency", "Windows Audio (Low Latency Mode)"},
        {"WASAPI  Shared", "WASAPI  Shared"},
        {"ASIO", "ASIO"},
        {"DirectSound", "DirectSound"},
        {"windows audio", "windows audio"},
        {"JACK", "JACK"},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DeviceController::mapDriverName(row.first), row.second) << row.first;
}

TEST(DeviceController, InitialValuesBeforeAnyDeviceIsOpen)
{
    DeviceController controller;
    EXPECT_FALSE(controller.isInitialised());
    EXPECT_FALSE(controller.isRunning());
    EXPECT_EQ(controller.getCurrentDriverType(), "ASIO");
    EXPECT_EQ(controller.getCurrentOutputDeviceName(), "");
    EXPECT_EQ(controller.getCurrentSampleRate(), 44100.0);
    EXPECT_EQ(controller.getCurrentBufferSize(), 512);
    // Latency is one buffer at the current rate, here about 11.61 ms, and is answered from the
    // defaults while no device is open.
    EXPECT_DOUBLE_EQ(controller.getCurrentLatencyMs(), 512.0 / 44100.0 * 1000.0);
    EXPECT_EQ(controller.getDriversJson(), "{\"drivers\":[]}");
    EXPECT_EQ(controller.getDevicesJson(), "{\"devices\":[]}");
    EXPECT_EQ(controller.getLastError(), "");
}

// Before a driver type is open every setter checks and stores its value only.
TEST(DeviceController, SettersBeforeOpenCheckAndStore)
{
    auto controller = controllerWith({virtualType()});
    auto& c = *controller;

    // 15 and 16 sit on either side of the lowest size accepted. A refusal sets the error text and
    // leaves the stored value as it was.
    EXPECT_FALSE(c.setBufferSize(15));
    EXPECT_EQ(c.getLastError(), "Buffer size is too low.");
    EXPECT_EQ(c.getCurrentBufferSize(), 512);
    EXPECT_TRUE(c.setBufferSize(16));
    EXPECT_EQ(c.getCurrentBufferSize(), 16);

    EXPECT_FALSE(c.setSampleRate(7999.0));
    EXPECT_EQ(c.getLastError(), "Sample rate is too low.");
    EXPECT_EQ(c.getCurrentSampleRate(), 44100.0);
    EXPECT_TRUE(c.setSampleRate(8000.0));
    EXPECT_EQ(c.getCurrentSampleRate(), 8000.0);
    EXPECT_DOUBLE_EQ(c.getCurrentLatencyMs(), 16.0 / 8000.0 * 1000.0);
    EXPECT_EQ(c.getLastError(), "Sample rate is too low."); // success leaves the message

    // Values no device can take are refused and leave the stored request alone.
    const struct
    {
        double rate;
        const char* message;
    } badRates[] = {{std::nan(""), "Sample rate is too low."},
                    {std::numeric_limits<double>::infinity(), "Sample rate is too high."},
                    {1000000.5, "Sample rate is too high."}};
    // NaN is the tricky row: each ordered comparison with it is false, so a plain "rate < minimum"
    // test would let it through. Infinity and 1000000.5 pass the lower limit and must be stopped
    // by the upper one.
    for (const auto& row : badRates)
    {
        EXPECT_FALSE(c.setSampleRate(row.rate)) << row.rate;
        EXPECT_EQ(c.getLastError(), row.message) << row.rate;
    }
    // Both upper limits are inclusive: 1000000.0 and 65536 are accepted, 1000000.5 and 65537 are
    // not.
    EXPECT_TRUE(c.setSampleRate(1000000.0));
    EXPECT_FALSE(c.setBufferSize(65537));
    EXPECT_EQ(c.getLastError(), "Buffer size is too high.");
    EXPECT_FALSE(c.setBufferSize(std::numeric_limits<int>::max()));
    EXPECT_EQ(c.getCurrentBufferSize(), 16);
    EXPECT_TRUE(c.setBufferSize(65536));
    EXPECT_TRUE(c.setSampleRate(8000.0));
    EXPECT_TRUE(c.setBufferSize(16));

    EXPECT_TRUE(c.setOutputDevice("Speakers \"L\""));
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "Speakers \"L\"");
    // A null device name clears the request and succeeds, while a null driver name further down is
    // refused and keeps the old one.
    EXPECT_TRUE(c.setOutputDevice(nullptr));
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "");
    EXPECT_TRUE(c.setInputDevice("Mic"));
    EXPECT_TRUE(c.setInputDevice(nullptr));

    EXPECT_FALSE(c.setDriverType(nullptr));
    EXPECT_EQ(c.getCurrentDriverType(), "ASIO");
    // An unknown driver is accepted here because no type is open to check it against. On an open
    // controller the same kind of name is refused.
    EXPECT_TRUE(c.setDriverType("No Such Driver"));
    EXPECT_EQ(c.getCurrentDriverType(), "No Such Driver");

    EXPECT_FALSE(c.isInitialised());
    EXPECT_EQ(c.getDriversJson(), "{\"drivers\":[]}");
}

TEST(DeviceController, QueriesFollowTheOpenDevice)
{
    auto controller = controllerWith({virtualType()});
    auto& c = *controller;
    // The default request "ASIO" is not among the types, so initialise falls back, and the current
    // driver then names the type that opened, not the one requested.
    ASSERT_TRUE(c.initialise(nullptr));
    EXPECT_EQ(c.getCurrentDriverType(), "Virtual");
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "Virtual Output");
    EXPECT_EQ(c.getCurrentSampleRate(), 44100.0);
    EXPECT_EQ(c.getCurrentBufferSize(), 512);
    EXPECT_DOUBLE_EQ(c.getCurrentLatencyMs(), 512.0 / 44100.0 * 1000.0);

    EXPECT_TRUE(c.setSampleRate(48000.0));
    EXPECT_TRUE(c.setBufferSize(256));
    EXPECT_EQ(c.getCurrentSampleRate(), 48000.0);
    EXPECT_EQ(c.getCurrentBufferSize(), 256);
    EXPECT_DOUBLE_EQ(c.getCurrentLatencyMs(), 256.0 / 48000.0 * 1000.0);
    // A size that is not a power of two is accepted, and the refused 8 afterwards leaves it in
    // force.
    EXPECT_TRUE(c.setBufferSize(100));
    EXPECT_EQ(c.getCurrentBufferSize(), 100);
    EXPECT_FALSE(c.setBufferSize(8));
    EXPECT_EQ(c.getCurrentBufferSize(), 100);

    // The requested values survive a shutdown and are used by the next open.
    c.shutdown();
    // The name goes empty with the device, while rate and size stay at the last accepted values,
    // 48000 and 100.
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "");
    EXPECT_EQ(c.getCurrentSampleRate(), 48000.0);
    EXPECT_EQ(c.getCurrentBufferSize(), 100);
    ASSERT_TRUE(c.initialise(nullptr));
    EXPECT_EQ(c.getCurrentSampleRate(), 48000.0);
    EXPECT_EQ(c.getCurrentBufferSize(), 100);
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "Virtual Output");
}

// Which type initialise ends on, from the default request "ASIO": the Windows
// names first, then JACK, ALSA and Virtual, whatever order the types have; a
// type without devices does not count as opened.
TEST(DeviceController, InitialiseFallsBackInItsOwnOrder)
{
    struct Row
    {
        const char* what;
        std::vector<std::shared_ptr<FakeTypeConfig>> types;
        const char* driver;
        const char* device;
    };
    const std::vector<Row> rows = {
        {"virtual only", {virtualType()}, "Virtual", "Virtual Output"},
        {"no JACK server, no sound card",
         {fakeType("ALSA"), fakeType("JACK"), virtualType()},
         "Virtual",
         "Virtual Output"},
        {"a JACK server", {virtualType(), fakeType("ALSA"), fakeType("JACK", {"system"})}, "JACK", "system"},
        {"a sound card", {fakeType("ALSA", {"hw:0"}), fakeType("JACK"), virtualType()}, "ALSA", "hw:0"},
        {"Windows names first",
         {fakeType("JACK", {"system"}), fakeType("DirectSound", {"ds"}), fakeType("Windows Audio", {"wa"})},
         "Windows Audio",
         "wa"},
        {"ASIO refusing",
         {virtualType(), fakeType("ASIO", {"asio"}), fakeType("DirectSound", {"ds"})},
         "DirectSound",
         "ds"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        // The rows are const, but the shared pointers lead to configs that can still be changed.
        // The null check is needed because the virtual type is a null entry. In this row ASIO
        // lists a device and refuses to open it, so both the request and the listing look fine
        // until the attempt.
        for (const auto& type : row.types)
            if (type != nullptr && type->typeName == "ASIO")
                type->refusesToOpen = true;
        auto controller = controllerWith(row.types);
        ASSERT_TRUE(controller->initialise(nullptr));
        EXPECT_TRUE(controller->isInitialised());
        EXPECT_EQ(controller->getCurrentDriverType(), row.driver);
        EXPECT_EQ(controller->getCurrentOutputDeviceName(), row.device);
    }
}

TEST(DeviceController, InitialiseTriesTheRequestedTypeOnce)
{
    // An ASIO type that lists nothing: each attempt to open it scans it once.
    auto asio = fakeType("ASIO");
    auto controller = controllerWith({asio, virtualType()});
    controller->rebuildDriversJson(); // JUCE's own first scan of every type
    // A baseline, so that the scans made by the rebuild above drop out of the difference.
    const int scansBefore = asio->scans;

    ASSERT_TRUE(controller->initialise(nullptr));
    EXPECT_EQ(controller->getCurrentDriverType(), "Virtual");
    // One attempt, plus the scan of the devices list that initialise rebuilds.
    EXPECT_EQ(asio->scans - scansBefore, 2);

    const int scansBeforeAttempt = asio->scans;
    // Exactly one scan shows that a failed change tries the type once and does not rebuild the
    // devices list, unlike the successful initialise above, which costs two.
    EXPECT_FALSE(controller->setDriverType("ASIO"));
    EXPECT_EQ(asio->scans - scansBeforeAttempt, 1);
    EXPECT_EQ(controller->getLastError(), "Audio driver opened no device: ASIO");
    EXPECT_EQ(controller->getCurrentDriverType(), "Virtual");
}

TEST(DeviceController, FrameworkRefusalIsReported)
{
    auto broken = fakeType("ALSA", {"hw:0"});
    broken->refusesToOpen = true;
    auto controller = controllerWith({broken, virtualType()});
    ASSERT_TRUE(controller->initialise(nullptr));
    EXPECT_EQ(controller->getCurrentDriverType(), "Virtual");
    EXPECT_FALSE(controller->setDriverType("ALSA"));
    // The type lists "hw:0", so the attempt gets as far as JUCE, and JUCE's own message is passed
    // on. Only part of it is matched, as the full wording belongs to the framework.
    EXPECT_NE(controller->getLastError().find("Can't open the audio device"), std::string::npos);
}

TEST(DeviceController, InitialiseFailsWhenNothingOpens)
{
    const std::vector<std::vector<std::shared_ptr<FakeTypeConfig>>> cases = {
        {},
        {fakeType("ALSA"), fakeType("JACK")},
    };
    for (const auto& types : cases)
    {
        auto controller = controllerWith(types);
        // Covers both ways to end up with nothing: no types at all, and types without devices.
        // Neither may leave a half-open state, so the driver name goes on showing the request
        // "ASIO".
        EXPECT_FALSE(controller->initialise(nullptr));
        EXPECT_EQ(controller->getLastError(), "No Windows audio driver could be opened.");
        EXPECT_FALSE(controller->isInitialised());
        EXPECT_EQ(controller->getCurrentDriverType(), "ASIO");
        EXPECT_EQ(controller->getCurrentOutputDeviceName(), "");
        // start on a controller that is not open tries to initialise first, so it fails for the
        // same reason instead of running without a device.
        EXPECT_FALSE(controller->start(nullptr));
        EXPECT_FALSE(controller->isRunning());
    }
}

TEST(DeviceController, SetDriverTypeOnAnOpenController)
{
    auto alsa = fakeType("ALSA");
    auto controller =
        controllerWith({fakeType("Windows Audio (Exclusive Mode)", {"excl"}), alsa, virtualType()});
    auto& c = *controller;
    // Only stored, as nothing is open yet; initialise then tries this type in place of the default
    // request.
    ASSERT_TRUE(c.setDriverType("Virtual"));
    ASSERT_TRUE(c.initialise(nullptr));
    EXPECT_EQ(c.getCurrentDriverType(), "Virtual");

    // The alias is mapped to find "Windows Audio (Exclusive Mode)", but the controller reports the
    // name as the caller wrote it. Later failures must bring back this alias, not the mapped name.
    EXPECT_TRUE(c.setDriverType("wasapi exclusive"));
    EXPECT_EQ(c.getCurrentDriverType(), "wasapi exclusive");
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "excl");

    // Not an alias, and it matches no offered type, so it is refused before the open device is
    // touched. ALSA below does exist but lists nothing, which gives the other message.
    EXPECT_FALSE(c.setDriverType("windows audio"));
    EXPECT_EQ(c.getLastError(), "Audio driver not available: windows audio");
    EXPECT_EQ(c.getCurrentDriverType(), "wasapi exclusive");
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "excl"); // nothing was closed

    EXPECT_FALSE(c.setDriverType("ALSA"));
    EXPECT_EQ(c.getLastError(), "Audio driver opened no device: ALSA");
    EXPECT_EQ(c.getCurrentDriverType(), "wasapi exclusive");

    // A card that appears later is found: the requested type is scanned again.
    alsa->outputs = {"hw:1"};
    EXPECT_TRUE(c.setDriverType("ALSA"));
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "hw:1");
}

TEST(DeviceController, ListsTypesAndDevicesWithEscapedNames)
{
    auto late = fakeType("Empty");
    // The names cover quotes, a backslash, control characters, a two-byte UTF-8 character and an
    // empty string, each of which could break hand-built JSON.
    auto controller =
        controllerWith({fakeType("Quote\"Type", {"Out \"A\"", "Back\\slash"}), late,
                        fakeType("Ctl", {utf8("Tab\tLF\nCR\r\x01 \xc3\xbc"), ""}), virtualType()});
    auto& c = *controller;

    c.rebuildDriversJson();
    EXPECT_EQ(c.getDriversJson(), "{\"drivers\":[\"Quote\\\"Type\",\"Empty\",\"Ctl\",\"Virtual\"]}");

    c.rebuildDevicesJson();
    EXPECT_EQ(
        c.getDevicesJson(),
        "{\"devices\":["
        "{\"deviceName\":\"Out \\\"A\\\"\",\"driverType\":\"Quote\\\"Type\",\"isDefault\":false},"
        "{\"deviceName\":\"Back\\\\slash\",\"driverType\":\"Quote\\\"Type\",\"isDefault\":false},"
        "{\"deviceName\":\"Tab\\tLF\\nCR\\r\\u0001 \xc3\xbc\",\"driverType\":\"Ctl\",\"isDefault\":false},"
        "{\"deviceName\":\"\",\"driverType\":\"Ctl\",\"isDefault\":false},"
        "{\"deviceName\":\"Virtual Output\",\"driverType\":\"Virtual\",\"isDefault\":false}"
        "]}");

    // Every rebuild asks the types to scan again.
    late->outputs = {"Late"};
    c.rebuildDevicesJson();
    EXPECT_NE(
        c.getDevicesJson().find("{\"deviceName\":\"Late\",\"driverType\":\"Empty\",\"isDefault\":false}"),
        std::string::npos);

    // A successful initialise rebuilds both texts.
    auto fresh = controllerWith({virtualType()});
    ASSERT_TRUE(fresh->initialise(nullptr));
    EXPECT_EQ(fresh->getDriversJson(), "{\"drivers\":[\"Virtual\"]}");
    EXPECT_EQ(
        fresh->getDevicesJson(),
        "{\"devices\":[{\"deviceName\":\"Virtual Output\",\"driverType\":\"Virtual\",\"isDefault\":false}]}");
}

// New -> Open -> Running -> Open -> New, with the callback attached exactly
// while Running.
TEST(DeviceController, StateTable)
{
    auto controller = controllerWith({virtualType()});
    auto& c = *controller;
    RecordingCallback callback;

    // initialise opens the device and remembers the callback without attaching it, so neither a
    // block nor an about-to-start call may arrive yet.
    ASSERT_TRUE(c.initialise(&callback));
    EXPECT_TRUE(c.isInitialised());
    EXPECT_FALSE(c.isRunning());
    EXPECT_TRUE(audioIsSilent(callback));
    EXPECT_EQ(callback.aboutToStart.load(), 0);

    ASSERT_TRUE(c.start(nullptr)); // the callback given to initialise
    EXPECT_TRUE(c.isRunning());
    EXPECT_TRUE(audioFlows(callback));
    EXPECT_EQ(callback.aboutToStart.load(), 1);
    EXPECT_EQ(callback.lastNumSamples.load(), 512);
    EXPECT_EQ(callback.lastNumOutputs.load(), 2);

    ASSERT_TRUE(c.start(&callback)); // already running: nothing changes
    EXPECT_EQ(callback.aboutToStart.load(), 1);

    // initialise on a running controller reopens the type and stays Running.
    ASSERT_TRUE(c.initialise(&callback));
    EXPECT_TRUE(c.isRunning());
    EXPECT_TRUE(audioFlows(callback));

    c.stop();
    EXPECT_FALSE(c.isRunning());
    EXPECT_TRUE(c.isInitialised());
    // Set only once stop has returned, since blocks delivered before that are legitimate. From
    // here on each block counts in blocksAfterDetach.
    callback.mustNotRun = true;
    EXPECT_TRUE(audioIsSilent(callback));
    // A second stop must not send the callback another stopped notice.
    const int stopped = callback.stopped.load();
    c.stop();
    EXPECT_EQ(callback.stopped.load(), stopped);

    // Cleared before the restart, or the wanted blocks would count as late ones.
    callback.mustNotRun = false;
    ASSERT_TRUE(c.start(&callback));
    EXPECT_TRUE(audioFlows(callback));
    c.shutdown();
    EXPECT_FALSE(c.isInitialised());
    EXPECT_FALSE(c.isRunning());
    callback.mustNotRun = true;
    EXPECT_TRUE(audioIsSilent(callback));
    // The counter is never reset, so this one check covers the stop and the shutdown above.
    EXPECT_EQ(callback.blocksAfterDetach.load(), 0);
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "");

    // start on a New controller initialises first.
    callback.mustNotRun = false;
    ASSERT_TRUE(c.start(&callback));
    EXPECT_TRUE(c.isInitialised());
    EXPECT_TRUE(audioFlows(callback));
    // The callback is declared after the controller and so is destroyed before it. Shutting down
    // here detaches it while it still exists; a test that ends in the running state needs this
    // call.
    c.shutdown();
}

TEST(DeviceController, DriverChangeWhileRunningKeepsAudioRunning)
{
    auto jack = fakeType("JACK", {"system"});
    auto controller = controllerWith({jack, virtualType()});
    auto& c = *controller;
    RecordingCallback callback;
    ASSERT_TRUE(c.setDriverType("Virtual"));
    // start initialises first, so the stored request "Virtual" decides the type even though JACK
    // is offered too and has a device.
    ASSERT_TRUE(c.start(&callback));
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "Virtual Output");

    ASSERT_TRUE(c.setDriverType("JACK"));
    EXPECT_TRUE(c.isRunning());
    EXPECT_EQ(c.getCurrentDriverType(), "JACK");
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "system");
    EXPECT_TRUE(audioFlows(callback));

    // The requested type no longer opens (the server went away): initialise
    // ends on a fallback candidate, and then the callback stays detached.
    jack->refusesToOpen = true; // a JACK device fails to open without its server
    // The config is read when a device is created, so the JACK device already open is unaffected
    // until initialise reopens the type. The call still returns true, so a caller has to ask
    // isRunning to learn that audio stopped.
    ASSERT_TRUE(c.initialise(&callback));
    EXPECT_EQ(c.getCurrentDriverType(), "Virtual");
    EXPECT_TRUE(c.isInitialised());
    EXPECT_FALSE(c.isRunning());
    callback.mustNotRun = true;
    EXPECT_TRUE(audioIsSilent(callback));
    EXPECT_EQ(callback.blocksAfterDetach.load(), 0);
}

TEST(DeviceController, FailedDriverChangeWhileRunningKeepsThePreviousDevice)
{
    // ALSA lists nothing; the second type lists a device that does not open.
    auto broken = fakeType("JACK", {"system"});
    broken->refusesToOpen = true;
    auto controller = controllerWith({fakeType("ALSA"), broken, virtualType()});
    auto& c = *controller;
    RecordingCallback callback;
    ASSERT_TRUE(c.start(&callback));
    ASSERT_EQ(c.getCurrentDriverType(), "Virtual");
    // A rate other than the default 44100 shows whether the previous device comes back with its
    // settings or merely comes back.
    ASSERT_TRUE(c.setSampleRate(96000.0));

    for (const char* type : {"ALSA", "JACK"})
    {
        SCOPED_TRACE(type);
        EXPECT_FALSE(c.setDriverType(type));
        EXPECT_TRUE(c.isInitialised());
        // Checked for each failed type in turn, so the second attempt also proves that the first
        // left a working controller behind.
        EXPECT_TRUE(c.isRunning());
        EXPECT_EQ(c.getCurrentDriverType(), "Virtual");
        EXPECT_EQ(c.getCurrentOutputDeviceName(), "Virtual Output");
        EXPECT_EQ(c.getCurrentSampleRate(), 96000.0);
        EXPECT_TRUE(audioFlows(callback));
    }
    c.shutdown();
}

TEST(DeviceController, UnknownDeviceNameIsRefusedWithoutStoppingAudio)
{
    auto controller = controllerWith({virtualType()});
    auto& c = *controller;
    RecordingCallback callback;
    ASSERT_TRUE(c.start(&callback));

    EXPECT_FALSE(c.setOutputDevice("Nope"));
    EXPECT_EQ(c.getLastError(), "No such device: Nope");
    EXPECT_TRUE(c.isRunning());
    EXPECT_EQ(c.getCurrentOutputDeviceName(), "Virtual Output");
    EXPECT_TRUE(audioFlows(callback));
    // The refused name is not kept: other requests still apply.
    EXPECT_TRUE(c.setBufferSize(128));
    EXPECT_EQ(c.getCurrentBufferSize(), 128);

    EXPECT_FALSE(c.setInputDevice("Mic"));
    EXPECT_EQ(c.getLastError(), "No such device: Mic");
    EXPECT_TRUE(audioFlows(callback));
    EXPECT_TRUE(c.setSampleRate(48000.0));
    // An empty input name means no input and succeeds, although "Mic" was refused just before.
    // Naming the output that is already open succeeds as well.
    EXPECT_TRUE(c.setInputDevice(""));
    EXPECT_TRUE(c.setOutputDevice("Virtual Output"));
    c.shutdown();
}

// A rate or size the open device does not run at is refused and the device
// stays as it was; before any device opens, requests are only stored.
TEST(DeviceController, RequestsTheDeviceDoesNotRunAtAreRefused)
{
    auto controller = controllerWith({virtualType()});
    auto& c = *controller;
    RecordingCallback callback;
    // Both values lie within the controller's own limits (1000000 and 65536), so they are stored
    // although the device will not run at them. start still succeeds, so an unusable stored
    // request does not block opening.
    ASSERT_TRUE(c.setSampleRate(500000.0));
    ASSERT_TRUE(c.setBufferSize(4097));
    ASSERT_TRUE(c.start(&callback));
    ASSERT_TRUE(c.setSampleRate(192000.0));
    ASSERT_TRUE(c.setBufferSize(4096));
    // Read after the accepted changes above, since those may restart the device. From here a rise
    // would mean that a refused request had reopened it.
    const int startsBefore = callback.aboutToStart.load();

    EXPECT_FALSE(c.setSampleRate(500000.0));
    // 44099 is one below a rate the device accepts, which shows that a near miss is refused and
    // not rounded.
    EXPECT_FALSE(c.setSampleRate(44099.0));
    EXPECT_FALSE(c.setBufferSize(4097));
    EXPECT_EQ(c.getCurrentSampleRate(), 192000.0);
    EXPECT_EQ(c.getCurrentBufferSize(), 4096);
    EXPECT_EQ(callback.aboutToStart.load(), startsBefore) << "a refusal reopened the device";
    EXPECT_TRUE(audioFlows(callback));
    c.shutdown();
}

// The default controller offers JUCE's Linux types and the virtual one, and
// opens one of them on any machine.
TEST(DeviceController, PlatformTypesOnThisMachine)
{
    DeviceController controller;
    controller.rebuildDriversJson();
    EXPECT_EQ(controller.getDriversJson(), "{\"drivers\":[\"ALSA\",\"JACK\",\"Virtual\",\"Host\"]}");
    controller.rebuildDevicesJson();
    EXPECT_NE(controller.getDevicesJson().find(
                  "{\"deviceName\":\"Virtual Output\",\"driverType\":\"Virtual\",\"isDefault\":false}"),
              std::string::npos);

    RecordingCallback callback;
    ASSERT_TRUE(controller.start(&callback));
    // The result depends on the machine, so the test accepts any of three drivers and asks only
    // that the device has a name. "Host" is listed above but is not an acceptable result of the
    // fallback.
    const std::string driver = controller.getCurrentDriverType();
    EXPECT_TRUE(driver == "JACK" || driver == "ALSA" || driver == "Virtual") << driver;
    EXPECT_NE(controller.getCurrentOutputDeviceName(), "");
    EXPECT_TRUE(audioFlows(callback));
    controller.shutdown();
}

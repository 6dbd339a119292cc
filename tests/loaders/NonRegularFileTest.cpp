// Paths that name no regular file (a FIFO with or without a writer, a
// socket, a device, a folder) are refused at once by every reader, with the
// reader's usual message and the kind of file as the load detail. A FIFO
// without a writer used to hold open() for ever, so every read here would
// hang the test until its time limit if the refusal regressed.

#include "LoaderFixtures.h"

#include "loaders/FileBytes.h"
#include "loaders/InstrumentLoader.h"
#include "loaders/LoadDetail.h"
#include "loaders/WavReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace fixtures;

namespace
{
// A FIFO at path; fed, it has a writer holding 64 KiB of a valid WAV file.
class Fifo
{
public:
    // The path is kept for both kinds, but an unfed FIFO returns early with writer still -1, so
    // nothing holds its other end.
    Fifo(const std::string& fifoPath, bool fed) : path(fifoPath)
    {
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        if (!fed)
            return;
        // O_RDWR opens a FIFO at once on Linux and keeps a writer there.
        writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(writer, 0);
        // The 44 header bytes and 65492 data bytes make 65536, the usual capacity of a Linux pipe,
        // so the whole file fits without a reader.
        const Bytes wav = wavFile(1, 1, 44100, 16, Bytes(65536 - 44, 0));
        // The descriptor is non-blocking, so a pipe with too little room shows up here as a short
        // or failed write instead of hanging the test.
        EXPECT_EQ(::write(writer, wav.data(), wav.size()), static_cast<ssize_t>(wav.size()));
    }
    ~Fifo()
    {
        // -1 marks an unfed FIFO, which has no descriptor to close.
        if (writer >= 0)
            ::close(writer);
    }
    // A copy would close the same descriptor a second time.
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::string path;

private:
    int writer = -1;
};

// A listening Unix socket at path.
class Socket
{
public:
    explicit Socket(const std::string& socketPath)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroing the address also supplies the terminator after the copied path, since strncpy is
        // given one byte less than the field holds.
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // A socket path must fit in the small fixed field sun_path, so the temporary folder cannot
        // lie too deep.
        EXPECT_LT(socketPath.size(), sizeof(address.sun_path));
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        // bind is what creates the socket's entry in the folder, which the test then tries to open
        // as a WAV file.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

private:
    int fd = -1;
};
} // namespace

TEST(NonRegularFiles, EveryReaderRefusesThemAtOnceWithTheKindAsDetail)
{
    // Declared first, the folder is destroyed last, after the FIFOs and the socket have closed
    // their descriptors.
    TempDir dir;
    const Fifo unfed(dir.file("unfed.wav"), false);
    const Fifo fed(dir.file("fed.wav"), true);
    const Fifo unfedSfz(dir.file("unfed.sfz"), false);
    const Fifo unfedSf2(dir.file("unfed.sf2"), false);
    const Fifo fedPat(dir.file("fed.pat"), true);
    const Socket socket(dir.file("socket.wav"));
    ASSERT_EQ(mkdir(dir.file("folder.sfz").c_str(), 0700), 0);
    // The link has an ordinary WAV name but leads to an endless device. The kind reported is the
    // target's, the path reported is the link's.
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.wav").c_str()), 0);

    const std::string fifo = ": is a FIFO, not a regular file";
    // The message follows the file's extension, not its content: fed.pat holds WAV bytes and still
    // gets the instrument message. The socket is the one case with the system's own error text,
    // because Linux fails open() on a socket before its kind can be looked at.
    const struct
    {
        std::string path;
        const char* message;
        std::string detail;
    } cases[] = {
        {unfed.path, "WAV file could not be opened.", unfed.path + fifo},
        {fed.path, "WAV file could not be opened.", fed.path + fifo},
        {unfedSfz.path, "SFZ file could not be opened.", unfedSfz.path + fifo},
        {unfedSf2.path, "Instrument file could not be opened.", unfedSf2.path + fifo},
        {fedPat.path, "Instrument file could not be opened.", fedPat.path + fifo},
        {dir.file("socket.wav"), "WAV file could not be opened.",
         dir.file("socket.wav") + ": No such device or address"},
        {dir.file("folder.sfz"), "SFZ file could not be opened.",
         dir.file("folder.sfz") + ": is a folder, not a regular file"},
        {dir.file("zero.wav"), "WAV file could not be opened.",
         dir.file("zero.wav") + ": is a device, not a regular file"},
    };
    for (const auto& c : cases)
    {
        // The detail outlives a load, so without this a case could pass on the text left by the
        // one before.
        clearLoadDetail();
        LoadedInstrument loaded;
        std::string error;
        EXPECT_FALSE(loadInstrumentFile(c.path.c_str(), 60, loaded, error)) << c.path;
        EXPECT_EQ(error, c.message) << c.path;
        EXPECT_EQ(loadDetail(), c.detail) << c.path;
        EXPECT_EQ(loaded.sample, nullptr);
    }

    // The WAV reader that samples and clips use, and devices.
    for (const char* path : {unfed.path.c_str(), fed.path.c_str(), "/dev/zero", "/dev/null"})
    {
        clearLoadDetail();
        OrvanelSampleBuffer buffer;
        std::string error;
        EXPECT_FALSE(readWavFile(buffer, path, error)) << path;
        EXPECT_EQ(error, "WAV file could not be opened.") << path;
        // The kind differs between the FIFOs and the devices, so just the shared part of the
        // detail is compared.
        EXPECT_NE(loadDetail().find("not a regular file"), std::string::npos) << loadDetail();
    }
}

TEST(NonRegularFiles, AnSfzSampleThatIsAFifoOrMissingIsRefusedWithItsDetail)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("samples").c_str(), 0700), 0);
    const Fifo unfed(dir.file("samples/pipe.wav"), false);
    const Fifo fed(dir.file("samples/fed.wav"), true);
    const std::string pipeSfz =
        dir.write("pipe.sfz", Bytes{'s', 'a', 'm', 'p', 'l', 'e', '=', 's', 'a', 'm', 'p', 'l',
                                    'e', 's', '/', 'p', 'i', 'p', 'e', '.', 'w', 'a', 'v', '\n'});
    // default_path stands after the sample and has no closing slash, yet the sample must resolve
    // to samples/fed.wav.
    std::string text = "<region> sample=fed.wav default_path=samples\n";
    const std::string fedSfz = dir.write("fed.sfz", Bytes(text.begin(), text.end()));
    // The escaped pair is one backslash in the file, and the expected detail shows it turned into
    // a forward slash.
    text = "default_path=samples\\ <region> sample=A0.wav\n";
    const std::string missingSfz = dir.write("piano.sfz", Bytes(text.begin(), text.end()));

    // A sample that exists but is refused is named by its own path. One that is not found is
    // reported under the path of the SFZ file, with the folder searched.
    const struct
    {
        std::string sfz;
        std::string detail;
    } cases[] = {
        {pipeSfz, unfed.path + ": is a FIFO, not a regular file"},
        {fedSfz, fed.path + ": is a FIFO, not a regular file"},
        {missingSfz, missingSfz + ": sample 'A0.wav' not found in " + dir.file("samples/")},
    };
    for (const auto& c : cases)
    {
        clearLoadDetail();
        LoadedInstrument loaded;
        std::string error;
        EXPECT_FALSE(loadInstrumentFile(c.sfz.c_str(), 60, loaded, error)) << c.sfz;
        // The SFZ file itself opens, so the message is the one for the WAV file it refers to.
        EXPECT_EQ(error, "WAV file could not be opened.") << c.sfz;
        EXPECT_EQ(loadDetail(), c.detail) << c.sfz;
    }
}

TEST(NonRegularFiles, UnreadableAndMissingFilesNameTheSystemsReason)
{
    TempDir dir;
    // The content is a valid WAV file of two samples, which leaves the permissions as the one
    // reason to fail.
    const std::string locked = dir.write("locked.wav", wavFile(1, 1, 44100, 16, samples16({1, 2})));
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    const bool root = geteuid() == 0; // root reads every file
    const std::string missing = dir.file("missing.wav");
    clearLoadDetail();
    OrvanelSampleBuffer buffer;
    std::string error;
    EXPECT_FALSE(readWavFile(buffer, missing.c_str(), error));
    EXPECT_EQ(error, "WAV file could not be opened.");
    EXPECT_EQ(loadDetail(), missing + ": No such file or directory");
    // Permission bits do not stop root from reading, so the locked file can be tested just for
    // other users.
    if (!root)
    {
        clearLoadDetail();
        EXPECT_FALSE(readWavFile(buffer, locked.c_str(), error));
        EXPECT_EQ(error, "WAV file could not be opened.");
        EXPECT_EQ(loadDetail(), locked + ": Permission denied");
    }
}

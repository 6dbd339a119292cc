#include "plugins/scan/BundleWalk.h"

#include "plugins/scan/Vst3Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <unordered_set>
#include <utility>

namespace fs = std::filesystem;

namespace
{
// Descriptors the walk keeps open at most; deeper folders have theirs
// closed and opened again when the walk comes back to them.
constexpr size_t openDescriptorBudget = 48;

struct FolderId
{
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId& other) const noexcept
    {
        return device == other.device && inode == other.inode;
    }
};

struct FolderIdHash
{
    size_t operator()(const FolderId& id) const noexcept
    {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(id.inode) * 1000003u ^
                                               static_cast<unsigned long long>(id.device));
    }
};

FolderId idOf(const struct stat& st) noexcept
{
    return {st.st_dev, st.st_ino};
}

// The kernel's views of processes, devices and itself: nothing in them is a
// plug-in, and walking them can take without end or block.
bool isPseudoFileSystem(int fd) noexcept
{
    struct statfs info;
    if (fstatfs(fd, &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type))
    {
    case 0x9fa0UL:     // proc
    case 0x62656572UL: // sysfs
    case 0x1cd1UL:     // devpts
    case 0x64626720UL: // debugfs
    case 0x74726163UL: // tracefs
    case 0x73636673UL: // securityfs
    case 0x27e0ebUL:   // cgroup
    case 0x63677270UL: // cgroup2
    case 0xcafe4a11UL: // bpf
    case 0x62656570UL: // configfs
    case 0x65735543UL: // fusectl
    case 0x6165676cUL: // pstore
    case 0x42494e4dUL: // binfmt_misc
        return true;
    default:
        return false;
    }
}

class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int value) noexcept : fd(value) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    int get() const noexcept { return fd; }
    bool isOpen() const noexcept { return fd >= 0; }
    void reset() noexcept
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

int openFolderAt(int parent, const char* name) noexcept
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

struct Frame
{
    Descriptor fd;                    // closed while the walk is deeper than the budget
    std::string name;                 // the entry's name in its parent; empty for the top
    FolderId id;                      // to check a folder opened again is the same one
    std::vector<std::string> pending; // subfolders still to enter; the last one next
};

class Walk
{
public:
    Walk(std::string topPath, std::string bundleExtension)
        : top(std::move(topPath)), extension(std::move(bundleExtension))
    {
        for (const char* skipped : {"/proc", "/sys", "/dev"})
        {
            struct stat st;
            if (::stat(skipped, &st) == 0)
                skippedFolders.insert(idOf(st));
        }
    }

    void run(BundleWalkResult& result)
    {
        Descriptor fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.isOpen())
            noteUnread(std::string(), errno, result);
        if (!fd.isOpen() || !enter(std::move(fd), std::string(), result))
            return;
        while (!frames.empty())
        {
            Frame& current = frames.back();
            if (current.pending.empty())
            {
                leave();
                continue;
            }
            const std::string name = std::move(current.pending.back());
            current.pending.pop_back();
            if (!reopen(frames.size() - 1))
            {
                current.pending.clear();
                continue;
            }
            Descriptor child(openFolderAt(current.fd.get(), name.c_str()));
            if (child.isOpen())
                enter(std::move(child), name, result);
            else
                noteUnread(name, errno, result);
        }
    }

private:
    // Takes an open folder as the deepest frame and lists it; false when it
    // was entered before or is not to be entered.
    bool enter(Descriptor fd, std::string name, BundleWalkResult& result)
    {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        const FolderId id = idOf(st);
        if (skippedFolders.count(id) != 0 || isPseudoFileSystem(fd.get()) || !entered.insert(id).second)
            return false;

        frames.push_back(Frame{std::move(fd), std::move(name), id, {}});
        keepWithinBudget();
        list(frames.back(), result);
        return true;
    }

    void list(Frame& frame, BundleWalkResult& result)
    {
        const int listed = ::dup(frame.fd.get());
        if (listed < 0)
        {
            noteUnread(std::string(), errno, result);
            return;
        }
        DIR* dir = ::fdopendir(listed);
        if (dir == nullptr)
        {
            noteUnread(std::string(), errno, result);
            ::close(listed);
            return;
        }
        while (const dirent* entry = ::readdir(dir))
        {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            const std::string entryName = name;
            if (hasBundleExtension(entryName, extension))
            {
                found(entryName, frame, entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN, result);
                continue;
            }
            bool folder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN)
            {
                struct stat st;
                folder = ::fstatat(frame.fd.get(), name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            if (folder)
                frame.pending.push_back(entryName);
        }
        ::closedir(dir);
    }

    // notALink: the entry itself is known not to be a link, so its
    // normalised form is its folder's (which the kernel tells from the
    // folder's descriptor, at a cost that does not grow with the depth)
    // and its name.
    void found(const std::string& name, const Frame& frame, bool notALink, BundleWalkResult& result)
    {
        std::string path = top;
        for (size_t i = 1; i < frames.size(); ++i)
        {
            if (path.empty() || path.back() != '/')
                path += '/';
            path += frames[i].name;
        }
        if (path.empty() || path.back() != '/')
            path += '/';
        path += name;
        if (path.size() >= PATH_MAX)
        {
            result.unreachable.push_back(std::move(path));
            return;
        }
        fs::path normalised;
        std::string folder;
        if (notALink && folderOf(frame, folder))
            normalised = fs::path(folder == "/" ? "/" + name : folder + "/" + name);
        else
            normalised = normalisePath(fs::path(path));
        std::string key = pathToUtf8(normalised);
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (seen.insert(std::move(key)).second)
            result.bundles.push_back(std::move(normalised));
    }

    // The path of the deepest frame's folder as walked, and entry (when not
    // empty) in it.
    std::string walkedPath(const std::string& entry) const
    {
        std::string path = top;
        for (size_t i = 1; i < frames.size(); ++i)
            path += (path.empty() || path.back() != '/' ? "/" : "") + frames[i].name;
        if (!entry.empty())
            path += (path.empty() || path.back() != '/' ? "/" : "") + entry;
        return path;
    }

    // A folder gone meanwhile is no failure to report.
    void noteUnread(const std::string& entry, int error, BundleWalkResult& result) const
    {
        if (result.unreadError != 0 || error == ENOENT || error == ENOTDIR || error == 0)
            return;
        result.unreadError = error;
        result.unreadFolder = walkedPath(entry);
    }

    // The resolved path of an open folder, from /proc; false without /proc or
    // for a folder removed meanwhile.
    static bool folderOf(const Frame& frame, std::string& folder)
    {
        if (!frame.fd.isOpen())
            return false;
        char link[PATH_MAX];
        const std::string proc = "/proc/self/fd/" + std::to_string(frame.fd.get());
        const ssize_t length = ::readlink(proc.c_str(), link, sizeof(link));
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof(link)) || link[0] != '/')
            return false;
        folder.assign(link, static_cast<size_t>(length));
        return folder.find(" (deleted)") == std::string::npos;
    }

    // Before the deepest frame goes: its parent, if closed and still to be
    // walked, is opened again through "..", which is the parent unless the
    // walk came down through a link.
    void leave()
    {
        Frame& leaving = frames.back();
        if (frames.size() >= 2)
        {
            Frame& parent = frames[frames.size() - 2];
            if (!parent.fd.isOpen() && !parent.pending.empty() && leaving.fd.isOpen())
            {
                Descriptor up(openFolderAt(leaving.fd.get(), ".."));
                struct stat st;
                if (up.isOpen() && ::fstat(up.get(), &st) == 0 && idOf(st) == parent.id)
                    parent.fd = std::move(up);
            }
        }
        frames.pop_back();
    }

    // Opens frame index again if it was closed: from the nearest open frame
    // above it (or the top path), one name at a time, and checks that the
    // folder reached is the one listed.
    bool reopen(size_t index)
    {
        if (frames[index].fd.isOpen())
            return true;
        size_t from = index;
        while (from > 0 && !frames[from].fd.isOpen())
            --from;
        Descriptor fd;
        if (frames[from].fd.isOpen())
            fd = Descriptor(::dup(frames[from].fd.get()));
        else
            fd = Descriptor(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (size_t i = from + 1; i <= index && fd.isOpen(); ++i)
            fd = Descriptor(openFolderAt(fd.get(), frames[i].name.c_str()));
        struct stat st;
        if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !(idOf(st) == frames[index].id))
            return false;
        frames[index].fd = std::move(fd);
        keepWithinBudget();
        return true;
    }

    // Closes the descriptors of the frames nearest the top until at most the
    // budget is open.
    void keepWithinBudget()
    {
        size_t open = 0;
        for (const Frame& frame : frames)
            open += frame.fd.isOpen() ? 1 : 0;
        for (size_t i = 0; open > openDescriptorBudget && i + 1 < frames.size(); ++i)
            if (frames[i].fd.isOpen())
            {
                frames[i].fd.reset();
                --open;
            }
    }

    const std::string top;
    const std::string extension;
    std::vector<Frame> frames;
    std::unordered_set<FolderId, FolderIdHash> entered;
    std::unordered_set<FolderId, FolderIdHash> skippedFolders;
    std::set<std::string> seen;
};
} // namespace

void walkBundleFolder(const std::string& top, const std::string& extension, BundleWalkResult& result)
{
    Walk(top, extension).run(result);
}

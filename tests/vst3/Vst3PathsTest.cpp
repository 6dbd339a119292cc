// Finding VST3 files and bundles: name test, normalised paths and the walk,
// on small trees built in a temporary folder.

#include "plugins/scan/Vst3Paths.h"
#include "plugins/scan/BundleWalk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace
{
// Gives each test an empty temporary folder of its own and removes it afterwards. The helpers
// return absolute paths below root, so a test can compare them directly with what the walk
// reports.
class Vst3PathTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string and holds
        // the real folder name after the call.
        std::string pattern = (fs::temp_directory_path() / "orvanel-vst3-paths-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // The tests expect link-free paths. If the temporary folder were itself reached through a
        // link, an uncanonical root would make the comparisons fail.
        root = fs::canonical(pattern);
    }
    void TearDown() override
    {
        // Most tests have no "locked" folder; the error code keeps that from throwing. Where it
        // exists, its permissions must come back before remove_all, which could not list it
        // otherwise.
        std::error_code ec;
        fs::permissions(root / "locked", fs::perms::owner_all, ec);
        fs::remove_all(root, ec);
    }

    fs::path folder(const std::string& relative)
    {
        fs::create_directories(root / relative);
        return root / relative;
    }
    fs::path file(const std::string& relative)
    {
        // Creates the parent folders first, because ofstream does not. The temporary stream is
        // closed at the end of its statement, so the file is complete on return.
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << "x";
        return root / relative;
    }
    std::vector<fs::path> collect(const fs::path& p) { return collectVst3Candidates(p.string().c_str()); }
    // For tests where listing order is not fixed. A set hides duplicates, so its users also check
    // the size of the list.
    static std::set<fs::path> asSet(const std::vector<fs::path>& list) { return {list.begin(), list.end()}; }

    fs::path root;
};
} // namespace

TEST(Vst3Paths, CandidateNamesByExtensionOfTheLastElement)
{
    // Only the last element counts: "/a/b.vst3/Synth.so" ends in .so and is refused despite its
    // parent. "/a/.vst3" is refused too, since a leading dot starts a file name and not an
    // extension.
    const struct
    {
        const char* path;
        bool candidate;
    } cases[] = {
        {"/a/Synth.vst3", true},
        {"/a/Synth.VST3", true},
        {"/a/Synth.Vst3", true},
        {"Synth.vst3", true},
        {"/a/b.vst3/Synth.so", false},
        {"/a/.vst3", false},
        {"/a/Synth.vst", false},
        {"/a/Synth.vst3x", false},
        {"/a/Synth.vst3.bak", false},
        {"/a/Synth", false},
        {"..", false},
        {".", false},
        {"/a/x.tar.vst3", true},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isVst3Candidate(c.path), c.candidate) << c.path;
}

TEST_F(Vst3PathTree, NormalisedFormResolvesLinksDotsAndMissingTails)
{
    folder("real/inner");
    fs::create_directory_symlink(root / "real", root / "link");
    EXPECT_EQ(normalisePath(root / "link" / "inner" / ".." / "inner"), root / "real" / "inner");
    // "missing" does not exist, yet the ".." after it still cancels it, while the existing "link"
    // part is resolved to "real".
    EXPECT_EQ(normalisePath(root / "link" / "missing" / ".." / "gone.vst3"), root / "real" / "gone.vst3");

    // The working directory belongs to the whole process, so it is put back for later tests.
    // EXPECT rather than ASSERT lets a failed comparison still reach that line.
    const fs::path cwd = fs::current_path();
    fs::current_path(root);
    EXPECT_EQ(normalisePath("real/./inner"), root / "real" / "inner");
    fs::current_path(cwd);
}

TEST_F(Vst3PathTree, ABundleNamedAtTheTopIsTheOnlyCandidate)
{
    const fs::path bundle = folder("Outer.vst3");
    folder("Outer.vst3/Contents/Nested.vst3");
    EXPECT_EQ(collect(bundle), std::vector<fs::path>{bundle});
    // Also with a trailing separator and a relative spelling.
    EXPECT_EQ(collectVst3Candidates((bundle.string() + "/").c_str()), std::vector<fs::path>{bundle});
}

TEST_F(Vst3PathTree, AFolderTreeYieldsEveryCandidateWithoutLookingInsideBundles)
{
    const fs::path a = folder("A.vst3");
    folder("A.vst3/Contents/Hidden.vst3");
    // B.vst3 is a plain file while A and C are folders: both kinds count as candidates.
    const fs::path b = file("sub/B.vst3");
    const fs::path c = folder("sub/deeper/deepest/C.VST3");
    file("sub/readme.txt");
    file("sub/deeper/plugin.so");
    const auto list = collect(root);
    EXPECT_EQ(asSet(list), (std::set<fs::path>{a, b, c}));
    EXPECT_EQ(list.size(), 3u);
}

// With a single bundle and a single subfolder per level, the expected order does not depend on how
// the system lists a folder, so the vectors can be compared exactly.
TEST_F(Vst3PathTree, TheWalkEntersTheFolderFoundLastFirst)
{
    // Each folder holds one bundle and one subfolder; the subfolder is
    // pushed and walked after the rest of its parent's listing, so every
    // bundle comes before the bundles of the folders below it.
    const fs::path top = folder("one/Top.vst3");
    const fs::path middle = folder("one/two/Middle.vst3");
    const fs::path bottom = folder("one/two/three/Bottom.vst3");
    EXPECT_EQ(collect(root / "one"), (std::vector<fs::path>{top, middle, bottom}));
}

TEST_F(Vst3PathTree, ALinkNextToItsTargetGivesOneCandidate)
{
    const fs::path target = folder("Real.vst3");
    fs::create_directory_symlink(target, root / "Alias.vst3");
    EXPECT_EQ(collect(root), std::vector<fs::path>{target});
    // The link named on its own is normalised to the target.
    EXPECT_EQ(collect(root / "Alias.vst3"), std::vector<fs::path>{target});
}

// The bundle is expected under its real location in "elsewhere", not under scan/to-elsewhere. The
// "loop" link leads back to the folder being walked, so the test finishes only if a folder already
// visited is not entered again.
TEST_F(Vst3PathTree, LinkedFoldersAreFollowedAndCyclesEnd)
{
    const fs::path inside = folder("elsewhere/Inside.vst3");
    folder("scan");
    fs::create_directory_symlink(root / "elsewhere", root / "scan" / "to-elsewhere");
    fs::create_directory_symlink(root / "scan", root / "scan" / "loop");
    EXPECT_EQ(collect(root / "scan"), std::vector<fs::path>{inside});
}

TEST_F(Vst3PathTree, NothingFoundGivesAnEmptyList)
{
    file("notes.txt");
    folder("empty/sub");
    EXPECT_TRUE(collect(root / "notes.txt").empty());
    EXPECT_TRUE(collect(root / "empty").empty());
    EXPECT_TRUE(collect(root / "missing.vst3").empty());
    // Null and the empty string go straight to the function, because collect would first have to
    // build a path from them.
    EXPECT_TRUE(collectVst3Candidates(nullptr).empty());
    EXPECT_TRUE(collectVst3Candidates("").empty());
    // The link's name has the right extension but its target was never created, so the name alone
    // is not enough to be reported.
    fs::create_directory_symlink(root / "nowhere", root / "Dangling.vst3");
    EXPECT_TRUE(collect(root / "Dangling.vst3").empty());
}

TEST_F(Vst3PathTree, AFolderThatCannotBeListedIsSkipped)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root from listing a folder";
    const fs::path visible = folder("Visible.vst3");
    folder("locked/Behind.vst3");
    fs::permissions(root / "locked", fs::perms::none);
    EXPECT_EQ(collect(root), std::vector<fs::path>{visible});
}

TEST_F(Vst3PathTree, UnicodeAndQuotedNamesStayUtf8)
{
    const fs::path bundle = folder("Ünï \"quoted\" \\ dir/Sÿnth.vst3");
    const auto list = collect(root);
    ASSERT_EQ(list.size(), 1u);
    // Compares the raw bytes. Writing a path to a stream would add quotes and escape the inner
    // quotes and the backslash, which would show up here as a difference.
    EXPECT_EQ(pathToUtf8(list[0]), bundle.string());
}

TEST_F(Vst3PathTree, SpellingsThatDifferOnlyInCaseCountOnce)
{
    const fs::path lower = folder("x/synth.vst3");
    const fs::path upper = folder("x/SYNTH.vst3");
    const auto list = collect(root / "x");
    ASSERT_EQ(list.size(), 1u);
    // Which spelling is kept may depend on listing order, so either one is accepted.
    EXPECT_TRUE(list[0] == lower || list[0] == upper);
}

namespace
{
// Makes `depth` nested folders named "d" under base without ever naming the
// whole path (it may be longer than the path limit); returns a descriptor of
// the deepest folder.
int makeNestedFolders(const fs::path& base, int depth)
{
    // Holds one level at a time, closing the parent once the child is open. A failed mkdirat or
    // openat surfaces as a negative descriptor, which ends the loop and is returned; otherwise the
    // caller must close the result.
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth && fd >= 0; ++i)
    {
        mkdirat(fd, "d", 0755);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    return fd;
}

void removeNestedFolders(const fs::path& base, int depth)
{
    // Deepest first, each through its parent's descriptor.
    std::vector<int> fds{open(base.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < depth && fds.back() >= 0; ++i)
        fds.push_back(openat(fds.back(), "d", O_RDONLY | O_DIRECTORY));
    // The test runs before the decrement, so i goes from the last index down to 1: with three
    // descriptors the body sees 2, then 1. fds[0] is the base and is closed after the loop.
    for (size_t i = fds.size(); i-- > 1;)
    {
        if (fds[i] >= 0)
        {
            // Only the deepest folder holds Deep.vst3; at the other levels this call fails without
            // effect. It has to go first, as a folder must be empty before its parent can unlink
            // it.
            unlinkat(fds[i], "Deep.vst3", AT_REMOVEDIR);
            close(fds[i]);
        }
        if (fds[i - 1] >= 0)
            unlinkat(fds[i - 1], "d", AT_REMOVEDIR);
    }
    if (fds[0] >= 0)
        close(fds[0]);
}
} // namespace

TEST_F(Vst3PathTree, DeepFoldersAreWalkedAndABundleBeyondThePathLimitIsReported)
{
    // 1500 levels of "d/" stay within the path limit; 2500 do not.
    for (const int depth : {1500, 2500})
    {
        SCOPED_TRACE(depth);
        const fs::path base = folder("deep" + std::to_string(depth));
        const int bottom = makeNestedFolders(base, depth);
        ASSERT_GE(bottom, 0);
        ASSERT_EQ(mkdirat(bottom, "Deep.vst3", 0755), 0);
        close(bottom);

        // Called directly because collect returns only the paths found and would lose the
        // unreachable list.
        const BundleWalkResult result = walkForBundles(base.c_str(), ".vst3");
        // Each level adds the two characters "/d". At depth 2500 that is 5000 plus 10 for
        // "/Deep.vst3", beyond a PATH_MAX of 4096; depth 1500 gives 3010 plus the base. The
        // comparison below is strict because PATH_MAX includes the terminating null.
        const size_t length = base.string().size() + 2 * depth + std::string("/Deep.vst3").size();
        if (length < PATH_MAX)
        {
            ASSERT_EQ(result.bundles.size(), 1u);
            EXPECT_EQ(result.bundles[0].string().size(), length);
            EXPECT_TRUE(result.unreachable.empty());
        }
        else
        {
            EXPECT_TRUE(result.bundles.empty());
            ASSERT_EQ(result.unreachable.size(), 1u);
            EXPECT_EQ(result.unreachable[0].size(), length);
            EXPECT_EQ(result.unreachable[0].substr(result.unreachable[0].size() - 10), "/Deep.vst3");
        }
        removeNestedFolders(base, depth);
    }
}

TEST_F(Vst3PathTree, ManyBranchesBelowTheDescriptorBudgetAreAllFound)
{
    // A comb: every level has a bundle folder and the next level, so the
    // walk comes back to folders whose descriptors it closed on the way down.
    std::set<fs::path> expected;
    fs::path level = root / "comb";
    // Each level adds two bundles, B in the level itself and S under "side", so 120 levels give
    // 240 expected paths.
    for (int i = 0; i < 120; ++i)
    {
        fs::create_directories(level / ("B" + std::to_string(i) + ".vst3"));
        expected.insert(level / ("B" + std::to_string(i) + ".vst3"));
        fs::create_directories(level / "side" / ("S" + std::to_string(i) + ".vst3"));
        expected.insert(level / "side" / ("S" + std::to_string(i) + ".vst3"));
        level /= "next";
    }
    const auto list = collect(root / "comb");
    EXPECT_EQ(asSet(list), expected);
    // A folder walked twice on the way back up would still give an equal set; the size check
    // exposes the repeats.
    EXPECT_EQ(list.size(), expected.size());
}

TEST(Vst3Paths, KernelFoldersAreNotWalked)
{
    for (const char* path : {"/proc", "/sys", "/dev"})
        EXPECT_TRUE(walkForBundles(path, ".vst3").bundles.empty()) << path;
}

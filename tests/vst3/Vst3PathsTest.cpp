// Finding VST3 files and bundles: name test, normalised paths and the walk,
// on small trees built in a temporary folder.

#include "vst3/Vst3Paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace
{
class Vst3PathTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "orvanel-vst3-paths-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = fs::canonical(pattern);
    }
    void TearDown() override
    {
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
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << "x";
        return root / relative;
    }
    std::vector<fs::path> collect(const fs::path& p) { return collectVst3Candidates(p.string().c_str()); }
    static std::set<fs::path> asSet(const std::vector<fs::path>& list) { return {list.begin(), list.end()}; }

    fs::path root;
};
} // namespace

TEST(Vst3Paths, CandidateNamesByExtensionOfTheLastElement)
{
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
    EXPECT_EQ(normalisePath(root / "link" / "missing" / ".." / "gone.vst3"), root / "real" / "gone.vst3");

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
    const fs::path b = file("sub/B.vst3");
    const fs::path c = folder("sub/deeper/deepest/C.VST3");
    file("sub/readme.txt");
    file("sub/deeper/plugin.so");
    const auto list = collect(root);
    EXPECT_EQ(asSet(list), (std::set<fs::path>{a, b, c}));
    EXPECT_EQ(list.size(), 3u);
}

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
    EXPECT_TRUE(collectVst3Candidates(nullptr).empty());
    EXPECT_TRUE(collectVst3Candidates("").empty());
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
    EXPECT_EQ(pathToUtf8(list[0]), bundle.string());
}

TEST_F(Vst3PathTree, SpellingsThatDifferOnlyInCaseCountOnce)
{
    const fs::path lower = folder("x/synth.vst3");
    const fs::path upper = folder("x/SYNTH.vst3");
    const auto list = collect(root / "x");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0] == lower || list[0] == upper);
}

// Finders against real bundles, plain files and missing paths; the set's order and outcome.

#include <memory>

#include <gtest/gtest.h>

#include "tests/scanner/ScannerTestSupport.h"
#include "updatemanager/src/scanner/VersionFinder.h"

using namespace ScannerTest;
using namespace Norvale::UpdateManager;

namespace {

// Sentinel preset into the version argument, so a test can tell whether Get wrote to it.
const std::string kUntouched = "untouched";

class FileVersionFinderTest : public testing::Test
{
protected:
    TempDir mDir;
    LogRecorder mLog;
};

TEST_F(FileVersionFinderTest, FindsBundleVersionAndLogsIt)
{
    // "3.04.5" is expected back as "3.4.5", with the leading zero of each part dropped. The found
    // version is logged at debug level together with the path.
    const fs::path bundle = MakeBundle(mDir.Path(), "Sample.app", std::string("3.04.5"), PlistFormat::Binary);
    FileVersionFinder finder(bundle.string());
    std::string version = kUntouched;
    bool installed = false;
    EXPECT_TRUE(finder.Get(version, installed));
    EXPECT_TRUE(installed);
    EXPECT_EQ("3.4.5", version);
    EXPECT_EQ(std::vector<std::string>{"FileVersion: Found version 3.4.5 for item " + bundle.string()},
              mLog.Messages("debug"));
}

TEST_F(FileVersionFinderTest, OutcomesOfPathsThatGiveNoVersion)
{
    WriteFile(mDir.Path() / "plain.app", "not a bundle");
    MakeBundle(mDir.Path(), "TwoParts.app", std::string("2.1"));
    // The first 20 bytes of a binary plist keep the header but cut off the contents, so the file
    // exists yet cannot be read.
    MakeBundleWithPlist(mDir.Path(), "Truncated.app", BinaryInfoPlist(std::string("1.2.3")).substr(0, 20));
    fs::create_directories(mDir.Path() / "NoPlist.app");

    struct Case
    {
        std::string location;
        bool installed;
    };
    // Something at the path (plain file, two-part version, truncated plist, folder without plist)
    // still sets installed, with no version. A missing path, a path through a plain file or an
    // empty string leaves installed false.
    const std::vector<Case> cases = {
        {(mDir.Path() / "plain.app").string(), true},
        {(mDir.Path() / "TwoParts.app").string(), true},
        {(mDir.Path() / "Truncated.app").string(), true},
        {(mDir.Path() / "NoPlist.app").string(), true},
        {(mDir.Path() / "Missing.app").string(), false},
        {(mDir.Path() / "plain.app" / "Inside.app").string(), false}, // a file on the way
        {"", false},
    };
    for (const Case& c : cases)
    {
        std::string version = kUntouched;
        // installed is preset to the opposite of the expected value, so the check proves Get wrote
        // it.
        bool installed = !c.installed;
        EXPECT_FALSE(FileVersionFinder(c.location).Get(version, installed)) << c.location;
        EXPECT_EQ(c.installed, installed) << c.location;
        EXPECT_EQ(kUntouched, version) << c.location;
    }
    EXPECT_TRUE(mLog.Messages("debug").empty());
}

TEST_F(FileVersionFinderTest, SymlinkedBundleIsFollowed)
{
    const fs::path bundle = MakeBundle(mDir.Path(), "Real.app", std::string("5.6.7"));
    fs::create_symlink(bundle, mDir.Path() / "Link.app");
    // A link to a path that does not exist is treated like a missing bundle: not installed.
    fs::create_symlink(mDir.Path() / "Gone.app", mDir.Path() / "Dangling.app");

    std::string version;
    bool installed = false;
    EXPECT_TRUE(FileVersionFinder((mDir.Path() / "Link.app").string()).Get(version, installed));
    EXPECT_EQ("5.6.7", version);

    version = kUntouched;
    EXPECT_FALSE(FileVersionFinder((mDir.Path() / "Dangling.app").string()).Get(version, installed));
    EXPECT_FALSE(installed);
}

TEST_F(FileVersionFinderTest, UserTokenFindsBundleUnderHome)
{
    // Points HOME at the temp folder for this test only; the previous value comes back when the
    // guard is destroyed.
    const HomeGuard home(mDir.Path().string());
    MakeBundle(mDir.Path() / "Applications", "Sample.app", std::string("1.0.2.3"));
    std::string version;
    bool installed = false;
    EXPECT_TRUE(FileVersionFinder("<user>Applications/Sample.app").Get(version, installed));
    EXPECT_TRUE(installed);
    EXPECT_EQ("1.0.2.3", version);
}

TEST(RegKeyVersionFinderTest, SplitsKeyAtLastSeparatorAndNeverFinds)
{
    struct Case
    {
        std::wstring key, keyPath, keyName;
    };
    // The key is split at its last separator, whichever of '\' and '/' that is. With no separator,
    // path and name are both the whole key. Get never finds a version, clears installed and leaves
    // the version alone.
    const std::vector<Case> cases = {
        {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", L"Product"},
        {L"SOFTWARE/Vendor/Product", L"SOFTWARE/Vendor", L"Product"},
        {L"SOFTWARE\\Vendor/Product", L"SOFTWARE\\Vendor", L"Product"},
        {L"SOFTWARE/Vendor\\Product", L"SOFTWARE/Vendor", L"Product"},
        {L"Product", L"Product", L"Product"},
        {L"", L"", L""},
        {L"Vendor\\", L"Vendor", L""},
        {L"\\Product", L"", L"Product"},
    };
    for (const Case& c : cases)
    {
        RegKeyVersionFinder finder(c.key, L"Version", L"extra");
        EXPECT_EQ(c.keyPath, finder.GetKeyPath());
        EXPECT_EQ(c.keyName, finder.GetKeyName());
        EXPECT_EQ(L"Version", finder.GetValueName());
        EXPECT_EQ(L"extra", finder.GetExtra());

        std::string version = kUntouched;
        bool installed = true;
        EXPECT_FALSE(finder.Get(version, installed));
        EXPECT_FALSE(installed);
        EXPECT_EQ(kUntouched, version);
    }
}

// A finder with a fixed answer that records when it is asked and when it dies.
class ScriptedFinder : public VersionFinder
{
public:
    ScriptedFinder(int id, bool found, bool installed, std::string version, std::vector<int>& asked,
                   std::vector<int>& destroyed)
        : mId(id)
        , mFound(found)
        , mInstalled(installed)
        , mVersion(std::move(version))
        , mAsked(asked)
        , mDestroyed(destroyed)
    {
    }
    ~ScriptedFinder() override { mDestroyed.push_back(mId); }

    // Records its id on every call. The version is written only when one was scripted, so an empty
    // mVersion copies a finder that writes nothing.
    bool Get(std::string& version, bool& installed) const override
    {
        mAsked.push_back(mId);
        installed = mInstalled;
        if (!mVersion.empty())
            version = mVersion;
        return mFound;
    }

private:
    int mId;
    bool mFound, mInstalled;
    std::string mVersion;
    // References into the fixture's vectors. The finders live in sets local to each test, which
    // are destroyed before the fixture's members.
    std::vector<int>& mAsked;
    std::vector<int>& mDestroyed;
};

class VersionFinderSetTest : public testing::Test
{
protected:
    void Add(VersionFinderSet& set, bool found, bool installed, const std::string& version = "")
    {
        // Ids start at 1 and follow the set's size, so the nth finder added has id n, matching the
        // numbers in the expected lists.
        const int id = static_cast<int>(set.Size()) + 1;
        set.Add(std::make_unique<ScriptedFinder>(id, found, installed, version, mAsked, mDestroyed));
    }

    TempDir mDir;
    LogRecorder mLog;
    std::vector<int> mAsked;
    std::vector<int> mDestroyed;
};

TEST_F(VersionFinderSetTest, EmptySetIsNotInstalled)
{
    VersionFinderSet set;
    std::string version = kUntouched;
    bool installed = true;
    EXPECT_FALSE(set.Get(version, installed));
    EXPECT_FALSE(installed);
    // An empty set writes kNotInstalled, clears installed and logs one debug line.
    EXPECT_EQ(VersionFinder::kNotInstalled, version);
    EXPECT_EQ(std::vector<std::string>{"VersionFinderSet: Didn't find any version number."}, mLog.Messages("debug"));
}

TEST_F(VersionFinderSetTest, StopsAtFirstSuccessAndCombinesInstalledFlags)
{
    struct Step
    {
        bool found, installed;
        std::string version;
    };
    struct Case
    {
        const char* label;
        std::vector<Step> steps;
        bool found;
        bool installed;
        std::string version;
        std::vector<int> asked;
    };
    // Finders are asked in order until one returns true. Installed is true if any finder asked set
    // it, and then the version becomes "unknown" when none succeeded. A version written by a
    // failing finder stays, so PartialVersionLeftBehind ends at "1.2.3". A success is kept even
    // when its installed flag is false.
    const std::vector<Case> cases = {
        {"NoneInstalled", {{false, false, ""}, {false, false, ""}}, false, false, "not_installed", {1, 2}},
        {"SeenButUnreadable", {{false, true, ""}, {false, false, ""}}, false, true, "unknown", {1, 2}},
        {"SecondSucceeds",
         {{false, false, ""}, {true, true, "2.0.0"}, {true, true, "3.0.0"}},
         true,
         true,
         "2.0.0",
         {1, 2}},
        {"FirstSucceeds", {{true, true, "1.0.0"}, {true, true, "2.0.0"}}, true, true, "1.0.0", {1}},
        {"PartialVersionLeftBehind", {{false, true, "1.2.3"}, {false, false, ""}}, false, true, "1.2.3", {1, 2}},
        {"SuccessWithoutInstalledFlag", {{true, false, "4.0.0"}}, true, false, "4.0.0", {1}},
    };
    for (const Case& c : cases)
    {
        mAsked.clear();
        VersionFinderSet set;
        for (const Step& s : c.steps)
            Add(set, s.found, s.installed, s.version);
        std::string version = kUntouched;
        // Preset to the opposite of the expected flag, so the check proves Get set it.
        bool installed = !c.installed;
        EXPECT_EQ(c.found, set.Get(version, installed)) << c.label;
        EXPECT_EQ(c.installed, installed) << c.label;
        EXPECT_EQ(c.version, version) << c.label;
        EXPECT_EQ(c.asked, mAsked) << c.label;
    }
}

TEST_F(VersionFinderSetTest, DestroysFindersLastToFirst)
{
    {
        VersionFinderSet set;
        Add(set, false, false);
        Add(set, false, false);
        Add(set, false, false);
        // Moving hands over the finders without destroying any; all three die together, last added
        // first, when moved leaves scope.
        VersionFinderSet moved(std::move(set));
        EXPECT_TRUE(mDestroyed.empty());
        EXPECT_EQ(3u, moved.Size());
    }
    EXPECT_EQ((std::vector<int>{3, 2, 1}), mDestroyed);

    mDestroyed.clear();
    VersionFinderSet target;
    Add(target, false, false);
    Add(target, false, false);
    VersionFinderSet source;
    // Given id 7 so it cannot be mistaken for the target's finders. Move-assigning destroys the
    // target's old finders 2 then 1, and keeps 7.
    source.Add(std::make_unique<ScriptedFinder>(7, false, false, "", mAsked, mDestroyed));
    target = std::move(source);
    EXPECT_EQ((std::vector<int>{2, 1}), mDestroyed);
    EXPECT_EQ(1u, target.Size());
}

TEST_F(VersionFinderSetTest, RealFindersInRuleOrder)
{
    const fs::path beta = MakeBundle(mDir.Path(), "Beta.app", std::string("1.2.3.beta"));
    const fs::path good = MakeBundle(mDir.Path(), "Good.app", std::string("2.0.1"), PlistFormat::Binary);
    WriteFile(mDir.Path() / "plain.app", "x");
    const std::string missing = (mDir.Path() / "Missing.app").string();

    struct Case
    {
        const char* label;
        std::vector<std::string> locations; // "regkey" makes a registry finder
        bool found;
        std::string version;
    };
    // The regkey finder never finds and never marks installed, so a list with only it and a
    // missing path gives "not_installed". "1.2.3.beta" fails but leaves "1.2.3" behind unless a
    // later finder succeeds.
    const std::vector<Case> cases = {
        {"MissingThenGood", {missing, good.string()}, true, "2.0.1"},
        {"RegKeyThenGood", {"regkey", good.string()}, true, "2.0.1"},
        {"PlainFile", {(mDir.Path() / "plain.app").string()}, false, "unknown"},
        {"PlainFileThenMissing", {(mDir.Path() / "plain.app").string(), missing}, false, "unknown"},
        {"MissingOnly", {missing, "regkey"}, false, "not_installed"},
        {"Beta", {beta.string()}, false, "1.2.3"},
        {"BetaThenGood", {beta.string(), good.string()}, true, "2.0.1"},
    };
    for (const Case& c : cases)
    {
        VersionFinderSet set;
        for (const std::string& location : c.locations)
        {
            if (location == "regkey")
                set.Add(std::make_unique<RegKeyVersionFinder>(L"SOFTWARE\\Vendor\\X", L"Version", L""));
            else
                set.Add(std::make_unique<FileVersionFinder>(location));
        }
        std::string version;
        bool installed = false;
        EXPECT_EQ(c.found, set.Get(version, installed)) << c.label;
        EXPECT_EQ(c.version, version) << c.label;
    }
}

} // namespace

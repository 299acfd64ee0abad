// Known location tokens at the start of a scanner "file" location.

#include <gtest/gtest.h>

#include "basictools/location.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "updatemanager/src/scanner/VersionFinder.h"

using namespace ScannerTest;
using Norvale::UpdateManager::FileVersionFinder;

namespace {

// One location string with its expected expansion when HOME is set and when it is unset.
struct LocationCase
{
    const char* label;
    std::string location;
    std::string withHome;    // expected with HOME=/home/tester
    std::string withoutHome; // expected with HOME unset
};

void PrintTo(const LocationCase& c, std::ostream* os)
{
    *os << c.label << " '" << c.location << "'";
}

// The table shows that a token counts only as an exact lowercase match at position zero, and that
// only the first one is replaced. The pf64 and pf86 tokens are removed, data becomes "/Library/"
// and user becomes HOME plus "/" (or "~/" without HOME); no slashes are collapsed, so
// "<data>/X.app" gives "/Library//X.app".
const std::vector<LocationCase> kLocationCases = {
    {"Pf64", "<pf64>/Applications/X.app", "/Applications/X.app", "/Applications/X.app"},
    {"Pf86", "<pf86>/Applications/X.app", "/Applications/X.app", "/Applications/X.app"},
    {"Pf64Alone", "<pf64>", "", ""},
    {"DataRelative", "<data>Application Support/X.app", "/Library/Application Support/X.app",
     "/Library/Application Support/X.app"},
    {"DataWithSlash", "<data>/X.app", "/Library//X.app", "/Library//X.app"},
    {"UserRelative", "<user>Applications/X.app", "/home/tester/Applications/X.app", "~/Applications/X.app"},
    {"UserWithSlash", "<user>/Applications/X.app", "/home/tester//Applications/X.app", "~//Applications/X.app"},
    {"UserAlone", "<user>", "/home/tester/", "~/"},
    {"TildeLaterNotExpanded", "<user>~/X.app", "/home/tester/~/X.app", "~/~/X.app"},
    {"OnlyFirstTokenExpanded", "<pf64><data>X.app", "<data>X.app", "<data>X.app"},
    {"NoToken", "/Applications/X.app", "/Applications/X.app", "/Applications/X.app"},
    {"BareTilde", "~/Applications/X.app", "~/Applications/X.app", "~/Applications/X.app"},
    {"Empty", "", "", ""},
    {"UnknownToken", "<pf32>/Applications/X.app", "<pf32>/Applications/X.app", "<pf32>/Applications/X.app"},
    {"CaseDiffers", "<PF64>/Applications/X.app", "<PF64>/Applications/X.app", "<PF64>/Applications/X.app"},
    {"UserCaseDiffers", "<User>X.app", "<User>X.app", "<User>X.app"},
    {"EmptyToken", "<>/X.app", "<>/X.app", "<>/X.app"},
    {"NoClosingBracket", "<pf64/Applications/X.app", "<pf64/Applications/X.app", "<pf64/Applications/X.app"},
    {"TokenNotAtStart", "/Applications/<pf64>X.app", "/Applications/<pf64>X.app", "/Applications/<pf64>X.app"},
    {"LeadingBlank", " <pf64>/X.app", " <pf64>/X.app", " <pf64>/X.app"},
    {"TokenWithBlank", "<pf64 >/X.app", "<pf64 >/X.app", "<pf64 >/X.app"},
};

class LocationTokens : public testing::TestWithParam<LocationCase>
{};

TEST_P(LocationTokens, ExpandWithHome)
{
    // Fixes HOME to /home/tester so the withHome column applies.
    const HomeGuard home(std::string("/home/tester"));
    const LocationCase& c = GetParam();
    // The three entry points, the shared library function, the finder's static helper and the path
    // a new finder stores, must all give the same result.
    EXPECT_EQ(c.withHome, Norvale::Location::ReplaceKnownLocation(c.location));
    EXPECT_EQ(c.withHome, FileVersionFinder::ReplaceKnownLocation(c.location));
    EXPECT_EQ(c.withHome, FileVersionFinder(c.location).GetPath().string());
}

TEST_P(LocationTokens, ExpandWithoutHome)
{
    // Removes HOME so the user token falls back to "~/".
    const HomeGuard home(std::nullopt);
    const LocationCase& c = GetParam();
    EXPECT_EQ(c.withoutHome, Norvale::Location::ReplaceKnownLocation(c.location));
    EXPECT_EQ(c.withoutHome, FileVersionFinder::ReplaceKnownLocation(c.location));
    EXPECT_EQ(c.withoutHome, FileVersionFinder(c.location).GetPath().string());
}

INSTANTIATE_TEST_SUITE_P(Table, LocationTokens, testing::ValuesIn(kLocationCases),
                         [](const testing::TestParamInfo<LocationCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(LocationTokenHome, EmptyHomeIsStillUsed)
{
    // An empty HOME is still used rather than treated as unset: "" + "/" + "X.app" gives "/X.app"
    // instead of "~/X.app".
    const HomeGuard home(std::string(""));
    EXPECT_EQ("/X.app", FileVersionFinder::ReplaceKnownLocation("<user>X.app"));
}

TEST(LocationTokenHome, HomeIsReadWhenTheLocationIsExpanded)
{
    // A finder keeps the path of the HOME in force when it was made.
    std::unique_ptr<FileVersionFinder> first;
    {
        const HomeGuard home(std::string("/home/one"));
        // Built while HOME is /home/one; this guard goes out of scope at the closing brace.
        first = std::make_unique<FileVersionFinder>("<user>X.app");
    }
    const HomeGuard home(std::string("/home/two"));
    // The finder still reports /home/one after HOME changed, so its path is expanded in the
    // constructor, not when GetPath is called.
    EXPECT_EQ("/home/one/X.app", first->GetPath().string());
    // A finder made now picks up the current HOME.
    EXPECT_EQ("/home/two/X.app", FileVersionFinder("<user>X.app").GetPath().string());
}

} // namespace

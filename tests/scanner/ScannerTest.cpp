// The scanner against real definition files and real bundles in temp folders.

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/scanner/ScannerTestSupport.h"
#include "updatemanager/src/scanner/Scanner.h"

using namespace ScannerTest;
using Norvale::UpdateManager::ProductKey;
using Norvale::UpdateManager::Scanner;

namespace {

// Fixed text the scanner logs before the file path when reading the definition JSON throws. The
// tests append the path, then ": ", then the parser's own message, so the leading space belongs to
// the expected text.
const std::string kParseError = " Caught exception while parsing json file ";
// Exact error logged when the file is valid JSON but has no top-level "scanner" member. The tail
// "No such node (scanner)" is the text the tree lookup reports.
const std::string kNoScannerNode = "'scanner' node not found in scanner definition file: No such node (scanner)";

// compare clamps the length to what text holds. For text "ab" and prefix "abc", "ab" is compared
// with "abc", the result is nonzero, and the function returns false without throwing.
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Every key these tests expect from the scanner pairs the SKU with "soft", so expected keys are
// all built here.
ProductKey Soft(const std::string& sku)
{
    return ProductKey(sku, "soft");
}

// JSON string literal for a path (definition files are written by hand, as a user would).
std::string Quoted(const std::string& text)
{
    // Escapes only quotes and backslashes; any other character is copied as is. For example, a\b"c
    // becomes "a\\b\"c" with the surrounding quotes.
    std::string out = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Gives {"file": "<location>"}, the rule these tests use to point a product at a bundle path or a
// location token.
std::string FileRule(const std::string& location)
{
    return "{\"file\": " + Quoted(location) + "}";
}

// Rules are pasted as raw JSON text, so a test can pass malformed or unknown rules. For example,
// Product("A", "A", {}) gives {"name": "A", "sku": "A", "rules": []}. The first rule gets no
// separator because i is 0.
std::string Product(const std::string& name, const std::string& sku, const std::vector<std::string>& rules)
{
    std::string json = "{\"name\": " + Quoted(name) + ", \"sku\": " + Quoted(sku) + ", \"rules\": [";
    for (std::size_t i = 0; i < rules.size(); ++i)
        json += (i ? ", " : "") + rules[i];
    return json + "]}";
}

// Wraps the product fragments in the top-level "scanner" array, one per line. Fragments are not
// checked, so non-object entries such as a bare string can be injected.
std::string Definitions(const std::vector<std::string>& products)
{
    std::string json = "{\n  \"scanner\": [\n";
    for (std::size_t i = 0; i < products.size(); ++i)
        json += (i ? ",\n    " : "    ") + products[i];
    return json + "\n  ]\n}\n";
}

class ScannerFixture : public testing::Test
{
protected:
    // mHome reads mDir's path, which only works because mDir is declared before mHome. With HOME
    // pointing at the temp folder, "<user>" locations resolve inside it, and the old value comes
    // back when the guard is destroyed.
    ScannerFixture() : mHome(mDir.Path().string()) {}

    // Writes into the test's temp folder and returns the full path, ready to hand to the Scanner
    // constructor.
    fs::path WriteDefinitions(const std::string& json, const std::string& name = "scanner.json")
    {
        fs::path file = mDir.Path() / name;
        WriteFile(file, json);
        return file;
    }

    // Nothing is known: every answer is "not_installed", the full scan is empty.
    static void ExpectNoDefinitions(Scanner& scanner)
    {
        EXPECT_TRUE(scanner.Scan().empty());
        EXPECT_FALSE(scanner.HasDefinition("SKU-1"));
        // Even for a SKU with no definition, Scan returns a key built from the queried SKU rather
        // than an empty key.
        const auto result = scanner.Scan("SKU-1");
        EXPECT_EQ(Soft("SKU-1"), result.first);
        EXPECT_EQ("not_installed", result.second);
    }

    TempDir mDir;
    HomeGuard mHome;
    LogRecorder mLog;
};

// ---------------------------------------------------------------------------------------------
// Definition files that cannot be used.

struct BadFile
{
    const char* label;
    // Builds the path inside the given temp folder, creating whatever file or folder the case
    // needs, and returns the path the Scanner is constructed with.
    std::function<fs::path(const fs::path& dir)> make;
    // Expected IsInitialized(). In the table it is true exactly for the cases whose bytes parse as
    // JSON, even when no usable "scanner" array follows.
    bool initialized;
    std::string warningPrefix; // empty: no warning expected
    std::string errorPrefix;   // empty: no error expected; "<parse>": the parser's message for the path
};

// Lets gtest print a case as its label instead of dumping the struct's bytes, which include a
// std::function.
void PrintTo(const BadFile& c, std::ostream* os)
{
    *os << c.label;
}

// Always writes the file named scanner.json in the given folder and returns that path.
fs::path Write(const fs::path& dir, const std::string& bytes)
{
    WriteFile(dir / "scanner.json", bytes);
    return dir / "scanner.json";
}

// Expected outcome for each unusable definition file. A missing path only warns. Unreadable bytes
// log the parser's error. Parsed JSON without a top-level "scanner" member logs kNoScannerNode. A
// "scanner" member that is text or an empty array logs nothing at all.
const std::vector<BadFile> kBadFiles = {
    {"EmptyPath", [](const fs::path&) { return fs::path(); }, false, "", "<parse>"},
    {"Missing", [](const fs::path& dir) { return dir / "missing.json"; }, false,
     "Could not find scanner definition file: ", ""},
    {"MissingFolder", [](const fs::path& dir) { return dir / "no" / "such" / "scanner.json"; }, false,
     "Could not find scanner definition file: ", ""},
    // The file system refuses the question itself: no message.
    {"NameTooLong", [](const fs::path& dir) { return dir / (std::string(300, 'n') + ".json"); }, false, "", ""},
    {"EmptyFile", [](const fs::path& dir) { return Write(dir, ""); }, false, "", "<parse>"},
    {"OnlyBlanks", [](const fs::path& dir) { return Write(dir, "  \n\t\n"); }, false, "", "<parse>"},
    {"NotJson", [](const fs::path& dir) { return Write(dir, "scanner = products\n"); }, false, "", "<parse>"},
    {"TruncatedJson",
     [](const fs::path& dir) { return Write(dir, "{\"scanner\": [{\"name\": \"A\", \"sku\": \"A\", \"rul"); }, false,
     "", "<parse>"},
    {"TrailingGarbage", [](const fs::path& dir) { return Write(dir, "{\"scanner\": []} }"); }, false, "", "<parse>"},
    // Deep enough to exhaust the stack of a recursive reader.
    {"DeeplyNested", [](const fs::path& dir) { return Write(dir, "{\"scanner\": " + std::string(200000, '[')); }, false,
     "", "<parse>"},
    {"BinaryBytes", [](const fs::path& dir) { return Write(dir, std::string("\x00\xff\x01{", 4)); }, false, "",
     "<parse>"},
    {"Folder",
     [](const fs::path& dir) {
         fs::create_directories(dir / "scanner.json");
         return dir / "scanner.json";
     },
     false, "", "<parse>"},
    {"NoScannerNode", [](const fs::path& dir) { return Write(dir, "{\"products\": []}"); }, true, "", kNoScannerNode},
    {"ScannerWrongCase", [](const fs::path& dir) { return Write(dir, "{\"Scanner\": []}"); }, true, "", kNoScannerNode},
    {"ScannerNested", [](const fs::path& dir) { return Write(dir, "{\"root\": {\"scanner\": []}}"); }, true, "",
     kNoScannerNode},
    {"TopLevelArray", [](const fs::path& dir) { return Write(dir, "[{\"scanner\": []}]"); }, true, "", kNoScannerNode},
    {"EmptyObject", [](const fs::path& dir) { return Write(dir, "{}"); }, true, "", kNoScannerNode},
    {"ScannerIsText", [](const fs::path& dir) { return Write(dir, "{\"scanner\": \"none\"}"); }, true, "", ""},
    {"ScannerEmpty", [](const fs::path& dir) { return Write(dir, "{\"scanner\": []}"); }, true, "", ""},
};

class BadDefinitionFiles : public ScannerFixture, public testing::WithParamInterface<BadFile>
{};

TEST_P(BadDefinitionFiles, AreLoggedAndAbsorbed)
{
    const BadFile& c = GetParam();
    const fs::path file = c.make(mDir.Path());

    std::unique_ptr<Scanner> scanner;
    // The scanner is built inside the assertion so that a thrown exception fails the test. It is
    // held by unique_ptr so it outlives the macro's statement.
    ASSERT_NO_THROW(scanner = std::make_unique<Scanner>(file));
    EXPECT_EQ(c.initialized, scanner->IsInitialized());

    const auto warnings = mLog.Messages("warning");
    if (c.warningPrefix.empty())
    {
        // The streamed front() is only evaluated when the expectation fails, which means the list
        // is not empty and front() exists.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
    else
    {
        // An ASSERT rather than an EXPECT, so the test stops before indexing warnings[0] when the
        // count is wrong.
        ASSERT_EQ(1u, warnings.size());
        EXPECT_EQ(c.warningPrefix + file.string(), warnings[0]);
    }

    const auto errors = mLog.Messages("error");
    if (c.errorPrefix.empty())
    {
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    else
    {
        ASSERT_EQ(1u, errors.size());
        // "<parse>" is a marker, not real text. The parser's wording varies, so only the prefix up
        // to the path is checked, plus the fact that something follows it.
        if (c.errorPrefix == "<parse>")
        {
            const std::string prefix = kParseError + file.string() + ": ";
            EXPECT_TRUE(StartsWith(errors[0], prefix)) << errors[0];
            EXPECT_GT(errors[0].size(), prefix.size()) << "the parser's message is missing";
        }
        else
        {
            EXPECT_EQ(c.errorPrefix, errors[0]);
        }
    }
    // Whatever went wrong, the scanner must then answer exactly as one that has no definitions.
    ExpectNoDefinitions(*scanner);
}

// Test names come from the labels, so each label must be unique and usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Table, BadDefinitionFiles, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.label); });

TEST_F(ScannerFixture, EmptyPathReportsTheParserMessage)
{
    Scanner scanner{fs::path()};
    EXPECT_FALSE(scanner.IsInitialized());
    // With an empty path the message is kParseError, then the empty path string, then ": " and the
    // parser's text. That matches the general pattern kParseError + path + ": " with nothing in
    // place of the path.
    EXPECT_EQ(std::vector<std::string>{kParseError + ": <unspecified file>: cannot open file"}, mLog.Messages("error"));
}

TEST_F(ScannerFixture, ParseErrorNamesFileAndLine)
{
    const fs::path file = WriteDefinitions("{\n  \"scanner\": [\n    {\"name\": \"A\",,}\n  ]\n}\n");
    Scanner scanner(file);
    EXPECT_FALSE(scanner.IsInitialized());
    const auto errors = mLog.Messages("error");
    ASSERT_EQ(1u, errors.size());
    EXPECT_TRUE(StartsWith(errors[0], kParseError + file.string() + ": " + file.string() + "(3): ")) << errors[0];
}

TEST_F(ScannerFixture, UnreadableFileIsAParseError)
{
    // File permission bits do not stop a process running as root, so removing them would not make
    // the file unreadable.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    const fs::path file = WriteDefinitions(Definitions({Product("A", "A", {})}));
    // Removing every permission makes opening the file fail, which the scanner reports through the
    // same parse-error path as corrupt JSON.
    fs::permissions(file, fs::no_perms);
    Scanner scanner(file);
    EXPECT_FALSE(scanner.IsInitialized());
    const auto errors = mLog.Messages("error");
    ASSERT_EQ(1u, errors.size());
    EXPECT_TRUE(StartsWith(errors[0], kParseError + file.string() + ": ")) << errors[0];
    ExpectNoDefinitions(scanner);
}

// ---------------------------------------------------------------------------------------------
// Product entries and rules.

TEST_F(ScannerFixture, BadEntriesAndRulesAreSkippedAndTheRestIsUsed)
{
    const fs::path good = MakeBundle(mDir.Path() / "Applications", "Good.app", std::string("1.2.3"));
    // A mix of valid and broken entries. Broken entries must not stop the ones after them:
    // SKU-AFTER is still loaded.
    const std::string json = Definitions({
        Product("Before", "SKU-BEFORE", {FileRule(good.string())}),
        "{\"name\": \"No Sku\", \"rules\": [" + FileRule(good.string()) + "]}",
        "{\"sku\": \"SKU-NONAME\", \"rules\": []}",
        "{\"name\": \"No Rules\", \"sku\": \"SKU-NORULES\"}",
        "{\"name\": \"Upper\", \"SKU\": \"SKU-UPPER\", \"rules\": []}",
        "\"just text\"",
        Product("Unknown Type", "SKU-UNKNOWN", {"{\"exe\": \"/bin/true\"}"}),
        Product("Short Regkey", "SKU-REG1", {"{\"regkey\": [\"SOFTWARE\\\\Vendor\\\\X\"]}"}),
        Product("Long Regkey", "SKU-REG4", {"{\"regkey\": [\"a\", \"b\", \"c\", \"d\"]}"}),
        Product("Regkey Text", "SKU-REGTEXT", {"{\"regkey\": \"SOFTWARE\\\\Vendor\\\\X\"}"}),
        Product("Good Regkeys", "SKU-REG",
                {"{\"regkey\": [\"SOFTWARE\\\\Vendor\\\\X\", \"Version\"]}",
                 "{\"regkey\": [\"SOFTWARE\\\\Vendor\\\\X\", \"Version\", \"64\"]}"}),
        Product("Empty Rules", "SKU-EMPTYRULES", {"{}", "{}"}),
        Product("Two Members", "SKU-TWO",
                {"{\"file\": " + Quoted(good.string()) + ", \"regkey\": [\"a\"]}",
                 "{\"regkey\": [\"a\", \"b\"], \"file\": " + Quoted(good.string()) + "}"}),
        Product("Mixed", "SKU-MIXED", {"{\"exe\": \"x\"}", "{}", FileRule(good.string())}),
        Product("After", "SKU-AFTER", {FileRule(good.string())}),
    });
    Scanner scanner(WriteDefinitions(json));
    EXPECT_TRUE(scanner.IsInitialized());

    // An entry missing name, sku or rules gives one warning naming the product, or '' when the
    // name itself is missing (also the case for the bare string). Key lookup is case sensitive, so
    // "SKU" does not count. An unknown rule type gives one warning. A regkey rule that is not an
    // array of 2 or 3 strings gives two warnings. The {} rules and the second member of two-member
    // rules produce no warning.
    EXPECT_EQ((std::vector<std::string>{
                  "Bad scanner definition for product 'No Sku': No such node (sku)",
                  "Bad scanner definition for product '': No such node (name)",
                  "Bad scanner definition for product 'No Rules': No such node (rules)",
                  "Bad scanner definition for product 'Upper': No such node (sku)",
                  "Bad scanner definition for product '': No such node (name)",
                  "Could not add Unknown Rule 'exe'",
                  "Missing a string in RegkeyVersionFinder definition in json 'regkey'",
                  "Could not add Unknown Rule 'regkey'",
                  "Missing a string in RegkeyVersionFinder definition in json 'regkey'",
                  "Could not add Unknown Rule 'regkey'",
                  "Missing a string in RegkeyVersionFinder definition in json 'regkey'",
                  "Could not add Unknown Rule 'regkey'",
                  "Could not add Unknown Rule 'exe'",
              }),
              mLog.Messages("warning"));
    EXPECT_TRUE(mLog.Messages("error").empty());

    // One info line per entry that reached its rules, counting the finders added for that entry.
    // Rejected entries log nothing. Two-member rules each count once, and {} rules add nothing.
    EXPECT_EQ((std::vector<std::string>{
                  "1 scan rules to find SKU-BEFORE",
                  "0 scan rules to find SKU-UNKNOWN",
                  "0 scan rules to find SKU-REG1",
                  "0 scan rules to find SKU-REG4",
                  "0 scan rules to find SKU-REGTEXT",
                  "2 scan rules to find SKU-REG",
                  "0 scan rules to find SKU-EMPTYRULES",
                  "2 scan rules to find SKU-TWO",
                  "1 scan rules to find SKU-MIXED",
                  "1 scan rules to find SKU-AFTER",
              }),
              mLog.Messages("info"));

    // Entries rejected before their rules were read leave the SKU unknown.
    for (const char* sku : {"SKU-NONAME", "SKU-NORULES", "SKU-UPPER"})
        EXPECT_FALSE(scanner.HasDefinition(sku)) << sku;

    // Products that reached their rules are known, even without a single finder.
    const std::map<std::string, std::string> expected = {
        {"SKU-BEFORE", "1.2.3"},
        {"SKU-UNKNOWN", "not_installed"},
        {"SKU-REG1", "not_installed"},
        {"SKU-REG4", "not_installed"},
        {"SKU-REGTEXT", "not_installed"},
        {"SKU-REG", "not_installed"},
        {"SKU-EMPTYRULES", "not_installed"},
        {"SKU-TWO", "1.2.3"},
        {"SKU-MIXED", "1.2.3"},
        {"SKU-AFTER", "1.2.3"},
    };
    for (const auto& e : expected)
    {
        EXPECT_TRUE(scanner.HasDefinition(e.first)) << e.first;
        EXPECT_EQ(e.second, scanner.Scan(e.first).second) << e.first;
    }
    // The full scan must hold exactly the SKUs loaded above, each with the same answer the
    // single-SKU scan gave.
    std::map<ProductKey, std::string> all;
    for (const auto& e : expected)
        all[Soft(e.first)] = e.second;
    EXPECT_EQ(all, scanner.Scan());
}

TEST_F(ScannerFixture, SameSkuTwiceCollectsFindersInFileOrder)
{
    const fs::path first = MakeBundle(mDir.Path(), "First.app", std::string("1.0.0"));
    const fs::path second = MakeBundle(mDir.Path(), "Second.app", std::string("2.0.0"), PlistFormat::Binary);
    const std::string missing = (mDir.Path() / "Missing.app").string();

    // Both SKU-1 entries add to one finder list: the missing location comes first, then the second
    // bundle, which gives 2.0.0. For SKU-2 the first bundle already answers 1.0.0, so the second
    // is never used.
    Scanner scanner(WriteDefinitions(Definitions({
        Product("Old location", "SKU-1", {FileRule(missing)}),
        Product("New location", "SKU-1", {FileRule(second.string())}),
        Product("Both", "SKU-2", {FileRule(first.string())}),
        Product("Both again", "SKU-2", {FileRule(second.string())}),
    })));
    // The counts are cumulative per SKU: the second entry for a SKU logs 2, not 1.
    EXPECT_EQ((std::vector<std::string>{"1 scan rules to find SKU-1", "2 scan rules to find SKU-1",
                                        "1 scan rules to find SKU-2", "2 scan rules to find SKU-2"}),
              mLog.Messages("info"));
    EXPECT_EQ("2.0.0", scanner.Scan("SKU-1").second);
    EXPECT_EQ("1.0.0", scanner.Scan("SKU-2").second);
}

TEST_F(ScannerFixture, ObjectsServeAsArrays)
{
    const fs::path bundle = MakeBundle(mDir.Path(), "X.app", std::string("3.2.1"), PlistFormat::Binary);
    // "scanner" and "rules" are JSON objects here rather than arrays. The test expects the member
    // values ("x", "main") to be read as entries, just as array items would be.
    Scanner scanner(WriteDefinitions("{\"scanner\": {\"x\": {\"name\": \"X\", \"sku\": \"SKU-X\", \"rules\": "
                                     "{\"main\": {\"file\": " +
                                     Quoted(bundle.string()) + "}}}}}"));
    EXPECT_TRUE(scanner.IsInitialized());
    EXPECT_EQ("3.2.1", scanner.Scan("SKU-X").second);
}

// ---------------------------------------------------------------------------------------------
// Scanning.

TEST_F(ScannerFixture, ScanFindsInstalledVersionsThroughLocationTokens)
{
    // HOME is the temp folder (fixture), so "<user>" lands inside it.
    MakeBundle(mDir.Path() / "Applications", "Home.app", std::string("4.03.2.1"), PlistFormat::Binary);
    // A version with only two parts is expected to come back as "unknown". So does the plain file
    // on the next line: something is there, but no usable version can be read from it.
    MakeBundle(mDir.Path() / "Applications", "Short.app", std::string("4.3"));
    WriteFile(mDir.Path() / "Applications" / "Plain.app", "x");
    // The test expects this absolute path still to be found when prefixed with <pf64> or <pf86>,
    // while <pf32> is not a recognised token and finds nothing.
    const fs::path absolute = MakeBundle(mDir.Path() / "abs", "Abs.app", std::string("7.8.9"));

    Scanner scanner(WriteDefinitions(Definitions({
        Product("Home", "SKU-HOME", {FileRule("<user>Applications/Home.app")}),
        Product("Home slash", "SKU-HOMESLASH", {FileRule("<user>/Applications/Home.app")}),
        Product("Pf64", "SKU-PF64", {FileRule("<pf64>" + absolute.string())}),
        Product("Pf86", "SKU-PF86", {FileRule("<pf86>" + absolute.string())}),
        Product("Unknown token", "SKU-PF32", {FileRule("<pf32>" + absolute.string())}),
        Product("Short", "SKU-SHORT", {FileRule("<user>Applications/Short.app")}),
        Product("Plain", "SKU-PLAIN", {FileRule("<user>Applications/Plain.app")}),
        Product("Missing", "SKU-MISSING", {FileRule("<user>Applications/Missing.app")}),
        Product("Data", "SKU-DATA", {FileRule("<data>Norvale-scanner-test-nothing-here/X.app")}),
        Product("Empty location", "SKU-EMPTY", {FileRule("")}),
        Product("Fallback", "SKU-FALLBACK",
                {FileRule("<user>Applications/Missing.app"), FileRule("<user>Applications/Home.app")}),
    })));
    ASSERT_TRUE(scanner.IsInitialized());

    const std::map<ProductKey, std::string> expected = {
        {Soft("SKU-DATA"), "not_installed"}, {Soft("SKU-EMPTY"), "not_installed"},
        {Soft("SKU-FALLBACK"), "4.3.2.1"},   {Soft("SKU-HOME"), "4.3.2.1"},
        {Soft("SKU-HOMESLASH"), "4.3.2.1"},  {Soft("SKU-MISSING"), "not_installed"},
        {Soft("SKU-PF32"), "not_installed"}, {Soft("SKU-PF64"), "7.8.9"},
        {Soft("SKU-PF86"), "7.8.9"},         {Soft("SKU-PLAIN"), "unknown"},
        {Soft("SKU-SHORT"), "unknown"},
    };
    // Clearing here drops the loading messages, so only the full scan's log lines are checked.
    mLog.Clear();
    EXPECT_EQ(expected, scanner.Scan());

    const auto info = mLog.Messages("info");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ("Complete Scan", info[0]);
    // The full scan logs one notice in the "timing" category, of the form "Complete Scan : <n>
    // ms".
    const auto timing = mLog.Messages("timing", "notice");
    ASSERT_EQ(1u, timing.size());
    EXPECT_TRUE(StartsWith(timing[0], "Complete Scan : ")) << timing[0];
    EXPECT_EQ(" ms", timing[0].substr(timing[0].size() - 3)) << timing[0];

    for (const auto& e : expected)
    {
        // Cleared per SKU, so each single scan must log exactly its own "Searching for" and "Found
        // <sku>/<result>" lines.
        mLog.Clear();
        const auto result = scanner.Scan(e.first.first);
        EXPECT_EQ(e.first, result.first);
        EXPECT_EQ(e.second, result.second) << e.first.first;
        EXPECT_EQ(
            (std::vector<std::string>{"Searching for " + e.first.first, "Found " + e.first.first + "/" + e.second}),
            mLog.Messages("info"));
    }
}

TEST_F(ScannerFixture, ScanSeesInstallsAndRemovalsAfterLoading)
{
    const fs::path apps = mDir.Path() / "Applications";
    // Nothing is installed yet. The following steps check that each Scan looks at the disk again
    // rather than reusing the first answer.
    Scanner scanner(WriteDefinitions(Definitions({Product("X", "SKU-X", {FileRule("<user>Applications/X.app")})})));
    EXPECT_EQ("not_installed", scanner.Scan("SKU-X").second);

    MakeBundle(apps, "X.app", std::string("1.0.0"));
    EXPECT_EQ("1.0.0", scanner.Scan("SKU-X").second);

    // Rewrites the same bundle's Info.plist in binary form with a newer version; the full scan
    // must report the new value.
    MakeBundle(apps, "X.app", std::string("1.1.0"), PlistFormat::Binary);
    EXPECT_EQ((std::map<ProductKey, std::string>{{Soft("SKU-X"), "1.1.0"}}), scanner.Scan());

    fs::remove_all(apps / "X.app");
    EXPECT_EQ("not_installed", scanner.Scan("SKU-X").second);
}

TEST_F(ScannerFixture, UnknownSkuIsNotInstalled)
{
    const fs::path bundle = MakeBundle(mDir.Path(), "X.app", std::string("1.0.0"));
    Scanner scanner(WriteDefinitions(Definitions({Product("X", "SKU-X", {FileRule(bundle.string())})})));
    mLog.Clear();
    const auto result = scanner.Scan("sku-x"); // SKUs are matched exactly
    // The returned key carries the SKU exactly as queried, in lower case, even though nothing
    // matched it.
    EXPECT_EQ(Soft("sku-x"), result.first);
    EXPECT_EQ("not_installed", result.second);
    EXPECT_FALSE(scanner.HasDefinition("sku-x"));
    EXPECT_EQ((std::vector<std::string>{"Searching for sku-x", "Found sku-x/not_installed"}), mLog.Messages("info"));
}

} // namespace

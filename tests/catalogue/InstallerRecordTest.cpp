/*
 * Tests the Installer record. ComputeStatus derives a status from the status set before it, the
 * installed and latest versions, and what lies on disk: the installer file and its ".confirm"
 * record beside it. Further tests cover confirm files that are broken, unremovable or cannot be
 * examined, and the record's construction, copying and confirm-file naming. The ConfirmDownload
 * tests check the exact bytes of the record it writes, including sizes past 4 GiB. Each test works
 * in its own TempDir; the decision-table test rebuilds the folder for every row so that rows never
 * see each other's files.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "tests/catalogue/CatalogueTestSupport.h"
#include "updatemanager/src/resources/Installer.h"

namespace fs = boost::filesystem;
using namespace Norvale::UpdateManager;
using CatalogueTest::LogCapture;
using CatalogueTest::TempDir;

namespace {
// Truncates any earlier content; a failing ASSERT here ends only this helper, and gtest still
// marks the test as failed.
void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// Reads in binary mode, so the bytes come back exactly as written, newlines included.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A file of `size` bytes that occupies (almost) no disk space.
void MakeSparse(const fs::path& path, uintmax_t size)
{
    // resize_file pads the empty file with zeros, which most file systems store without allocating
    // blocks.
    WriteFile(path, "");
    fs::resize_file(path, size);
    ASSERT_EQ(fs::file_size(path), size);
}

// The layout ConfirmDownload writes (compare the ConfirmDownload tests), with `sizeJson` inserted
// raw, so callers pass either a quoted string or a bare number.
std::string Confirm(const std::string& sizeJson)
{
    return "{\n    \"size\": " + sizeJson + ",\n    \"checksum\": \"d41d8cd98f00b204e9800998ecf8427e\"\n}\n";
}

// 4294967301 bytes; a size held in 32 bits would wrap to 5, and one held in a signed 32-bit type
// would go negative.
constexpr uintmax_t kBeyond4GiB = (uintmax_t(4) << 30) + 5; // past both 2^31 and 2^32

enum class Disk
{
    kNothing,          // neither file nor confirm file
    kStaleConfirmOnly, // no installer file, a confirm file left behind
    kPartial,          // a 1000-byte file, no confirm file
    kConfirmed,        // a 1000-byte file, confirm records "1000"
    kConfirmedNumber,  // a 1000-byte file, confirm records 1000 as a JSON number
    kConfirmedSparse,  // a sparse file beyond 4 GiB, confirm records its size
    kOffByOne,         // a 1000-byte file, confirm records "1001"
    kEmptyConfirmed,   // an empty file, confirm records "0"
    kConfirmNoSize,    // a 1000-byte file, confirm without "size"
    kConfirmNegative,  // a 1000-byte file, confirm records "-1000"
    kConfirmHuge,      // a 1000-byte file, confirm records a number beyond 64 bits
    kConfirmSizeText,  // a 1000-byte file, confirm records "abc"
};

// One row of the table: `before` is set just before ComputeStatus, `after` and `startingPosition`
// are the expected results, and `confirmKept` is checked only for rows that began with a confirm
// file.
struct StatusRow
{
    const char* name;
    UpdateStatus before;
    const char* local;
    const char* latest;
    Disk disk;
    UpdateStatus after;
    uint64_t startingPosition;
    bool confirmKept; // whether a confirm file that was there is still there
};

class InstallerStatusTest : public testing::Test
{
protected:
    // The confirm path is the whole file name with ".confirm" appended, as the naming test below
    // requires.
    void Prepare(Disk disk)
    {
        const fs::path confirm = file.string() + ".confirm";
        switch (disk)
        {
        case Disk::kNothing:
            break;
        case Disk::kStaleConfirmOnly:
            WriteFile(confirm, Confirm("\"1000\""));
            break;
        case Disk::kPartial:
            WriteFile(file, std::string(1000, 'x'));
            break;
        case Disk::kConfirmed:
            WriteFile(file, std::string(1000, 'x'));
            WriteFile(confirm, Confirm("\"1000\""));
            break;
        case Disk::kConfirmedNumber:
            WriteFile(file, std::string(1000, 'x'));
            WriteFile(confirm, Confirm("1000"));
            break;
        case Disk::kConfirmedSparse:
            MakeSparse(file, kBeyond4GiB);
            WriteFile(confirm, Confirm("\"" + std::to_string(kBeyond4GiB) + "\""));
            break;
        case Disk::kOffByOne:
            WriteFile(file, std::string(1000, 'x'));
            WriteFile(confirm, Confirm("\"1001\""));
            break;
        case Disk::kEmptyConfirmed:
            WriteFile(file, "");
            WriteFile(confirm, Confirm("\"0\""));
            break;
        case Disk::kConfirmNoSize:
            WriteFile(file, std::string(1000, 'x'));
            WriteFile(confirm, "{\"checksum\": \"abc\"}");
            break;
        case Disk::kConfirmNegative:
            WriteFile(file, std::string(1000, 'x'));
            WriteFile(confirm, Confirm("\"-1000\""));
            break;
        case Disk::kConfirmHuge:
            WriteFile(file, std::string(1000, 'x'));
            WriteFile(confirm, Confirm("99999999999999999999999"));
            break;
        case Disk::kConfirmSizeText:
            WriteFile(file, std::string(1000, 'x'));
            WriteFile(confirm, Confirm("\"abc\""));
            break;
        }
    }

    TempDir dir;
    fs::path file = dir.Path() / "Product_2_0.dmg";
};

TEST_F(InstallerStatusTest, FollowsTheDecisionTable)
{
    // For rows with an older installed version, a confirm whose size matches the file gives
    // kInstallerAvailable with position 0. Any other confirm is removed and the download counts as
    // paused at the file's size: for example, 1001 recorded against 1000 bytes resumes at 1000.
    // "1.10" against "1.9" counts as newer, so versions compare part by part as numbers. An empty
    // file is never available, even with "0" recorded.
    const StatusRow rows[] = {
        // A running download keeps its status whatever else holds.
        {"download in progress", kDownloadInProgress, "1.0", "2.0", Disk::kPartial, kDownloadInProgress, 0, true},
        {"download in progress, no latest", kDownloadInProgress, "1.0", "", Disk::kConfirmed, kDownloadInProgress, 0,
         true},
        // No usable latest version.
        {"latest empty", kUnknown, "1.0", "", Disk::kConfirmed, kUnknown, 0, true},
        {"latest unusable", kUpdateNeeded, "1.0", "2.x", Disk::kPartial, kUnknown, 0, true},
        // Installed version at least the latest.
        {"same version", kError, "1.2.0", "1.2.0", Disk::kConfirmed, kUpToDate, 0, true},
        {"newer installed", kUnknown, "1.10", "1.9", Disk::kOffByOne, kUpToDate, 0, true},
        // Older installed version, the disk decides.
        {"no file", kUnknown, "1.0", "2.0", Disk::kNothing, kUpdateNeeded, 0, true},
        {"no file, empty local", kUnknown, "", "1.0", Disk::kNothing, kUpdateNeeded, 0, true},
        {"no file, stale confirm left alone", kUnknown, "1.0", "2.0", Disk::kStaleConfirmOnly, kUpdateNeeded, 0, true},
        {"confirmed", kUnknown, "1.0", "2.0", Disk::kConfirmed, kInstallerAvailable, 0, true},
        {"confirmed, size as a number", kUnknown, "0.0", "2.0", Disk::kConfirmedNumber, kInstallerAvailable, 0, true},
        {"confirmed beyond 4 GiB", kDownloadPaused, "1.0", "2.0", Disk::kConfirmedSparse, kInstallerAvailable, 0, true},
        {"confirm off by one", kUnknown, "1.0", "2.0", Disk::kOffByOne, kDownloadPaused, 1000, false},
        {"empty file never available", kUnknown, "1.0", "2.0", Disk::kEmptyConfirmed, kDownloadPaused, 0, false},
        {"confirm without size", kUnknown, "1.0", "2.0", Disk::kConfirmNoSize, kDownloadPaused, 1000, false},
        {"confirm with negative size", kUnknown, "1.0", "2.0", Disk::kConfirmNegative, kDownloadPaused, 1000, false},
        {"confirm with huge size", kUnknown, "1.0", "2.0", Disk::kConfirmHuge, kDownloadPaused, 1000, false},
        {"confirm with text size", kUnknown, "1.0", "2.0", Disk::kConfirmSizeText, kDownloadPaused, 1000, false},
        {"partial, no confirm", kUnknown, "1.0", "2.0", Disk::kPartial, kDownloadPaused, 1000, true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Wiped and recreated for each row so that no file from an earlier row is left behind.
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
        Prepare(row.disk);
        const fs::path confirm = file.string() + ".confirm";
        // Recorded before the Installer is built, since ComputeStatus may remove the confirm file.
        const bool confirmBefore = fs::exists(confirm);

        Installer installer;
        installer.SetURLAndFile("http://h/Product_2_0.dmg", file);
        // ComputeStatus reads the status set here; for example, kDownloadInProgress wins over
        // every other input.
        installer.SetStatus(row.before);
        installer.ComputeStatus(row.local, row.latest);

        // Compared as text so that a failure names both statuses.
        EXPECT_EQ(ToString(installer.GetStatus()), ToString(row.after));
        EXPECT_EQ(installer.GetStartingPosition(), row.startingPosition);
        if (confirmBefore)
        {
            EXPECT_EQ(fs::exists(confirm), row.confirmKept);
        }
        // The installer file exists afterwards exactly when the row prepared one: ComputeStatus
        // neither creates nor deletes it.
        EXPECT_EQ(fs::exists(file), row.disk != Disk::kNothing && row.disk != Disk::kStaleConfirmOnly)
            << "the installer file is never touched";
    }
}

TEST_F(InstallerStatusTest, ARunningDownloadClearsAnEarlierStartingPosition)
{
    Prepare(Disk::kPartial);
    // The five-argument constructor computes the status at once: a 1000-byte file with no confirm
    // gives paused at 1000.
    Installer installer("http://h/Product_2_0.dmg", file, kUnknown, "1.0", "2.0");
    ASSERT_EQ(installer.GetStatus(), kDownloadPaused);
    ASSERT_EQ(installer.GetStartingPosition(), 1000u);
    installer.SetStatus(kDownloadInProgress);
    installer.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kDownloadInProgress);
    // Once a download is running, the starting position left from the earlier computation drops to
    // 0.
    EXPECT_EQ(installer.GetStartingPosition(), 0u);
}

TEST_F(InstallerStatusTest, AConfirmFileThatIsNotJsonIsLoggedRemovedAndTheDownloadCountsAsPaused)
{
    // An empty file, plain text, an unclosed object, trailing text, two non-ASCII bytes before an
    // object, and 100000 unclosed brackets: none of them may count as a confirmation.
    const std::string contents[] = {
        "", "not json", "{\"size\": \"1000\"", "{\"size\": \"1000\"} trailing", "\xff\xfe{}", std::string(100000, '[')};
    for (const std::string& content : contents)
    {
        SCOPED_TRACE(content.substr(0, 40));
        Prepare(Disk::kPartial);
        const fs::path confirm = file.string() + ".confirm";
        WriteFile(confirm, content);
        LogCapture log({"update_manager"});
        Installer installer("u", file, kUnknown, "1.0", "2.0");
        EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
        EXPECT_EQ(installer.GetStartingPosition(), 1000u);
        EXPECT_FALSE(fs::exists(confirm));
        // The message is the prefix, the confirm path, then the reason in parentheses.
        const auto lines = log.Find("update_manager", "Error reading confirm file " + confirm.string() + "(");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "error");
        EXPECT_EQ(lines[0].body.back(), ')');
        // Longer than the prefix plus "()", so the reason is not empty.
        EXPECT_GT(lines[0].body.size(), ("Error reading confirm file " + confirm.string() + "()").size());
    }
}

TEST_F(InstallerStatusTest, AConfirmFileThatIsADirectoryIsReportedAndRemovedWhenEmpty)
{
    Prepare(Disk::kPartial);
    const fs::path confirm = file.string() + ".confirm";
    // A directory cannot be read as a record; being empty, it is removed without any "Failed to
    // remove" line.
    fs::create_directory(confirm);
    LogCapture log({"update_manager"});
    Installer installer("u", file, kUnknown, "1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
    EXPECT_EQ(installer.GetStartingPosition(), 1000u);
    EXPECT_EQ(log.Find("update_manager", "Error reading confirm file " + confirm.string() + "(").size(), 1u);
    EXPECT_TRUE(log.Find("update_manager", "Failed to remove ").empty());
    EXPECT_FALSE(fs::exists(confirm));
}

TEST_F(InstallerStatusTest, AConfirmFileThatCannotBeRemovedIsLoggedAndTheDownloadStillCountsAsPaused)
{
    Prepare(Disk::kPartial);
    const fs::path confirm = file.string() + ".confirm";
    fs::create_directory(confirm);
    // The removal fails, is logged as an error, and the download still counts as paused at 1000
    // bytes.
    WriteFile(confirm / "inside", "x"); // a non-empty directory cannot be removed
    LogCapture log({"update_manager"});
    Installer installer("u", file, kUnknown, "1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
    EXPECT_EQ(installer.GetStartingPosition(), 1000u);
    const auto lines = log.Find("update_manager", "Failed to remove " + confirm.string() + "(");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "error");
    EXPECT_EQ(lines[0].body.back(), ')');
    EXPECT_TRUE(fs::exists(confirm / "inside"));
}

TEST_F(InstallerStatusTest, AnExistenceTestThatFailsIsLoggedAsAWarning)
{
    const fs::path confirm = file.string() + ".confirm";
    {
        // The confirm path cannot be examined: it counts as missing.
        Prepare(Disk::kPartial);
        // A link pointing at itself cannot be resolved, so the existence check fails; it is logged
        // as a warning and the link is left in place.
        fs::create_symlink(confirm, confirm);
        LogCapture log({"update_manager"});
        Installer installer("u", file, kUnknown, "1.0", "2.0");
        EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
        EXPECT_EQ(installer.GetStartingPosition(), 1000u);
        const auto lines = log.Find("update_manager", "Failed to check file existence. (");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "warning");
        EXPECT_EQ(lines[0].body.back(), ')');
        EXPECT_TRUE(fs::is_symlink(confirm));
    }
    fs::remove_all(dir.Path());
    fs::create_directories(dir.Path());
    {
        // The installer file cannot be examined: it counts as missing.
        fs::create_symlink(file, file);
        LogCapture log({"update_manager"});
        Installer installer("u", file, kUnknown, "1.0", "2.0");
        EXPECT_EQ(installer.GetStatus(), kUpdateNeeded);
        EXPECT_EQ(installer.GetStartingPosition(), 0u);
        EXPECT_EQ(log.Find("update_manager", "Failed to check file existence. (").size(), 1u);
    }
}

TEST_F(InstallerStatusTest, ADirectoryWhereTheFileShouldBeResumesFromNothing)
{
    // A directory at the file's path counts as a paused download with nothing to resume from.
    fs::create_directory(file);
    Installer installer("u", file, kUnknown, "1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kDownloadPaused);
    EXPECT_EQ(installer.GetStartingPosition(), 0u);
}

// A default record is not initialized, is in error, has progress -1 and no URL or file.
TEST(InstallerRecord, StartsUninitialisedInError)
{
    Installer installer;
    EXPECT_FALSE(installer.IsInitialized());
    EXPECT_EQ(installer.GetStatus(), kError);
    EXPECT_EQ(installer.GetProgress(), -1.0);
    EXPECT_EQ(installer.GetStartingPosition(), 0u);
    EXPECT_EQ(installer.GetDownloadURL(), "");
    EXPECT_TRUE(installer.GetFile().empty());
    EXPECT_EQ(Installer::kConfirmExtension, ".confirm");
}

TEST(InstallerRecord, InitTargetsTheRecordAndComputesItsStatus)
{
    TempDir dir;
    const fs::path file = dir.Path() / "P.dmg";
    Installer installer;
    // Init stores the URL and file, marks the record initialized and computes the status; with no
    // file on disk and 1.0 below 1.1, an update is needed.
    installer.Init("http://h/P.dmg", file, kUnknown, "1.0", "1.1");
    EXPECT_TRUE(installer.IsInitialized());
    EXPECT_EQ(installer.GetDownloadURL(), "http://h/P.dmg");
    EXPECT_EQ(installer.GetFile(), file);
    EXPECT_EQ(installer.GetStatus(), kUpdateNeeded);

    // The three-argument form has no versions, hence an unknown status...
    EXPECT_EQ(Installer("u", file, kUpdateNeeded).GetStatus(), kUnknown);
    // Even without versions, the three-argument form still initializes the record.
    EXPECT_TRUE(Installer("u", file, kUpdateNeeded).IsInitialized());
    // ...unless a download is running.
    EXPECT_EQ(Installer("u", file, kDownloadInProgress).GetStatus(), kDownloadInProgress);
}

TEST(InstallerRecord, SetURLAndFileChangesNothingElse)
{
    TempDir dir;
    Installer installer("a", dir.Path() / "a.dmg", kUnknown, "1.0", "2.0");
    installer.SetStatus(kInstallerStart);
    // Only the URL and the file change; the status set above and the initialized flag stay.
    installer.SetURLAndFile("b", dir.Path() / "b.dmg");
    EXPECT_EQ(installer.GetDownloadURL(), "b");
    EXPECT_EQ(installer.GetFile(), dir.Path() / "b.dmg");
    EXPECT_EQ(installer.GetStatus(), kInstallerStart);
    EXPECT_TRUE(installer.IsInitialized());
}

TEST(InstallerRecord, ConfirmFileIsTheWholeNameWithTheExtensionAppended)
{
    Installer installer;
    installer.SetURLAndFile("u", "/d/Product_1_2.dmg");
    // The extension is appended to the whole name, even after "?x=1" or when there is no
    // extension.
    EXPECT_EQ(installer.GetConfirmFile().string(), "/d/Product_1_2.dmg.confirm");
    installer.SetURLAndFile("u", "/d/file.dmg?x=1");
    EXPECT_EQ(installer.GetConfirmFile().string(), "/d/file.dmg?x=1.confirm");
    installer.SetURLAndFile("u", "noext");
    EXPECT_EQ(installer.GetConfirmFile().string(), "noext.confirm");
}

TEST(InstallerRecord, CopiesCarryEveryField)
{
    TempDir dir;
    // A 10-byte file with no confirm makes the original paused at 10, so the copy can show both
    // fields.
    std::ofstream(dir.Path() / "a.dmg") << std::string(10, 'x');
    Installer original("a", dir.Path() / "a.dmg", kUnknown, "1.0", "2.0");
    Installer copy(original);
    EXPECT_TRUE(copy.IsInitialized());
    EXPECT_EQ(copy.GetStatus(), kDownloadPaused);
    EXPECT_EQ(copy.GetStartingPosition(), 10u);
    EXPECT_EQ(copy.GetFile(), original.GetFile());
    Installer assigned;
    assigned = original;
    EXPECT_EQ(assigned.GetDownloadURL(), "a");
    EXPECT_EQ(assigned.GetStatus(), kDownloadPaused);
    // Changing the original afterwards must leave the copy unchanged.
    original.SetStatus(kError);
    EXPECT_EQ(copy.GetStatus(), kDownloadPaused) << "a copy is independent";
}

TEST(ConfirmDownload, WritesBoostsPrettyLayoutByteForByte)
{
    TempDir dir;
    const fs::path file = dir.Path() / "P.dmg";
    WriteFile(file, "abc");
    Installer installer;
    installer.SetURLAndFile("u", file);
    // The size is written as the text "3", with four-space indents and a final newline.
    installer.ConfirmDownload("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(ReadFile(file.string() + ".confirm"),
              "{\n    \"size\": \"3\",\n    \"checksum\": \"0123456789abcdef0123456789abcdef\"\n}\n");
}

TEST(ConfirmDownload, ComputesTheChecksumOnlyWhenNoneIsGiven)
{
    TempDir dir;
    const fs::path file = dir.Path() / "P.dmg";
    WriteFile(file, "abc");
    Installer installer;
    installer.SetURLAndFile("u", file);
    // An empty checksum makes ConfirmDownload compute a digest of the file's three bytes.
    installer.ConfirmDownload("");
    EXPECT_EQ(ReadFile(file.string() + ".confirm"),
              "{\n    \"size\": \"3\",\n    \"checksum\": \"900150983cd24fb0d6963f7d28e17f72\"\n}\n");
    // A given checksum is written unchanged, not checked, and replaces the old file.
    installer.ConfirmDownload("NOT-A-DIGEST");
    // A second call rewrites the whole file rather than appending to it.
    EXPECT_EQ(ReadFile(file.string() + ".confirm"), "{\n    \"size\": \"3\",\n    \"checksum\": \"NOT-A-DIGEST\"\n}\n");
}

TEST(ConfirmDownload, RecordsZeroForAMissingFile)
{
    TempDir dir;
    Installer installer;
    installer.SetURLAndFile("u", dir.Path() / "missing.dmg");
    // A missing file is recorded with size "0" and an empty checksum, and nothing is thrown.
    installer.ConfirmDownload("");
    EXPECT_EQ(ReadFile(dir.Path() / "missing.dmg.confirm"), "{\n    \"size\": \"0\",\n    \"checksum\": \"\"\n}\n");
}

TEST(ConfirmDownload, ASparseFileBeyond4GiBIsConfirmedAndThenAvailable)
{
    TempDir dir;
    const fs::path file = dir.Path() / "Big.dmg";
    // With no confirm, the whole 4294967301 bytes count as downloaded so far.
    MakeSparse(file, kBeyond4GiB);
    Installer installer("u", file, kUnknown, "1.0", "2.0");
    ASSERT_EQ(installer.GetStatus(), kDownloadPaused);
    EXPECT_EQ(installer.GetStartingPosition(), kBeyond4GiB);
    installer.ConfirmDownload("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(ReadFile(file.string() + ".confirm"),
              "{\n    \"size\": \"4294967301\",\n    \"checksum\": \"0123456789abcdef0123456789abcdef\"\n}\n");
    // Once the confirm records that exact size, the installer becomes available and the position
    // returns to 0.
    installer.ComputeStatus("1.0", "2.0");
    EXPECT_EQ(installer.GetStatus(), kInstallerAvailable);
    EXPECT_EQ(installer.GetStartingPosition(), 0u);
}

TEST(ConfirmDownload, LetsTheWritersErrorThrough)
{
    TempDir dir;
    Installer installer;
    // The folder does not exist, so the confirm file cannot be written, and the JSON writer's
    // exception reaches the caller.
    installer.SetURLAndFile("u", dir.Path() / "no-such-folder" / "P.dmg");
    EXPECT_THROW(installer.ConfirmDownload("abc"), boost::property_tree::json_parser_error);
}
} // namespace

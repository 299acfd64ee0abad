#pragma once

// Sandboxes for the install tests: temp folders that never leave a mount
// behind, environment settings restored on exit, recording stand-ins at the
// platform edge, and a capture of the log lines.

#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>

#include <optional>
#include <string>
#include <vector>

namespace InstallTest {
namespace fs = boost::filesystem;

// Folders of the stand-in tools as built with this tree.
fs::path DiskImageToolsDir();
fs::path PackageToolsDir();

// Runs a program with the given arguments (no shell); returns its exit status,
// or -1 when it could not be started or was killed.
int RunProgram(const std::vector<std::string>& argv);

// Mount points listed by the kernel at or below `root`, deepest first.
std::vector<fs::path> MountPointsUnder(const fs::path& root);
bool IsMountPoint(const fs::path& path);

// A fresh folder under the system's temp folder; anything mounted inside it is
// detached before it is deleted.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& Path() const { return mPath; }

private:
    fs::path mPath;
};

using Norvale::Test::ReadFile;
using Norvale::Test::ScopedEnv;
using Norvale::Test::WriteFile;

void WriteScript(const fs::path& path, const std::string& body);

// A stand-in program that records the arguments of every call, one file per
// call, and exits with the status held in `<dir>/status` (0 when absent).
// When `waitFile` is given, each call first blocks until that FIFO is written.
class RecordingTool
{
public:
    RecordingTool(const fs::path& program, const fs::path& recordDir);
    const fs::path& Program() const { return mProgram; }
    std::vector<std::vector<std::string>> Calls() const;
    // Whether the last argument of call `n` named something that existed
    // while the call ran.
    bool LastArgumentExisted(int n) const;
    void SetStatus(int status) const;

private:
    fs::path mProgram;
    fs::path mRecordDir;
};

// Builds "OUT.dmg" with make-sample-dmg: one package `packageName` (none when
// empty) holding `payload` or the sample payload.
void MakeSampleImage(const fs::path& out, const std::string& packageName, const fs::path& payload = fs::path());
void MakeSamplePackage(const fs::path& out, const fs::path& payload = fs::path());

using Norvale::Test::LogLine;

// Enables "install" and "update_manager" at debug level and records every line.
class LogCapture : public Norvale::Test::LogCapture
{
public:
    LogCapture() : Norvale::Test::LogCapture({"install", "update_manager"}) {}
};

// A path written the way the log writes a boost path: in double quotes, with
// "&" escaping quotes and ampersands.
std::string Quoted(const fs::path& path);

} // namespace InstallTest

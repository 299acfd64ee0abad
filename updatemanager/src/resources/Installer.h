#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/path.hpp>

#include "updatemanager/src/UpdateStatus.h"

namespace Norvale::UpdateManager {
// The installer record of one product: where its installer comes from and goes
// to, its update status, and the install run over the downloaded image.
//
// Threads: the GUI thread owns the record. While it is queued on or run by the
// install thread, that thread writes mStatus and mProgress and the GUI thread
// only reads them, hence the atomics; every other field is left alone then.
class Installer
{
public:
    static const std::string kConfirmExtension; // ".confirm"

    Installer();
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& localVersion, const std::string& latestVersion);
    Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status);
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer();

    // --- the record, its status and the .confirm side file -------------------
    void Init(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
              const std::string& localVersion, const std::string& latestVersion);
    // Recomputes mStatus and mStartingPosition from the versions and the disk.
    void ComputeStatus(const std::string& localVersion, const std::string& latestVersion);
    bool IsInitialized() const;

    std::string GetDownloadURL() const;
    boost::filesystem::path GetFile() const;
    boost::filesystem::path GetConfirmFile() const;
    uint64_t GetStartingPosition() const;
    UpdateStatus GetStatus() const;
    double GetProgress() const;

    void SetSilent(bool silent);
    void SetStatus(UpdateStatus status);
    void SetURLAndFile(const std::string& url, const boost::filesystem::path& file);

    // Writes the .confirm file for the installer file; an empty checksum is
    // computed from the file. The JSON writer's error propagates.
    void ConfirmDownload(const std::string& checksum);

    // --- the install thread --------------------------------------------------
    // Queues this record on the install thread (GUI thread only). The record
    // must keep its address until the install thread hands it back.
    void StartInstall();
    // Stops the install thread and waits for it.
    static void ExitInstall();
    // The install procedure; runs on the install thread.
    void Run();
    // With `hold` (GUI thread, before queueing), a failed run leaves the status at "install in
    // progress" and notes the failure instead: the GUI thread takes it back with the record and
    // may still answer it (a delta that failed is followed by the full image) before any window
    // reads "error".
    void HoldFailure(bool hold);
    // Whether the run failed with its failure held; clears the note (GUI thread, record returned).
    bool TakeHeldFailure();

    // --- disk images (no record state) ---------------------------------------
    static boost::filesystem::path FindAvailableVolume(const boost::filesystem::path& base);
    static bool MountVolume(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint);
    static boost::filesystem::path FindFileWithExtension(const boost::filesystem::path& directory,
                                                         const std::string& extension);
    static void UnmountVolume(const boost::filesystem::path& mountPoint);

    // --- privileged or manual installation (no record state) ----------------
    static bool OpenInstaller(const std::string& target, bool silent);
    static bool ExecuteWithPriviledges(const std::string& commandLine);
    // The same, handing the helper the package (and its ".sig" beside it) as open files, read with
    // this user's rights: the helper then never opens a path that this user controls, and reads
    // a package on a mount that only this user may read.
    static bool ExecuteWithPriviledges(const std::string& commandLine, const std::string& package);

private:
    bool mInitialized = false;
    std::string mURL;
    boost::filesystem::path mFile;
    uint64_t mStartingPosition = 0;
    std::atomic<UpdateStatus> mStatus{kError};
    bool mSilent = false;
    std::atomic<double> mProgress{-1.0};
    bool mHoldFailure = false;
    std::atomic<bool> mFailureHeld{false};

    void SetFailed();
};

// Matches a directory entry that is a regular file with the extension
// mExtension (without its dot, case-sensitive).
struct HasExtensionPredicate
{
    explicit HasExtensionPredicate(const std::string& extension) : mExtension(extension) {}
    bool operator()(const boost::filesystem::directory_entry& entry) const;

    std::string mExtension;
};
} // namespace Norvale::UpdateManager

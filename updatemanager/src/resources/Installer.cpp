/*
 * Holds an installer record and derives its status from version strings and the files on disk.
 * Init stores the URL and file, then ComputeStatus chooses among up to date, unknown, update
 * needed, paused with a resume offset, or installer available. The last is chosen only when a
 * .confirm side file written by ConfirmDownload records the file's current size. The copy
 * operations read the atomics explicitly because std::atomic cannot be copied.
 */
#include "updatemanager/src/resources/Installer.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/JsonReader.h"
#include "updatemanager/src/resources/ProductDescription.h"

namespace Norvale::UpdateManager {
namespace {
constexpr const char* kLogCategory = "update_manager";
}

const std::string Installer::kConfirmExtension = ".confirm";

Installer::Installer() = default;

Installer::Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
                     const std::string& localVersion, const std::string& latestVersion)
{
    Init(url, file, status, localVersion, latestVersion);
}

Installer::Installer(const std::string& url, const boost::filesystem::path& file, UpdateStatus status)
{
    Init(url, file, status, std::string(), std::string());
}

// Each atomic is copied through its own load(), so the copy is not one atomic snapshot of the
// record.
Installer::Installer(const Installer& other)
    : mInitialized(other.mInitialized)
    , mURL(other.mURL)
    , mFile(other.mFile)
    , mStartingPosition(other.mStartingPosition)
    , mStatus(other.mStatus.load())
    , mSilent(other.mSilent)
    , mProgress(other.mProgress.load())
    , mHoldFailure(other.mHoldFailure)
    , mFailureHeld(other.mFailureHeld.load())
{
}

Installer& Installer::operator=(const Installer& other)
{
    if (this != &other)
    {
        mInitialized = other.mInitialized;
        mURL = other.mURL;
        mFile = other.mFile;
        mStartingPosition = other.mStartingPosition;
        mStatus = other.mStatus.load();
        mSilent = other.mSilent;
        mProgress = other.mProgress.load();
        mHoldFailure = other.mHoldFailure;
        mFailureHeld = other.mFailureHeld.load();
    }
    return *this;
}

Installer::~Installer() = default;

void Installer::Init(const std::string& url, const boost::filesystem::path& file, UpdateStatus status,
                     const std::string& localVersion, const std::string& latestVersion)
{
    mURL = url;
    mFile = file;
    // The status is stored before ComputeStatus runs, because ComputeStatus keeps a
    // kDownloadInProgress status instead of recomputing it.
    mStatus = status;
    mStartingPosition = 0;
    ComputeStatus(localVersion, latestVersion);
    mInitialized = true;
}

void Installer::ComputeStatus(const std::string& localVersion, const std::string& latestVersion)
{
    mStartingPosition = 0;
    // A running download keeps its status; the resume offset is zeroed all the same.
    if (mStatus == kDownloadInProgress)
        return;

    const uint64_t local = ProductDescription::StringVersionToInt(localVersion);
    const uint64_t latest = ProductDescription::StringVersionToInt(latestVersion);
    // A latest version that converts to 0 gives kUnknown, whatever the local version is.
    if (latest == 0)
    {
        mStatus = kUnknown;
        return;
    }
    // Compared as the converted integers, so equal versions also count as up to date.
    if (local >= latest)
    {
        mStatus = kUpToDate;
        return;
    }

    const boost::filesystem::path confirmFile = GetConfirmFile();
    bool fileExists = false;
    bool confirmExists = false;
    try
    {
        fileExists = boost::filesystem::exists(mFile);
        confirmExists = boost::filesystem::exists(confirmFile);
    }
    catch (const boost::filesystem::filesystem_error& error)
    {
        CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogWarning, "Failed to check file existence. (",
                                                  error.what(), ")");
        confirmExists = false;
    }

    if (!fileExists)
    {
        mStartingPosition = 0;
        mStatus = kUpdateNeeded;
        return;
    }

    if (confirmExists)
    {
        const int64_t actual = Check::ComputeSize(mFile);
        boost::property_tree::ptree confirm;
        try
        {
            ReadJsonFile(confirmFile.string(), confirm);
        }
        catch (const std::exception& error)
        {
            confirm.clear();
            CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Error reading confirm file ",
                                                      confirmFile.string(), "(", error.what(), ")");
        }
        // A missing or unreadable confirm file gives 0 here, and the actual != 0 test keeps a file
        // of size 0 from matching that default.
        const int64_t recorded = confirm.get<int64_t>("size", 0);
        if (actual != 0 && recorded == actual)
        {
            mStartingPosition = 0;
            mStatus = kInstallerAvailable;
            return;
        }
        try
        {
            // A confirm file whose size does not match is deleted, so later checks resume the
            // download instead of reading that file again.
            boost::filesystem::remove(confirmFile);
        }
        catch (const boost::filesystem::filesystem_error& error)
        {
            CSingleton<CLog>::getInstance()->buildLog(kLogCategory, kLogError, "Failed to remove ",
                                                      confirmFile.string(), "(", error.what(), ")");
        }
    }

    // Something that exists but has no size (a directory where the file
    // should be) resumes from nothing rather than throwing at the caller.
    boost::system::error_code sizeError;
    const uintmax_t size = boost::filesystem::file_size(mFile, sizeError);
    // Example: a 4096-byte partial file with no valid confirm file gives kDownloadPaused with a
    // starting position of 4096.
    mStartingPosition = sizeError ? 0 : static_cast<uint64_t>(size);
    mStatus = kDownloadPaused;
}

bool Installer::IsInitialized() const
{
    return mInitialized;
}

std::string Installer::GetDownloadURL() const
{
    return mURL;
}

boost::filesystem::path Installer::GetFile() const
{
    return mFile;
}

boost::filesystem::path Installer::GetConfirmFile() const
{
    // The side file sits next to the installer: "x.dmg" gives "x.dmg.confirm".
    return boost::filesystem::path(mFile.string() + kConfirmExtension);
}

uint64_t Installer::GetStartingPosition() const
{
    return mStartingPosition;
}

UpdateStatus Installer::GetStatus() const
{
    return mStatus;
}

double Installer::GetProgress() const
{
    return mProgress;
}

void Installer::SetSilent(bool silent)
{
    mSilent = silent;
}

void Installer::SetStatus(UpdateStatus status)
{
    mStatus = status;
}

void Installer::SetURLAndFile(const std::string& url, const boost::filesystem::path& file)
{
    mURL = url;
    mFile = file;
}

void Installer::ConfirmDownload(const std::string& checksum)
{
    const int64_t size = Check::ComputeSize(mFile);
    // A checksum passed in is written as given, without checking it against the file.
    const std::string sum = checksum.empty() ? Check::ComputeChecksum(mFile) : checksum;

    boost::property_tree::ptree confirm;
    // The size is stored as text; ComputeStatus reads it back with get<int64_t>, which converts
    // it.
    confirm.put("size", std::to_string(size));
    confirm.put("checksum", sum);
    // Pretty-printed; a failure to write throws out of ConfirmDownload.
    boost::property_tree::write_json(GetConfirmFile().string(), confirm, std::locale(), true);
}
} // namespace Norvale::UpdateManager

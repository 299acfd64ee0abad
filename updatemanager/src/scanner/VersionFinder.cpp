/*
 * Implements the version finders. The file finder checks a bundle's path and reads its version;
 * the registry finder only keeps its strings. VersionFinderSet owns one product's finders and asks
 * them in the order they were added, stopping at the first that reads a version.
 */
#include "updatemanager/src/scanner/VersionFinder.h"

#include <boost/filesystem/operations.hpp>

#include "basictools/location.h"
#include "basictools/logger/CLog.h"
#include "basictools/sharedobject_bundle.h"

namespace Norvale {
namespace UpdateManager {

// Scanner reports these two texts when no version was read, telling them apart by whether some
// finder saw the product.
const std::string VersionFinder::kUnknownVersion = "unknown";
const std::string VersionFinder::kNotInstalled = "not_installed";

// ---------------------------------------------------------------------------------------------
FileVersionFinder::FileVersionFinder(const std::string& location) : mPath(ReplaceKnownLocation(location)) {}

std::string FileVersionFinder::ReplaceKnownLocation(std::string location)
{
    return Location::ReplaceKnownLocation(std::move(location));
}

bool FileVersionFinder::Get(std::string& version, bool& installed) const
{
    installed = false;
    try
    {
        boost::system::error_code ec;
        // The error_code overload does not throw for a missing path. Any existing type, a bundle
        // directory included, counts as installed.
        const boost::filesystem::file_type type = boost::filesystem::status(mPath, ec).type();
        installed = type != boost::filesystem::file_not_found && type != boost::filesystem::status_error;
        if (!installed)
            return false;

        // If the version can't be read, installed stays true, which is how the set arrives at
        // "unknown".
        if (!SharedObject::GetBundleVersionMac(mPath.string(), version))
            return false;

        CSingleton<CLog>::getInstance()->buildLog("update_manager", kLogDebug, "FileVersion: Found version ", version,
                                                  " for item ", mPath.string());
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& key, const std::wstring& valueName,
                                         const std::wstring& extra)
    : mValueName(valueName)
    , mExtra(extra)
{
    // Splits at the last slash or backslash: "A\B\C" gives path "A\B" and name "C". Without a
    // separator, the whole key is both path and name.
    const std::wstring::size_type separator = key.find_last_of(L"/\\");
    if (separator == std::wstring::npos)
    {
        mKeyPath = key;
        mKeyName = key;
    }
    else
    {
        mKeyPath = key.substr(0, separator);
        mKeyName = key.substr(separator + 1);
    }
}

bool RegKeyVersionFinder::Get(std::string& /*version*/, bool& installed) const
{
    installed = false;
    return false;
}

// ---------------------------------------------------------------------------------------------
VersionFinderSet& VersionFinderSet::operator=(VersionFinderSet&& other) noexcept
{
    // The guard matters: on self-assignment, DestroyFinders would empty the very vector about to
    // be moved in.
    if (this != &other)
    {
        DestroyFinders();
        mFinders = std::move(other.mFinders);
    }
    return *this;
}

VersionFinderSet::~VersionFinderSet()
{
    DestroyFinders();
}

void VersionFinderSet::DestroyFinders() noexcept
{
    // Last rule first, the reverse of the order they were made in.
    while (!mFinders.empty())
        mFinders.pop_back();
}

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    if (finder)
        mFinders.push_back(std::move(finder));
}

bool VersionFinderSet::Get(std::string& version, bool& installed) const
{
    installed = false;
    // Reset first, so no text from an earlier call is left behind. A set with no finders ends as
    // kNotInstalled.
    version = kUnknownVersion;

    for (const std::unique_ptr<VersionFinder>& finder : mFinders)
    {
        bool seen = false;
        const bool found = finder->Get(version, seen);
        // installed is true if any finder asked so far saw the product. When one saw a bundle but
        // none read a version, the kNotInstalled step below is skipped.
        installed = installed || seen;
        if (found)
            return true;
    }

    if (!installed)
        version = kNotInstalled;
    CSingleton<CLog>::getInstance()->buildLog("update_manager", kLogDebug,
                                              "VersionFinderSet: Didn't find any version number.");
    return false;
}

} // namespace UpdateManager
} // namespace Norvale

#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Norvale {
namespace UpdateManager {

// One way of finding out whether a product is installed here and which version it is.
class VersionFinder
{
public:
    static const std::string kUnknownVersion; // "unknown": the product is there, its version is not readable
    static const std::string kNotInstalled;   // "not_installed"

    virtual ~VersionFinder() = default;

    // True when a version was found and stored in `version`. `installed` tells whether the
    // product's file exists, whether or not a version could be read.
    virtual bool Get(std::string& version, bool& installed) const = 0;
};

// Reads the version of an installed application bundle.
class FileVersionFinder : public VersionFinder
{
public:
    explicit FileVersionFinder(const std::string& location);

    // Expands a known location token at the very start of `location`; anything else is returned as is.
    static std::string ReplaceKnownLocation(std::string location);

    bool Get(std::string& version, bool& installed) const override;

    const boost::filesystem::path& GetPath() const { return mPath; }

private:
    boost::filesystem::path mPath;
};

// Keeps the strings of a registry rule. There is no registry on this platform, so it never
// finds anything.
class RegKeyVersionFinder : public VersionFinder
{
public:
    RegKeyVersionFinder(const std::wstring& key, const std::wstring& valueName, const std::wstring& extra);

    bool Get(std::string& version, bool& installed) const override;

    const std::wstring& GetKeyPath() const { return mKeyPath; }
    const std::wstring& GetKeyName() const { return mKeyName; }
    const std::wstring& GetValueName() const { return mValueName; }
    const std::wstring& GetExtra() const { return mExtra; }

private:
    std::wstring mKeyPath;
    std::wstring mKeyName;
    std::wstring mValueName;
    std::wstring mExtra;
};

// The finders of one product, asked in order until one finds a version.
class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet() = default;
    VersionFinderSet(VersionFinderSet&& other) noexcept = default;
    VersionFinderSet& operator=(VersionFinderSet&& other) noexcept;
    VersionFinderSet(const VersionFinderSet&) = delete;
    VersionFinderSet& operator=(const VersionFinderSet&) = delete;
    ~VersionFinderSet() override;

    // Leaves the found version, or kUnknownVersion when some finder saw the product but could
    // not read its version, or kNotInstalled when none saw it.
    bool Get(std::string& version, bool& installed) const override;

    // Takes ownership; a null finder is ignored.
    void Add(std::unique_ptr<VersionFinder> finder);
    std::size_t Size() const { return mFinders.size(); }
    const VersionFinder* At(std::size_t index) const { return mFinders.at(index).get(); }

private:
    void DestroyFinders() noexcept;

    std::vector<std::unique_ptr<VersionFinder>> mFinders;
};

} // namespace UpdateManager
} // namespace Norvale

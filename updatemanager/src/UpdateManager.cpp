/*
 * Keeps the table of products keyed by (SKU, type) and carries each one from catalogue refresh
 * through download to install. A refresh takes local versions from the scanner (or from the
 * caller), asks the release server for each product's latest description, records how that request
 * went, may swap in a delta image that starts from the installed version, and then re-derives
 * every installer's target file and status. A periodic ProcessState tick moves each installer
 * along its states by reading its background download job. ProcessCompletedInstallers collects
 * results from the install thread. A failure on the delta path falls back once to the full image.
 * Listeners learn of each change through events.
 */
#include "updatemanager/src/UpdateManager.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "basictools/CSingleton.h"
#include "basictools/CTiming.h"
#include "basictools/logger/CLog.h"
#include "platform/system/SystemCommands.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/InstallThread.h"
#include "updatemanager/src/resources/ProductResources.h"

namespace fs = boost::filesystem;

namespace Norvale::UpdateManager {

namespace {

// The log category used for every message here, and the category whose debug level LogData checks.
const char* const kCategory = "update_manager";

template <typename... Args>
void Log(ELogLevel level, const Args&... args)
{
    CSingleton<CLog>::getInstance()->buildLog(kCategory, level, args...);
}

// True when `p` names a directory itself (a symbolic link is not followed: removing
// a link only ever removes the link).
bool IsDirectoryEntry(const fs::path& p)
{
    // Errors go into `ec`, so a path that cannot be examined reads as "not a directory".
    boost::system::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The version that the record of the product folder `folder` (below the install target) names for
// `sku`; "" when there is no such record. The folder comes from the catalogue: only a plain relative
// path is looked at.
std::string InstalledVersion(const std::string& folder, const std::string& sku)
{
    // Absolute paths and paths with a trailing slash are refused: "/opt/x" and "x/" both give "".
    if (folder.empty() || folder.front() == '/' || folder.back() == '/')
        return std::string();
    // Any "." or ".." component refuses the folder, so "a/../b" gives "" and the record lookup
    // never leaves the install target.
    for (const fs::path& part : fs::path(folder))
    {
        if (part == "." || part == ".." || part.empty())
            return std::string();
    }
    try
    {
        // Only a regular file of at most 4096 bytes is read; anything larger, or of any other
        // kind, counts as no record.
        const fs::path record = fs::path(Platform::System::InstallTarget()) / folder / ".norvale-installed";
        if (!fs::is_regular_file(record) || fs::file_size(record) > 4096)
            return std::string();
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(record.string(), tree);
        // A record that names another SKU counts as no record for this one.
        if (tree.get<std::string>("sku", "") != sku)
            return std::string();
        return tree.get<std::string>("version", "");
    }
    catch (const std::exception&)
    {
        // A missing path, a filesystem error or malformed JSON from read_json all end up here, as
        // "no installed version".
        return std::string();
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Construction

UpdateManager::UpdateManager(const std::string& definitionFile, const std::string& server, const std::string& platform)
    : mScanner(fs::path(definitionFile))
    , mServer(server)
    , mProducts()
    , mOnlineMode(true)
    , mPlatform(platform)
    , mDownloadDirectory()
{
    Log(kLogInfo, " Initialize UpdateManager");
    // A leading "~" is replaced by HOME when it is set: with HOME=/home/u the folder becomes
    // "/home/u/Downloads/". Without HOME the literal "~/Downloads/" remains.
    mDownloadDirectory = "~/Downloads/";
    if (!mDownloadDirectory.empty() && mDownloadDirectory[0] == '~')
    {
        if (const char* home = std::getenv("HOME"))
        {
            mDownloadDirectory = std::string(home) + mDownloadDirectory.substr(1);
        }
    }
}

UpdateManager::~UpdateManager()
{
    Log(kLogInfo, " Terminate UpdateManager");
    // The install thread holds raw pointers into mProducts: it must be joined
    // before the table goes away.
    CSingleton<InstallThread>::getInstance();
    CSingleton<InstallThread>::destroyInstance();
}

// ---------------------------------------------------------------------------
// Catalogue refresh

void UpdateManager::Init()
{
    // Initialising is a full refresh of every scanned product.
    Update();
}

void UpdateManager::Update()
{
    Log(kLogInfo, "Create update manager data");
    // The scan decides which products are asked for: a product already in the table but missing
    // from the scan keeps its old description, yet its status is still recomputed below, since the
    // whole table is passed.
    const VersionMap versions = mScanner.Scan();
    ProcessProductInfo(versions);
    UpdateProductStatus(mProducts.begin(), mProducts.end());
}

void UpdateManager::Update(const std::string& sku, const std::string& type)
{
    Update(ProductKey(sku, type));
}

void UpdateManager::Update(const ProductKey& key)
{
    VersionMap versions;
    // Soft products are rescanned from disk. Other types keep the local version already stored, so
    // an unknown non-soft key gives an empty map and the status step below does nothing.
    if (key.second == ProductType::kSoft)
    {
        versions[key] = mScanner.Scan(key.first).second;
    }
    else
    {
        const auto it = mProducts.find(key);
        if (it != mProducts.end())
        {
            versions[key] = it->second.description.localVersion;
        }
    }
    ProcessProductInfo(versions);
    UpdateProductStatus(mProducts.find(key));
}

void UpdateManager::AddProduct(const std::string& sku, const std::string& type, const std::string& localVersion)
{
    AddProduct(ProductKey(sku, type), localVersion);
}

void UpdateManager::AddProduct(const ProductKey& key, const std::string& localVersion)
{
    // Creates the row if needed, or refreshes it with the caller's local version in place of a
    // scan.
    ProcessProductInfo(VersionMap{{key, localVersion}});
    UpdateProductStatus(mProducts.find(key));
}

void UpdateManager::ProcessProductInfo(const VersionMap& versions)
{
    CTiming timing("ProcessProductInfo", true);
    Log(kLogInfo, " Getting descriptions for all products");
    // A local copy: a connection failure stops the catalogue requests for the rest of this pass
    // only, while mOnlineMode stays as it was.
    bool online = mOnlineMode;
    HttpResourceClient client;

    for (const auto& [key, localVersion] : versions)
    {
        auto it = mProducts.find(key);
        if (it == mProducts.end())
        {
            // A new row's worker is named "type/SKU", e.g. "soft/ABC".
            it = mProducts.try_emplace(key, key.second + "/" + key.first).first;
        }
        ProductDescription& description = it->second.description;
        description.sku = key.first;
        description.type = key.second;
        // These three fields are set even offline, so an offline pass updates local versions and
        // leaves the catalogue fields as they were.
        description.localVersion = localVersion;

        if (!online)
        {
            // Offline, no outcome is recorded: the one from the last online pass stays in
            // mCatalogueOutcomes.
            continue;
        }

        const std::string url = mServer + ProductResources::CreatePath(key.first, key.second, mPlatform, "latest");
        CatalogueOutcome& outcome = mCatalogueOutcomes[key];
        // Each request starts as "answered", with the URL's password masked; `fail` then
        // overwrites only its kind and detail.
        outcome = CatalogueOutcome{CatalogueOutcome::kAnswered, HttpClient::MaskPassword(url), ""};
        const auto fail = [&outcome](CatalogueOutcome::Kind kind, const std::string& detail) {
            outcome.kind = kind;
            outcome.detail = detail;
        };
        boost::property_tree::ptree tree;
        bool received = false;
        try
        {
            received = client.Get(url, tree, std::function<void(double)>());
        }
        catch (const std::exception& e)
        {
            // An unparsable server base must not abort the whole refresh (nor the
            // tick that asked for it): count it as a failed request of this product.
            Log(kLogError, " Could not get product information for ", key.first, ": ", e.what());
            fail(CatalogueOutcome::kUnreachable, e.what());
            continue;
        }

        if (received)
        {
            ProductResources resources(tree);
            // An empty "resources" list means the service has no release (not found); any other
            // invalid shape counts as a malformed answer.
            if (!resources.IsValidResources())
            {
                Log(kLogWarning, " Could not get product information for ", key.first, ": invalid resource data");
                const auto list = tree.get_child_optional("resources");
                if (list && list->empty())
                {
                    fail(CatalogueOutcome::kNotFound, "the service lists no release");
                }
                else
                {
                    fail(CatalogueOutcome::kInvalidAnswer, "malformed resource list");
                }
                continue;
            }
            const boost::property_tree::ptree& properties = resources.GetProductProperties();
            // The new description is built apart from the stored one, so a failed Create leaves
            // the previous catalogue data in place, with only SKU, type and local version updated.
            ProductDescription fresh{};
            ProductDescriptionFactory factory;
            if (factory.Create(key.first, key.second, localVersion, properties, fresh))
            {
                description = std::move(fresh);
                // ChooseDelta may replace the permalink, size and checksum just received with
                // those of a delta.
                ChooseDelta(it->second);
            }
            else
            {
                Log(kLogWarning, " Could not get product information for ", key.first, ": invalid description data");
                // When the answer names a different SKU, the detail quotes it; otherwise the
                // description lacked required data.
                const std::string sku = properties.get<std::string>("product_sku", "");
                fail(CatalogueOutcome::kInvalidAnswer, sku != key.first ? "it describes product \"" + sku + "\""
                                                                        : "the product description is incomplete");
            }
        }
        else if (client.GetResult() == HttpClient::kResultConnectionFailed)
        {
            Log(kLogError, " Could not connect to resources server.");
            fail(CatalogueOutcome::kUnreachable, client.LastError());
            // The products still to come in this pass get their local version set, but no request
            // and no new outcome.
            online = false;
        }
        else
        {
            Log(kLogError, " Could not get product information for ", key.first,
                ": invalid response (no response or invalid json format");
            // Only an HTTP 404 is taken as "not found"; any other bad response is an invalid
            // answer.
            fail(client.GetStatusCode() == 404 ? CatalogueOutcome::kNotFound : CatalogueOutcome::kInvalidAnswer,
                 client.LastError());
        }
    }
}

void UpdateManager::UpdateProductStatus(ProductMap::iterator product)
{
    // The single-product callers pass find() results, so an unknown key ends here without any
    // event.
    if (product == mProducts.end())
    {
        return;
    }
    UpdateProductStatus(product, std::next(product));
}

void UpdateManager::UpdateProductStatus(ProductMap::iterator first, ProductMap::iterator last)
{
    // Listeners may add products while the range is processed; only the products
    // of the range as it was on entry are updated.
    std::vector<ProductMap::iterator> range;
    for (auto it = first; it != last; ++it)
    {
        range.push_back(it);
    }

    for (const auto& it : range)
    {
        const ProductKey& key = it->first;
        ProductDescription& d = it->second.description;
        Installer& i = it->second.installer;
        // The installer file is the permalink's last path segment under the current download
        // folder.
        const fs::path file = GetOutputFileFromUrl(d.permalink);
        if (i.IsInitialized())
        {
            // A changed URL or file (a new release, a delta chosen or dropped, another download
            // folder) retargets the installer. This is skipped while a download or install is
            // running or paused, so those keep their old file until a later refresh.
            if (i.GetDownloadURL() != d.permalink || i.GetFile() != file)
            {
                const UpdateStatus status = i.GetStatus();
                if (status != kDownloadInProgress && status != kDownloadPaused && status != kInstallerStart &&
                    status != kInstallInProgress)
                {
                    i.SetURLAndFile(d.permalink, file);
                }
            }
            i.ComputeStatus(d.localVersion, d.version);
            // An update this OS cannot run is shown as unsupported rather than "update needed".
            if (i.GetStatus() == kUpdateNeeded && !d.IsOsSupported())
            {
                i.SetStatus(kOsNotSupported);
            }
        }
        else
        {
            // A product seen for the first time starts from kUnknown, and only such new rows get a
            // ProductChangedEvent here.
            i.Init(d.permalink, file, kUnknown, d.localVersion, d.version);
            if (i.GetStatus() == kUpdateNeeded && !d.IsOsSupported())
            {
                i.SetStatus(kOsNotSupported);
            }
            EventSource<ProductChangedEvent>::NotifyListeners(ProductChangedEvent{key.first, key.second});
        }
    }

    LogData();
    // The list event is sent once per call, even for an empty range.
    EventSource<ProductListChangedEvent>::NotifyListeners(ProductListChangedEvent{});
}

boost::filesystem::path UpdateManager::GetOutputFileFromUrl(const std::string& url) const
{
    const std::string::size_type slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    // "." and ".." are not file names: appending them would point the installer
    // file at the download folder itself or at its parent, which a cancel would
    // then try to delete. They get the folder itself, as a URL ending in "/" does.
    if (name == "." || name == "..")
    {
        name.clear();
    }
    fs::path result(mDownloadDirectory);
    if (!name.empty())
    {
        result /= name;
    }
    return result;
}

void UpdateManager::LogData() const
{
    // Returns before formatting anything when debug output is off for this category.
    if (!CSingleton<CLog>::getInstance()->IsEnabled(kCategory, kLogDebug))
    {
        return;
    }
    Log(kLogDebug, "  Local computed data:");
    for (const auto& [key, model] : mProducts)
    {
        const ProductDescription& d = model.description;
        Log(kLogDebug, "Data for ", d.name, ":",               //
            "\n  URL:            ", d.permalink,               //
            "\n  SKU:            ", d.sku,                     //
            "\n  Type:           ", d.type,                    //
            "\n  Local version:  ", d.localVersion,            //
            "\n  Latest Version: ", d.version,                 //
            "\n  Installer File: ", model.installer.GetFile(), //
            "\n  Status:         ", ToString(model.installer.GetStatus()));
    }
}

// ---------------------------------------------------------------------------
// Queries and settings

const ProductModel& UpdateManager::GetProduct(const ProductKey& key) const
{
    // at() throws std::out_of_range for a key not in the table.
    return mProducts.at(key);
}

const ProductModel& UpdateManager::GetProduct(const std::string& sku, const std::string& type) const
{
    return GetProduct(ProductKey(sku, type));
}

const UpdateManager::ProductMap& UpdateManager::GetProducts() const
{
    return mProducts;
}

CatalogueOutcome UpdateManager::GetCatalogueOutcome(const ProductKey& key) const
{
    const auto it = mCatalogueOutcomes.find(key);
    // A key never asked for online gets a default-constructed outcome.
    return it == mCatalogueOutcomes.end() ? CatalogueOutcome{} : it->second;
}

void UpdateManager::SetOnlineMode(bool online)
{
    // Read at the start of the next ProcessProductInfo; a pass already running keeps its own copy.
    mOnlineMode = online;
}

bool UpdateManager::SetDownloadDirectory(const std::string& directory)
{
    if (directory == mDownloadDirectory)
    {
        // The same folder returns true without recomputing anything.
        return true;
    }
    for (const auto& [key, model] : mProducts)
    {
        const UpdateStatus status = model.installer.GetStatus();
        // A running download or install blocks the change. A paused download does not, but
        // UpdateProductStatus then leaves its file where it was.
        if (status == kDownloadInProgress || status == kInstallerStart || status == kInstallInProgress)
        {
            return false;
        }
    }
    mDownloadDirectory = directory;
    // Every installer's file is derived again under the new folder.
    UpdateProductStatus(mProducts.begin(), mProducts.end());
    return true;
}

// ---------------------------------------------------------------------------
// State processing

void UpdateManager::ProcessState()
{
    for (auto& [key, model] : mProducts)
    {
        ProcessProductState(key, model);
    }
}

void UpdateManager::ProcessProductState(const ProductKey& key, ProductModel& model)
{
    const ProductDescription& d = model.description;
    Installer& i = model.installer;
    // The job is shared with every copy of this model, so its status reflects the one download for
    // this product.
    DownloaderBackgrounder& job = *model.downloader;
    const UpdateStatus s = i.GetStatus();
    // Decides whether a status change found at the end of the tick raises a ProductChangedEvent;
    // it is cleared for states not handled here and where the step already notified.
    bool checkChange = true;

    // Nothing that goes wrong with one product may end the tick: the other
    // products still have to be processed, and the caller's timer does not catch.
    try
    {
        switch (s)
        {
        case kDownloadInProgress:
            // The job's status is atomic and is read once here; the progress and checksum below
            // are read separately.
            switch (job.mStatus.load())
            {
            case DownloaderBackgrounder::kDownloadIdle:
                break;
            case DownloaderBackgrounder::kDownloading:
                // While bytes arrive, listeners get the progress on every tick, and the installer
                // status stays in progress.
                EventSource<DownloadProgressEvent>::NotifyListeners(
                    DownloadProgressEvent{key.first, key.second, job.mProgress.load(), false});
                break;
            // A stopped job leaves the product paused; LaunchDownload can resume it from the
            // installer's starting position.
            case DownloaderBackgrounder::kDownloadStopped:
            case 3:
                i.SetStatus(kDownloadPaused);
                break;
            case DownloaderBackgrounder::kDownloadCompleted:
                try
                {
                    // The checksum the job computed is handed to the installer, which throws when
                    // it cannot confirm the download.
                    i.ConfirmDownload(job.mChecksum);
                }
                catch (const std::exception& e)
                {
                    // Without its confirm file the download is not trusted; report the
                    // product as failed rather than leaving it "in progress" forever.
                    Log(kLogError, "Could not confirm the download of product ", d.sku, " (", d.type, ") in ",
                        i.GetConfirmFile(), ": ", e.what());
                    // On the delta path this restarts with the full image; for a full image, or
                    // when no fallback can start, the product shows a download error.
                    if (!FallBackToFullImage(key, std::string("its confirm file: ") + e.what()))
                        i.SetStatus(kDownloadError);
                    break;
                }
                i.SetStatus(kInstallerAvailable);
                if (model.installAfterFallback)
                {
                    // The window asked for the install already, for the delta; the full image goes
                    // the same way without asking again.
                    model.installAfterFallback = false;
                    // Passes silent as true; the status moves straight on to kInstallerStart with
                    // no change event in this tick, and the next tick starts the install.
                    LaunchInstall(key, true);
                    checkChange = false;
                    break;
                }
                EventSource<DownloadProgressEvent>::NotifyListeners(
                    DownloadProgressEvent{key.first, key.second, 100.0, true});
                // The catalogue moved on while this file was downloading, so the product is
                // refreshed and its installer can be retargeted.
                if (d.permalink != i.GetDownloadURL())
                {
                    Update(key);
                }
                break;
            case DownloaderBackgrounder::kDownloadFailed:
                // A job failure is handled like a failed confirm: a fallback for a delta,
                // otherwise a download error.
                if (!FallBackToFullImage(key, "its download or check failed: " + job.LastError()))
                    i.SetStatus(kDownloadError);
                break;
            default:
                checkChange = false;
                break;
            }
            break;
        case kDownloadPaused:
        case kInstallerAvailable:
            // Recomputing lets a paused download or a waiting installer drop back to "up to date"
            // once the local version catches up.
            i.ComputeStatus(d.localVersion, d.version);
            break;
        case kInstallerStart:
            // The status is set before StartInstall, so a later tick does not reach the
            // kInstallerStart case and start the same install again.
            i.SetStatus(kInstallInProgress);
            i.StartInstall();
            break;
        case kInstallComplete:
            // While the status stays complete, listeners are notified on every tick.
            EventSource<ProductChangedEvent>::NotifyListeners(ProductChangedEvent{key.first, key.second});
            break;
        case kOsNotSupported:
            checkChange = false;
            break;
        case kUnknown:
        case kUpToDate:
        case kUpdateNeeded:
        case kDownloadError:
        case kInstallInProgress:
        case kError:
            break;
        default:
            checkChange = false;
            break;
        }
    }
    catch (const std::exception& e)
    {
        // The error is only logged, and checkChange still applies, so a status changed before the
        // throw is still reported.
        Log(kLogError, "Error while processing the state of product ", d.sku, " (", d.type, "): ", e.what());
    }
    catch (...)
    {
        Log(kLogError, "Unknown error while processing the state of product ", d.sku, " (", d.type, ")");
    }

    if (checkChange)
    {
        // Compared with the status read at the start of this tick.
        const UpdateStatus now = i.GetStatus();
        if (now != s)
        {
            Log(kLogInfo, "State for product ", d.sku, " (", d.type, ") switch from ", ToString(s), " to ",
                ToString(now));
            EventSource<ProductChangedEvent>::NotifyListeners(ProductChangedEvent{key.first, key.second});
        }
    }
}

void UpdateManager::ProcessCompletedInstallers()
{
    // At most one finished installer is handled per call.
    InstallThread* thread = CSingleton<InstallThread>::getInstance();
    if (!thread->HasOutputCommand())
    {
        return;
    }
    Installer* finished = thread->PopOutputCommand();
    if (finished == nullptr)
    {
        return;
    }
    const fs::path file = finished->GetFile();

    auto match = mProducts.end();
    // The product is matched by installer file path; the first row with that file wins.
    for (auto it = mProducts.begin(); it != mProducts.end(); ++it)
    {
        if (it->second.installer.GetFile() == file)
        {
            match = it;
            break;
        }
    }
    if (match == mProducts.end())
    {
        Log(kLogError, " Could not find product information for ", file, " to process completed installer");
        return;
    }
    // A held failure exists only for installs that LaunchInstall started with a delta chosen.
    if (finished->TakeHeldFailure())
    {
        // A delta's failed install: the full image is downloaded and installed in its place, and
        // only if that cannot start does the failure stand.
        const ProductKey failed(match->second.description.sku, match->second.description.type);
        if (FallBackToFullImage(failed, "the helper refused or could not install it (for one, a base that differs)"))
        {
            // The tick installs the full image as soon as its download is confirmed, without a
            // second request from the window.
            match->second.installAfterFallback = true;
            EventSource<ProductChangedEvent>::NotifyListeners(ProductChangedEvent{failed.first, failed.second});
            return;
        }
        // When no fallback can start, the delta's install is reported as an error.
        finished->SetStatus(kError);
    }

    const UpdateStatus result = finished->GetStatus();
    Log(kLogInfo, "Installation of ", match->second.description.name, file, " complete with status ", ToString(result));

    const ProductKey key(match->second.description.sku, match->second.description.type);
    EventSource<ProductChangedEvent>::NotifyListeners(ProductChangedEvent{key.first, key.second});
    try
    {
        // The refresh reads the local version again, so a successful install should now show "up
        // to date".
        Update(key);
    }
    catch (const std::exception& e)
    {
        // The finished install is still reported, with the status as it stands.
        Log(kLogError, "Could not refresh product ", key.first, " (", key.second, ") after its install: ", e.what());
    }

    const auto it = mProducts.find(key);
    if (it != mProducts.end())
    {
        // Both conditions must hold: a completed install whose refreshed status is still "update
        // needed" (the scanner sees the old version) is reported as a failure.
        const bool success = result == kInstallComplete && it->second.installer.GetStatus() == kUpToDate;
        EventSource<InstallFinishedEvent>::NotifyListeners(InstallFinishedEvent{key.first, key.second, success});
        Log(kLogNotice, "Install of product '", key.second, "/", key.first, "' ",
            success ? "succeeded" : "failed or was cancelled");
    }
    else
    {
        Log(kLogError, "Product '", key.first, "' disapeared after install.");
        // With the row gone, the install is reported as failed.
        EventSource<InstallFinishedEvent>::NotifyListeners(InstallFinishedEvent{key.first, key.second, false});
    }
}

// ---------------------------------------------------------------------------
// Commands

bool UpdateManager::LaunchDownload(const std::string& sku, const std::string& type, bool force)
{
    return LaunchDownload(ProductKey(sku, type), force);
}

void UpdateManager::LaunchDownload()
{
    for (const auto& entry : mProducts)
    {
        // Each product is tried unforced; those not ready for a download are logged and skipped.
        LaunchDownload(entry.first, false);
    }
}

bool UpdateManager::LaunchDownload(const ProductKey& key, bool force)
{
    const auto it = mProducts.find(key);
    if (it == mProducts.end())
    {
        Log(kLogError, "Could not find product info for ", key.first, " while launching download");
        return false;
    }
    const ProductDescription& d = it->second.description;
    Installer& i = it->second.installer;

    // The recomputed status never says "download error" (a failed file on disk
    // reads as a paused download), so the failure is noted first: a failed
    // download starts over instead of resuming from its rejected bytes.
    const bool failed = i.GetStatus() == kDownloadError;
    // Recomputed from the versions and the file on disk, so a stale status cannot decide whether
    // to launch.
    i.ComputeStatus(d.localVersion, d.version);
    // The same OS rule as a refresh, or an unforced launch would fetch an update
    // this OS cannot run.
    if (i.GetStatus() == kUpdateNeeded && !d.IsOsSupported())
    {
        i.SetStatus(kOsNotSupported);
    }
    UpdateStatus s = i.GetStatus();
    // A failed, errored or forced download first loses its file and confirm file, so it starts
    // again from zero; CancelDownload recomputes the status.
    if (failed || s == kDownloadError || force)
    {
        CancelDownload(key);
        s = i.GetStatus();
    }
    // A forced launch goes ahead whatever the status, even "up to date".
    if (!force && s != kUpdateNeeded && s != kDownloadPaused && s != kDownloadError)
    {
        Log(kLogWarning, " Attempt to launch download for ", d.name, " (", d.type, "/", d.sku, ") but status is ",
            ToString(s));
        return false;
    }

    const fs::path dir = i.GetFile().parent_path();
    try
    {
        // Only the last missing level is created, and only when its parent is an existing
        // directory; otherwise the download is started anyway.
        if (!dir.empty() && !fs::exists(dir))
        {
            const fs::path parent = dir.parent_path();
            if (fs::exists(parent) && fs::is_directory(parent))
            {
                if (!fs::create_directory(dir))
                {
                    Log(kLogError, "Can't create download dir '", dir, "'.");
                    return false;
                }
            }
        }
    }
    catch (const fs::filesystem_error& e)
    {
        Log(kLogError, "Can't create download dir '", dir, "': ", e.what());
        return false;
    }

    Log(kLogInfo, " Launch download for ", d.name, " (", d.type, "/", d.sku, ")");

    // URL and file come from the installer, the expected checksum and size from the description,
    // which may be those of a delta.
    DownloaderBackgrounder::Data data;
    data.mUrl = i.GetDownloadURL();
    data.mPath = i.GetFile().string();
    data.mExpectedChecksum = d.checksum;
    data.mExpectedSize = static_cast<std::int64_t>(d.size);
    // The resume offset the installer reports; after a cancel the file is gone.
    data.mStartingPosition = static_cast<std::int64_t>(i.GetStartingPosition());
    it->second.downloader->StartDownload(data);

    // The status changes at once; later ticks follow the job's own status.
    i.SetStatus(kDownloadInProgress);
    return true;
}

bool UpdateManager::StopDownload(const std::string& sku, const std::string& type, bool wait)
{
    return StopDownload(ProductKey(sku, type), wait);
}

bool UpdateManager::StopDownload(const ProductKey& key, bool wait)
{
    const auto it = mProducts.find(key);
    if (it == mProducts.end())
    {
        Log(kLogError, "Could not find product info for ", key.first, " while stopping download");
        return false;
    }
    Log(kLogInfo, "Stop download for ", it->second.description.name, " (", it->second.description.sku, ")");
    // `wait` is passed through to the job; CancelDownload passes true.
    it->second.downloader->StopDownload(wait);
    return true;
}

bool UpdateManager::CancelDownload(const std::string& sku, const std::string& type)
{
    return CancelDownload(ProductKey(sku, type));
}

bool UpdateManager::CancelDownload(const ProductKey& key)
{
    // An unknown key fails here and nothing is removed.
    if (!StopDownload(key, true))
    {
        return false;
    }
    try
    {
        ProductModel& model = mProducts.at(key);
        Installer& i = model.installer;
        const fs::path file = i.GetFile();
        const fs::path confirm = i.GetConfirmFile();
        // A URL without a file name leaves the download folder as the "file":
        // never delete a directory in place of an installer.
        for (const fs::path& entry : {file, confirm})
        {
            if (IsDirectoryEntry(entry))
            {
                Log(kLogError, "Not removing ", entry, " for product ", model.description.sku,
                    ": a directory is no installer file");
                return false;
            }
        }
        // boost's remove returns false for a file that does not exist, so a missing file or
        // confirm file is not an error.
        fs::remove(file);
        fs::remove(confirm);
        // With the files gone, the recomputed status no longer sees a partial download.
        i.ComputeStatus(model.description.localVersion, model.description.version);
        return true;
    }
    catch (...)
    {
        // Any error leaves the files and the status as they were at that point and returns false.
        return false;
    }
}

bool UpdateManager::IsDownloading(const std::string& sku, const std::string& type) const
{
    return IsDownloading(ProductKey(sku, type));
}

bool UpdateManager::IsDownloading(const ProductKey& key) const
{
    const auto it = mProducts.find(key);
    if (it == mProducts.end())
    {
        return false;
    }
    // Only a job that is currently receiving counts; a paused, stopped or completed job does not.
    return it->second.downloader->mStatus.load() == DownloaderBackgrounder::kDownloading;
}

bool UpdateManager::LaunchInstall(const std::string& sku, const std::string& type, bool silent)
{
    return LaunchInstall(ProductKey(sku, type), silent);
}

bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent)
{
    const auto it = mProducts.find(key);
    if (it == mProducts.end())
    {
        Log(kLogWarning, "Could not find product info for ", key.first, " while launching install");
        return false;
    }
    const ProductDescription& d = it->second.description;
    Installer& i = it->second.installer;
    // The install is only queued here: kInstallerStart is taken up by the next ProcessState tick,
    // which calls StartInstall.
    if (i.GetStatus() == kInstallerAvailable)
    {
        Log(kLogInfo, "Launch download for ", d.name, " (", d.sku, ")");
        i.SetSilent(silent);
        // A delta's failure is answered with the full image, so it is held until then.
        i.HoldFailure(!it->second.delta.from.empty());
        i.SetStatus(kInstallerStart);
        return true;
    }
    Log(kLogWarning, "Attempt to launch installer for ", d.name, " (", d.sku, ") but installer is not available.");
    return false;
}

// ---------------------------------------------------------------------------
// Deltas

void UpdateManager::ChooseDelta(ProductModel& model)
{
    ProductDescription& d = model.description;
    // The previous choice is kept so that a delta that was just installed stays chosen.
    const std::string previous = model.delta.from;
    // The choice is cleared on every refresh, because the description has just been rebuilt from
    // the catalogue and holds the full image again.
    model.delta = ProductModel::DeltaChoice{};
    // Once declined, a product never takes a delta again through this model.
    if (model.deltaDeclined)
        return;
    // The first offer that matches wins; the rest are not looked at.
    for (const DeltaOffer& offer : d.deltas)
    {
        // Just installed, the delta stays the product's download until the window removes it.
        const bool justInstalled = previous == offer.fromVersion && model.installer.GetStatus() == kInstallComplete;
        const std::string installed = InstalledVersion(offer.folder, d.sku);
        // An offer is taken only when the record's installed version equals its starting version:
        // installed "2.0" takes an offer from "2.0", but not one from "1.9".
        if (!justInstalled && (installed.empty() || installed != offer.fromVersion))
            continue;
        Log(kLogInfo, "Taking the delta from the installed ", offer.fromVersion, " of ", d.sku, ": ", offer.permalink);
        // The full image's address, size and checksum are saved before being overwritten, for
        // FallBackToFullImage.
        model.delta = ProductModel::DeltaChoice{offer.fromVersion, d.permalink, d.size, d.checksum};
        d.permalink = offer.permalink;
        d.size = offer.size;
        d.checksum = offer.checksum;
        return;
    }
}

bool UpdateManager::FallBackToFullImage(const ProductKey& key, const std::string& why)
{
    const auto it = mProducts.find(key);
    // Without a chosen delta there is nothing to fall back to, and the caller treats the failure
    // as final.
    if (it == mProducts.end() || it->second.delta.from.empty())
        return false;
    ProductModel& model = it->second;
    ProductDescription& d = model.description;
    Log(kLogWarning, "The delta from ", model.delta.from, " for ", d.sku, " is not used: ", why,
        "; downloading the full image");
    // The delta's file and its confirm file go; then the same job takes the full image.
    CancelDownload(key);
    d.permalink = model.delta.permalink;
    d.size = model.delta.size;
    d.checksum = model.delta.checksum;
    model.delta = ProductModel::DeltaChoice{};
    // Declining keeps ChooseDelta from picking a delta again on the next refresh.
    model.deltaDeclined = true;
    // The installer is retargeted to the full image's file, since the status refresh would skip it
    // while a download is under way.
    model.installer.SetURLAndFile(d.permalink, GetOutputFileFromUrl(d.permalink));
    // A forced launch, so the status left behind by the cancel does not block it; the result says
    // whether the full download started.
    return LaunchDownload(key, true);
}
} // namespace Norvale::UpdateManager

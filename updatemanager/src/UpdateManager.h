#pragma once

#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

#include "basictools/eventsystem.h"
#include "updatemanager/src/ProductModel.h"
#include "updatemanager/src/UpdateManagerEvent.h"
#include "updatemanager/src/UpdateStatus.h"
#include "updatemanager/src/scanner/Scanner.h"

namespace Norvale::UpdateManager {

// How the last catalogue request for a product ended, so that a failure can be
// told to the user in plain words.
struct CatalogueOutcome
{
    enum Kind
    {
        kNotAsked,      // no request was made (offline, or not yet)
        kAnswered,      // a usable description arrived
        kUnreachable,   // no answer: connection refused, timed out, bad address
        kNotFound,      // the service knows no such product
        kInvalidAnswer, // an answer, but not one that describes the product
    };
    Kind kind = kNotAsked;
    std::string url;    // the request, password masked
    std::string detail; // what went wrong, in a few words; "" when nothing did
};

// The update engine: the product table, its refresh from the local scanner and
// the resources service, and the per-tick state processing that drives the
// download jobs and the install thread.
//
// Threading: every operation runs on the caller's (GUI) thread and must never
// run on two threads at once; events are delivered synchronously on that thread
// and listeners may call back in. The download workers and the install thread
// only meet the manager through atomics of the job and the installer record.
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>
{
public:
    using ProductMap = std::map<ProductKey, ProductModel>;
    using VersionMap = std::map<ProductKey, std::string>;

    // Platform segment of every request path.
    inline static const std::string kNativePlatform = "mac";

    // Lets `manager.AddListener(listener)` pick the source by the listener's type.
    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<InstallFinishedEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;
    using EventSource<InstallFinishedEvent>::RemoveListener;

    UpdateManager(const std::string& definitionFile, const std::string& server, const std::string& platform);
    ~UpdateManager() override;

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Catalogue refresh and product table.
    void Init();
    void Update();
    void Update(const std::string& sku, const std::string& type);
    void Update(const ProductKey& key);
    void AddProduct(const std::string& sku, const std::string& type, const std::string& localVersion);
    void AddProduct(const ProductKey& key, const std::string& localVersion);

    void ProcessProductInfo(const VersionMap& versions);
    void UpdateProductStatus(ProductMap::iterator product);
    void UpdateProductStatus(ProductMap::iterator first, ProductMap::iterator last);
    boost::filesystem::path GetOutputFileFromUrl(const std::string& url) const;
    void LogData() const;

    // Throws std::out_of_range when the key is not in the table.
    const ProductModel& GetProduct(const ProductKey& key) const;
    const ProductModel& GetProduct(const std::string& sku, const std::string& type) const;
    const ProductMap& GetProducts() const;
    // kNotAsked for a product never asked for.
    CatalogueOutcome GetCatalogueOutcome(const ProductKey& key) const;

    void SetOnlineMode(bool online);
    bool SetDownloadDirectory(const std::string& directory);

    // State processing (one tick each) and commands.
    void ProcessState();
    void ProcessCompletedInstallers();

    bool LaunchDownload(const ProductKey& key, bool force);
    bool LaunchDownload(const std::string& sku, const std::string& type, bool force);
    void LaunchDownload();
    bool StopDownload(const ProductKey& key, bool wait);
    bool StopDownload(const std::string& sku, const std::string& type, bool wait);
    bool CancelDownload(const ProductKey& key);
    bool CancelDownload(const std::string& sku, const std::string& type);
    bool IsDownloading(const ProductKey& key) const;
    bool IsDownloading(const std::string& sku, const std::string& type) const;
    bool LaunchInstall(const ProductKey& key, bool silent);
    bool LaunchInstall(const std::string& sku, const std::string& type, bool silent);

private:
    void ProcessProductState(const ProductKey& key, ProductModel& model);
    // Points the description at a delta from the installed release when the catalogue offers one.
    void ChooseDelta(ProductModel& model);
    // After a failure on the delta path: logs why and downloads the full image instead, once.
    // False when the product was not on a delta (the failure then stands).
    bool FallBackToFullImage(const ProductKey& key, const std::string& why);

    Scanner mScanner;
    std::string mServer;
    ProductMap mProducts;
    bool mOnlineMode;
    std::string mPlatform;
    std::string mDownloadDirectory;
    std::map<ProductKey, CatalogueOutcome> mCatalogueOutcomes;
};

} // namespace Norvale::UpdateManager

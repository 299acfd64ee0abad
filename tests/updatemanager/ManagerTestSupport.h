#pragma once

// Shared pieces of the update manager tests: a temporary home folder, a
// recorder of the manager's four kinds of event, the resources answer the
// catalogue service gives, and ticking the state machine until a condition holds.

#include "basictools/eventsystem.h"
#include "tests/support/FaultServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "updatemanager/src/UpdateManager.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ManagerTest {

namespace fs = boost::filesystem;
using namespace Norvale::UpdateManager;

using Norvale::Test::ScopedEnv;

// Records every event of one manager as text, in the order received:
//   "changed SKU/type", "list", "progress SKU/type <progress> <0|1>", "finished SKU/type <0|1>".
class EventRecorder : public Norvale::IEventListener<ProductListChangedEvent>,
                      public Norvale::IEventListener<ProductChangedEvent>,
                      public Norvale::IEventListener<DownloadProgressEvent>,
                      public Norvale::IEventListener<InstallFinishedEvent>
{
public:
    explicit EventRecorder(UpdateManager& manager);
    ~EventRecorder() override;

    void notify(const ProductListChangedEvent& event) override;
    void notify(const ProductChangedEvent& event) override;
    void notify(const DownloadProgressEvent& event) override;
    void notify(const InstallFinishedEvent& event) override;

    std::vector<std::string> Events() const { return mEvents; }
    std::vector<DownloadProgressEvent> Progress() const { return mProgress; }
    std::vector<InstallFinishedEvent> Finished() const { return mFinished; }
    void Clear();

    // Called from notify(ProductChangedEvent), as the window reacts to a change.
    std::function<void(const ProductChangedEvent&)> onChanged;

private:
    UpdateManager& mManager;
    std::vector<std::string> mEvents;
    std::vector<DownloadProgressEvent> mProgress;
    std::vector<InstallFinishedEvent> mFinished;
};

// "/api/resources/soft/<sku>/mac/latest"
std::string ResourcePath(const std::string& sku, const std::string& type = ProductType::kSoft);

struct Release
{
    std::string sku;
    std::string name = "Product";
    std::string version = "1.2";
    std::string permalink;
    uint64_t size = 0;
    std::string checksum;
};

// The resources service's answer for one release (envelope with one entry).
std::string ResourcesAnswer(const Release& release);

// A scanner definition file listing the SKUs with a rule that finds nothing.
void WriteScannerDefinitions(const fs::path& file, const std::vector<std::string>& skus);

// Calls ProcessState until condition() holds, at most `bound`; returns whether it held.
bool TickUntil(UpdateManager& manager, const std::function<bool()>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(30));

// Calls ProcessCompletedInstallers (after ProcessState, as the window's tick does)
// until condition() holds, at most `bound`.
bool TickInstallsUntil(UpdateManager& manager, const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(30));

int64_t FileSize(const fs::path& file);

// A slow body: 16 KiB every 20 ms.
extern const std::string kSlow;
// A body slow enough to be caught in the middle: 8 KiB every 50 ms.
extern const std::string kVerySlow;

// A manager against our fault server, which serves the catalogue and the
// installers, with downloads going to $HOME/Downloads (HOME is a temp folder
// unless a derived fixture sets another one).
class ManagerFixture : public ::testing::Test
{
protected:
    ManagerFixture();
    ~ManagerFixture() override;

    // A fresh manager (the earlier one, if any, is destroyed first).
    UpdateManager& Manager(const std::string& definitions = "");

    // Publishes version `version` of `sku` with an installer of `size` bytes;
    // `fileRule` adds fields to the installer's route.
    Release Publish(const std::string& sku, std::size_t size, const std::string& fileRule = "",
                    const std::string& version = "1.2");
    // The same with the installer's bytes given.
    Release PublishBytes(const std::string& sku, const std::string& bytes, const std::string& fileRule = "",
                         const std::string& version = "1.2");
    // Answers the catalogue request of the release's SKU with it.
    void Announce(const Release& release);

    fs::path Downloads() const;
    fs::path FileOf(const Release& release) const;
    const std::string& ContentOf(const Release& release) const;
    UpdateStatus StatusOf(const ProductKey& key) const;
    int JobStatusOf(const ProductKey& key) const;
    // The requests the server saw for the installer of `release`.
    std::vector<Norvale::Test::FaultServer::Request> DownloadRequests(const Release& release) const;
    // "State for product <sku> (soft) switch from <from> to <to>"
    static std::string StateLine(const std::string& sku, const std::string& from, const std::string& to);

    Norvale::Test::LogCapture mLog{{"update_manager", "download", "install"}};
    Norvale::Test::TempDir mHome{"um-home"};
    Norvale::Test::TempDir mFiles{"um-files"};
    ScopedEnv mHomeEnv;
    Norvale::Test::FaultServer mServer;
    std::map<std::string, std::string> mContent;
    std::unique_ptr<UpdateManager> mManager;
    std::unique_ptr<EventRecorder> mEvents;
};

} // namespace ManagerTest

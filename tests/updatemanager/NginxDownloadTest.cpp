// The catalogue and the installer served by nginx from plain files: the
// manager's view of a real server's answers, ranges included.
#include "tests/updatemanager/ManagerTestSupport.h"

#include "tests/support/NginxServer.h"
#include "tests/support/Wait.h"
#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

using namespace ManagerTest;
using Norvale::Test::Md5Hex;
using Norvale::Test::PatternBytes;
using Norvale::Test::ReadFile;
using Norvale::Test::TempDir;
using Norvale::Test::WriteFile;

namespace {

class NginxDownload : public ::testing::Test
{
protected:
    NginxDownload() : mHomeEnv("HOME", mHome.Path().string())
    {
        mContent = PatternBytes(200000, 7);
        WriteFile(mDocs.Path() / "Product_1_2.dmg", mContent);
        fs::create_directories(mDocs.Path() / "api/resources/soft/S1/mac");
        Release release;
        release.sku = "S1";
        release.name = "Product S1";
        release.permalink = mNginx.Url("/Product_1_2.dmg");
        release.size = mContent.size();
        release.checksum = Md5Hex(mContent);
        WriteFile(mDocs.Path() / "api/resources/soft/S1/mac/latest", ResourcesAnswer(release));
        mManager = std::make_unique<UpdateManager>("", mNginx.Url(""), UpdateManager::kNativePlatform);
    }

    ~NginxDownload() override { mManager.reset(); }

    fs::path File() const { return mHome.Path() / "Downloads" / "Product_1_2.dmg"; }
    UpdateStatus Status() const { return mManager->GetProduct(mKey).installer.GetStatus(); }

    Norvale::Test::LogCapture mLog{{"update_manager", "download"}};
    TempDir mHome{"um-home"};
    TempDir mDocs{"um-docs"};
    ScopedEnv mHomeEnv;
    Norvale::Test::NginxServer mNginx{mDocs.Path().string()};
    std::string mContent;
    const ProductKey mKey{"S1", "soft"};
    std::unique_ptr<UpdateManager> mManager;
};

TEST_F(NginxDownload, TheUpdatersRoadFromCatalogueToConfirmedInstaller)
{
    mManager->AddProduct(mKey, "0.0");
    ASSERT_EQ(Status(), kUpdateNeeded);
    EXPECT_EQ(mManager->GetProduct(mKey).installer.GetFile(), File());

    ASSERT_TRUE(mManager->LaunchDownload(mKey, true));
    ASSERT_TRUE(TickUntil(*mManager, [&] { return Status() != kDownloadInProgress; }));

    EXPECT_EQ(Status(), kInstallerAvailable);
    EXPECT_EQ(ReadFile(File()), mContent);
    EXPECT_TRUE(fs::exists(File().string() + ".confirm"));

    // Cancelled once installed, as the window does: both files go.
    EXPECT_TRUE(mManager->CancelDownload(mKey));
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_FALSE(fs::exists(File().string() + ".confirm"));
    EXPECT_EQ(Status(), kUpdateNeeded);
}

// What a previous run left on disk decides where the next one resumes.
TEST_F(NginxDownload, APartialOrUnconfirmedFileIsResumedWithARange)
{
    struct Case
    {
        const char* label;
        std::size_t onDisk;
        std::string logged; // the access log's line: request, status, bytes, range
    };
    const std::vector<Case> cases = {
        {"partial file", 64000, "GET /Product_1_2.dmg HTTP/1.1 206 136000 \"bytes=64000-\""},
        // The whole file without its confirm file: nginx answers 416 with the
        // total, which completes the download without moving a byte.
        {"complete but unconfirmed", 200000, "GET /Product_1_2.dmg HTTP/1.1 416 "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        fs::create_directories(File().parent_path());
        WriteFile(File(), mContent.substr(0, c.onDisk));
        fs::remove(File().string() + ".confirm");
        mManager->AddProduct(mKey, "0.0");
        ASSERT_EQ(Status(), kDownloadPaused);
        EXPECT_EQ(mManager->GetProduct(mKey).installer.GetStartingPosition(), c.onDisk);

        ASSERT_TRUE(mManager->LaunchDownload(mKey, false));
        ASSERT_TRUE(TickUntil(*mManager, [&] { return Status() != kDownloadInProgress; }));

        EXPECT_EQ(Status(), kInstallerAvailable);
        EXPECT_EQ(ReadFile(File()), mContent);
        // nginx writes its log line once the answer is out.
        EXPECT_TRUE(Norvale::Test::WaitFor([&] { return mNginx.AccessLog().find(c.logged) != std::string::npos; }))
            << mNginx.AccessLog();
    }
}

} // namespace

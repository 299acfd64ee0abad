// The product table and its refresh against our fault server on 127.0.0.1:
// requests, events, failures of the resources service, the download file rule
// and the debug dump.
#include "tests/updatemanager/ManagerTestSupport.h"

#include "tests/support/Wait.h"
#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ManagerTest;
using Norvale::Test::FaultServer;
using Norvale::Test::LogCapture;
using Norvale::Test::TempDir;

namespace {

// Builds the manager with a recorder, like the shared fixture, but publishes no installers: each
// test routes the catalogue answers it needs.
class Refresh : public ::testing::Test
{
protected:
    // HOME points at the temp folder before any manager reads it, so default download paths
    // resolve under mHome.
    Refresh() : mHomeEnv("HOME", mHome.Path().string()) {}

    UpdateManager& Manager(const std::string& definitions = "")
    {
        // The recorder is destroyed before the manager, since it unsubscribes through that manager
        // in its destructor.
        mEvents.reset();
        mManager.reset();
        mManager = std::make_unique<UpdateManager>(definitions, mServer.Url(""), UpdateManager::kNativePlatform);
        mEvents = std::make_unique<EventRecorder>(*mManager);
        return *mManager;
    }

    // Answers the catalogue request of `sku` with `answers` (one per request,
    // the last one repeated).
    void Serve(const std::string& sku, const std::vector<std::string>& answers)
    {
        // Joins the answer objects with commas into a JSON array, so {a, b} becomes "[a,b]". As
        // the comment above says, the first request gets a and every later request gets b.
        std::string responses;
        for (const auto& answer : answers)
            responses += (responses.empty() ? "" : ",") + answer;
        mServer.Route(R"({"path": )" + FaultServer::Quote(ResourcePath(sku)) + R"(, "responses": [)" + responses +
                      "]}");
    }

    // Wraps a catalogue answer in a route answer object, with the JSON quoted as its body.
    static std::string Body(const Release& release)
    {
        return R"({"body": )" + FaultServer::Quote(ResourcesAnswer(release)) + "}";
    }

    // Sets only the catalogue fields. size and checksum stay unset, so ResourcesAnswer leaves them
    // out. The permalink follows the "<sku>_<version>.dmg" naming, but no file is routed for it.
    Release ReleaseOf(const std::string& sku, const std::string& version = "1.2")
    {
        Release release;
        release.sku = sku;
        release.name = "Product " + sku;
        release.version = version;
        release.permalink = mServer.Url("/files/" + sku + "_" + version + ".dmg");
        return release;
    }

    fs::path Downloads() const { return mHome.Path() / "Downloads"; }

    LogCapture mLog{{"update_manager", "download"}};
    TempDir mHome{"um-home"};
    ScopedEnv mHomeEnv;
    FaultServer mServer;
    std::unique_ptr<UpdateManager> mManager;
    std::unique_ptr<EventRecorder> mEvents;
};

TEST_F(Refresh, AddProductAsksTheServiceAndAnnouncesTheNewProduct)
{
    Serve("S1", {Body(ReleaseOf("S1"))});
    UpdateManager& manager = Manager();
    const ProductKey key("S1", ProductType::kSoft);

    // AddProduct asks the service before it returns: exactly one GET is on record, and the change
    // event comes before the list event.
    manager.AddProduct(key, "0.0");

    const auto requests = mServer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/resources/soft/S1/mac/latest");
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"changed S1/soft", "list"}));

    const ProductModel& model = manager.GetProduct(key);
    EXPECT_EQ(model.description.sku, "S1");
    EXPECT_EQ(model.description.type, "soft");
    EXPECT_EQ(model.description.localVersion, "0.0");
    EXPECT_EQ(model.description.name, "Product S1");
    EXPECT_EQ(model.description.version, "1.2");
    EXPECT_TRUE(model.installer.IsInitialized());
    EXPECT_EQ(model.installer.GetDownloadURL(), mServer.Url("/files/S1_1.2.dmg"));
    EXPECT_EQ(model.installer.GetFile(), Downloads() / "S1_1.2.dmg");
    EXPECT_EQ(model.installer.GetStatus(), kUpdateNeeded);
    // The refresh computes the installer path without creating the download folder.
    EXPECT_FALSE(fs::exists(Downloads())) << "a refresh creates nothing on disk";

    // The job thread's start line is waited for rather than checked at once, since the thread may
    // log after AddProduct returns.
    EXPECT_TRUE(mLog.WaitForLine("ActiveDownloader Start Threadsoft/S1"));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", " Initialize UpdateManager"));
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", " Getting descriptions for all products"));

    // Destroying the manager logs its termination and ends the product's job thread.
    mEvents.reset();
    mManager.reset();
    EXPECT_TRUE(mLog.HasMessage("update_manager", "info", " Terminate UpdateManager"));
    EXPECT_TRUE(mLog.WaitForLine("ActiveDownloader Exit Threadsoft/S1"));
}

TEST_F(Refresh, OfflineAddProductRecordsTheVersionWithoutAsking)
{
    Serve("S1", {Body(ReleaseOf("S1"))});
    UpdateManager& manager = Manager();
    // Offline, AddProduct records the local version without a request, so the latest version stays
    // empty and the status stays kUnknown.
    manager.SetOnlineMode(false);

    manager.AddProduct("S1", "soft", "3.1");

    EXPECT_TRUE(mServer.Requests().empty());
    const ProductModel& model = manager.GetProduct("S1", "soft");
    EXPECT_EQ(model.description.localVersion, "3.1");
    EXPECT_EQ(model.description.version, "");
    EXPECT_EQ(model.installer.GetStatus(), kUnknown);
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"changed S1/soft", "list"}));
}

TEST_F(Refresh, AConnectionFailureSkipsTheRestOfTheRefreshOnly)
{
    // The first answer of A is no answer at all: the connection closes unanswered.
    Serve("A", {R"({"raw": ""})", Body(ReleaseOf("A"))});
    // B and C would answer well, but the expectations below show they are never asked in the first
    // refresh.
    Serve("B", {Body(ReleaseOf("B"))});
    Serve("C", {Body(ReleaseOf("C"))});
    const fs::path definitions = mHome.Path() / "scanner.json";
    WriteScannerDefinitions(definitions, {"A", "B", "C"});
    UpdateManager& manager = Manager(definitions.string());

    // A's first request gets no answer, so the refresh stops before B and C. All three products
    // still exist, with status kUnknown.
    manager.Update();

    EXPECT_EQ(mServer.RequestsFor(ResourcePath("A")).size(), 1u);
    EXPECT_TRUE(mServer.RequestsFor(ResourcePath("B")).empty());
    EXPECT_TRUE(mServer.RequestsFor(ResourcePath("C")).empty());
    EXPECT_TRUE(mLog.HasMessage("update_manager", "error", " Could not connect to resources server."));
    ASSERT_EQ(manager.GetProducts().size(), 3u);
    for (const auto& [key, model] : manager.GetProducts())
    {
        EXPECT_EQ(model.installer.GetStatus(), kUnknown) << key.first;
        EXPECT_EQ(model.description.localVersion, "not_installed") << key.first;
    }
    // Each product announces its change, and one list event closes the refresh.
    EXPECT_EQ(mEvents->Events(),
              (std::vector<std::string>{"changed A/soft", "changed B/soft", "changed C/soft", "list"}));

    // The second Update gets A's later answer and asks B and C for the first time. Since the
    // products already exist, only the list event fires.
    mEvents->Clear();
    manager.Update();

    EXPECT_EQ(mServer.RequestsFor(ResourcePath("A")).size(), 2u);
    EXPECT_EQ(mServer.RequestsFor(ResourcePath("B")).size(), 1u);
    EXPECT_EQ(mServer.RequestsFor(ResourcePath("C")).size(), 1u);
    for (const auto& [key, model] : manager.GetProducts())
        EXPECT_EQ(model.installer.GetStatus(), kUpdateNeeded) << key.first;
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"list"}));
}

TEST_F(Refresh, ASecondAddProductKeepsTheModelAndItsDownloadJob)
{
    Serve("S1", {Body(ReleaseOf("S1", "1.2"))});
    UpdateManager& manager = Manager();
    const ProductKey key("S1", "soft");
    manager.AddProduct(key, "0.0");
    // The model and job pointers are kept so their identity can be compared after the second
    // AddProduct.
    const ProductModel* model = &manager.GetProduct(key);
    const DownloaderBackgrounder* job = model->downloader.get();
    ASSERT_EQ(model->installer.GetStatus(), kUpdateNeeded);
    mEvents->Clear();

    // The local version now equals the latest, 1.2, so the status becomes kUpToDate. The same
    // model object and download job stay, and the service is asked a second time.
    manager.AddProduct(key, "1.2");

    EXPECT_EQ(&manager.GetProduct(key), model);
    EXPECT_EQ(manager.GetProduct(key).downloader.get(), job);
    EXPECT_EQ(manager.GetProduct(key).description.localVersion, "1.2");
    EXPECT_EQ(manager.GetProduct(key).installer.GetStatus(), kUpToDate);
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"list"}));
    EXPECT_EQ(mServer.RequestsFor(ResourcePath("S1")).size(), 2u);
}

// Each bad answer keeps what an earlier good answer brought, and does not stop
// the refresh from asking for the next product.
struct BadAnswer
{
    // label names the case in SCOPED_TRACE, rule is the route answer for A's second request, and
    // level and message are the log entry expected for it.
    const char* label;
    std::string rule;
    const char* level;
    std::string message;
};

TEST_F(Refresh, ABadAnswerKeepsTheDescriptionAndTheRefreshGoesOn)
{
    const std::string prefix = " Could not get product information for A: ";
    Release otherSku = ReleaseOf("A", "2.0");
    // The same release under a lower-case SKU, which the manager rejects as description data of
    // another product.
    otherSku.sku = "a";
    Release noPermalink = ReleaseOf("A", "2.0");
    std::string withoutPermalink = ResourcesAnswer(noPermalink);
    // Renames the permalink key, so the answer lacks that required key but is still valid JSON.
    withoutPermalink.replace(withoutPermalink.find("\"permalink\""), std::string("\"permalink\"").size(),
                             "\"download\"");

    // Transport and parse failures, including a body over 1 MiB, log the same error text. A
    // missing envelope or a mismatched total logs invalid resource data, and a wrong SKU or
    // missing key logs invalid description data, both as warnings.
    const std::vector<BadAnswer> cases = {
        {"not json", R"({"body": "{\"total\": 1, "})", "error",
         prefix + "invalid response (no response or invalid json format"},
        {"empty body", R"({"body": ""})", "error", prefix + "invalid response (no response or invalid json format"},
        {"404", R"({"status": 404, "body": "{}"})", "error",
         prefix + "invalid response (no response or invalid json format"},
        {"cut body",
         R"({"body": )" + FaultServer::Quote(ResourcesAnswer(ReleaseOf("A", "2.0"))) + R"(, "cut_after": 20})", "error",
         prefix + "invalid response (no response or invalid json format"},
        {"larger than 1 MiB",
         R"({"body": )" +
             FaultServer::Quote(ResourcesAnswer(ReleaseOf("A", "2.0")) + std::string(std::size_t{1024} * 1024, ' ')) +
             "}",
         "error", prefix + "invalid response (no response or invalid json format"},
        {"no envelope", R"({"body": "{\"resources\": []}"})", "warning", prefix + "invalid resource data"},
        {"count differs", R"({"body": "{\"total\": 2, \"resources\": [{\"a\": \"b\"}]}"})", "warning",
         prefix + "invalid resource data"},
        {"other SKU", Body(otherSku), "warning", prefix + "invalid description data"},
        {"required key missing", R"({"body": )" + FaultServer::Quote(withoutPermalink) + "}", "warning",
         prefix + "invalid description data"},
    };

    const fs::path definitions = mHome.Path() / "scanner.json";
    WriteScannerDefinitions(definitions, {"A", "B"});
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Each case starts with a new manager and cleared request and log records, so the count of
        // 2 for B below covers this case only.
        mServer.Reset();
        mLog.Clear();
        // A's first request gets the good 1.2 answer; the second and later requests get the bad
        // one.
        Serve("A", {Body(ReleaseOf("A", "1.2")), c.rule});
        Serve("B", {Body(ReleaseOf("B", "1.0"))});
        UpdateManager& manager = Manager(definitions.string());
        // The first refresh loads A 1.2, and the second Update meets the bad answer.
        manager.Update();
        ASSERT_EQ(manager.GetProduct("A", "soft").description.version, "1.2");

        manager.Update();

        EXPECT_TRUE(mLog.HasMessage("update_manager", c.level, c.message)) << ::testing::PrintToString(mLog.Messages());
        const ProductModel& a = manager.GetProduct("A", "soft");
        EXPECT_EQ(a.description.version, "1.2");
        EXPECT_EQ(a.description.name, "Product A");
        EXPECT_EQ(a.description.permalink, mServer.Url("/files/A_1.2.dmg"));
        EXPECT_EQ(a.description.localVersion, "not_installed");
        EXPECT_EQ(a.installer.GetStatus(), kUpdateNeeded);
        EXPECT_EQ(mServer.RequestsFor(ResourcePath("B")).size(), 2u) << "B is still asked after A failed";
        // No connection error is logged, since each bad answer arrives over a working connection.
        EXPECT_FALSE(mLog.Contains("Could not connect to resources server"));
    }
}

TEST_F(Refresh, AnUnparsableServerBaseFailsTheRequestWithoutThrowing)
{
    // The URI parser rejects the base; the refresh must survive it.
    mEvents.reset();
    // Port 99999999 is outside the valid port range, so the base cannot be parsed. The manager is
    // built directly because Manager() always uses the fault server.
    mManager = std::make_unique<UpdateManager>("", "http://127.0.0.1:99999999", UpdateManager::kNativePlatform);
    mEvents = std::make_unique<EventRecorder>(*mManager);

    EXPECT_NO_THROW(mManager->AddProduct(ProductKey("S1", "soft"), "0.0"));

    EXPECT_EQ(mManager->GetProduct("S1", "soft").installer.GetStatus(), kUnknown);
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"changed S1/soft", "list"}));
    const auto lines = mLog.Matching(" Could not get product information for S1: ");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(mLog.Messages());
    // The logged reason is the parser's own, not the generic invalid response text.
    EXPECT_EQ(lines[0].find("invalid response"), std::string::npos) << "the parser's own reason is logged";
}

TEST_F(Refresh, UpdateOfAnotherTypeUsesTheRecordedVersionAndIgnoresUnknownKeys)
{
    const ProductKey key("F1", ProductType::kFirmware);
    Release release = ReleaseOf("F1", "2.0");
    // Routed by hand because Serve only builds soft paths; here ResourcePath gets the firmware
    // type.
    mServer.Route(R"({"path": )" + FaultServer::Quote(ResourcePath("F1", "firmware")) + R"(, "body": )" +
                  FaultServer::Quote(ResourcesAnswer(release)) + "}");
    UpdateManager& manager = Manager();
    manager.AddProduct(key, "2.0");
    ASSERT_EQ(manager.GetProduct(key).installer.GetStatus(), kUpToDate);
    mEvents->Clear();

    // Updating one key keeps the recorded local version (only soft products are scanned) and fires
    // only the list event.
    manager.Update(key);

    EXPECT_EQ(manager.GetProduct(key).description.localVersion, "2.0") << "no scanner for other types";
    EXPECT_EQ(manager.GetProduct(key).installer.GetStatus(), kUpToDate);
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"list"}));

    mEvents->Clear();
    // Updating an unknown key does nothing: no event, no product and no request.
    manager.Update("F2", ProductType::kFirmware);
    EXPECT_TRUE(mEvents->Events().empty());
    EXPECT_THROW(manager.GetProduct("F2", ProductType::kFirmware), std::out_of_range);
    EXPECT_EQ(mServer.RequestsFor(ResourcePath("F2", "firmware")).size(), 0u);
}

TEST_F(Refresh, NewModelsAndCopies)
{
    // A model built from a string alone has an empty description, an uninitialized installer with
    // status kError, and an idle download job that is already allocated.
    const ProductModel model("soft/S9");
    EXPECT_EQ(model.description.sku, "");
    EXPECT_EQ(model.description.version, "");
    EXPECT_EQ(model.description.size, 0u);
    EXPECT_FALSE(model.installer.IsInitialized());
    EXPECT_EQ(model.installer.GetStatus(), kError);
    ASSERT_NE(model.downloader, nullptr);
    EXPECT_EQ(model.downloader->mStatus.load(), DownloaderBackgrounder::kDownloadIdle);

    // Copies share the download job: a download started through one copy is
    // seen running through the other, and stopped through it.
    const ProductModel copy(model);
    // 256 KiB sent 4 KiB every 20 ms, so the download runs long enough to be seen in progress and
    // then stopped.
    mServer.Route(R"({"path": "/files/slow.dmg", "body": )" +
                  FaultServer::Quote(std::string(std::size_t{256} * 1024, 's')) +
                  R"(, "throttle": {"bytes": 4096, "interval_ms": 20}})");
    DownloaderBackgrounder::Data data;
    data.mUrl = mServer.Url("/files/slow.dmg");
    data.mPath = (mHome.Path() / "slow.dmg").string();
    // Started through the copy, then observed and stopped through the original, which shows that
    // both copies hold the same downloader object.
    copy.downloader->StartDownload(data);
    EXPECT_TRUE(
        Norvale::Test::WaitFor([&] { return model.downloader->mStatus == DownloaderBackgrounder::kDownloading; }));
    model.downloader->StopDownload(true);
    EXPECT_EQ(copy.downloader->mStatus.load(), DownloaderBackgrounder::kDownloadStopped);
    EXPECT_EQ(mServer.RequestsFor("/files/slow.dmg").size(), 1u);

    // A fresh manager knows no products, and both lookup forms throw std::out_of_range.
    UpdateManager& manager = Manager();
    EXPECT_THROW(manager.GetProduct(ProductKey("S9", "soft")), std::out_of_range);
    EXPECT_THROW(manager.GetProduct("S9", "soft"), std::out_of_range);
    EXPECT_TRUE(manager.GetProducts().empty());
}

TEST_F(Refresh, KeysAreCaseSensitivePairs)
{
    Serve("A", {Body(ReleaseOf("A"))});
    Serve("a", {Body(ReleaseOf("a"))});
    mServer.Route(R"({"path": )" + FaultServer::Quote(ResourcePath("A", "firmware")) + R"(, "body": )" +
                  FaultServer::Quote(ResourcesAnswer(ReleaseOf("A"))) + "}");
    // SKU case and type both set keys apart: A/soft, A/firmware and a/soft are three products,
    // each added with its own change and list events.
    UpdateManager& manager = Manager();
    manager.AddProduct("A", "soft", "0.0");
    manager.AddProduct("A", "firmware", "0.0");
    manager.AddProduct("a", "soft", "0.0");
    EXPECT_EQ(manager.GetProducts().size(), 3u);
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"changed A/soft", "list", "changed A/firmware", "list",
                                                           "changed a/soft", "list"}));
}

// Where each download URL puts its file. Whatever the URL, the file stays inside
// the download folder.
TEST_F(Refresh, OutputFileFromUrl)
{
    UpdateManager& manager = Manager();
    // The trailing slash lets the expected files be built by plain concatenation.
    const std::string folder = (mHome.Path() / "Downloads/").string();
    struct Case
    {
        std::string url;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"http://h/a/Product_1_2.dmg", folder + "Product_1_2.dmg"},
        {"http://h/a/file.dmg?x=1", folder + "file.dmg?x=1"},
        {"http://h/a/file.dmg#frag", folder + "file.dmg#frag"},
        {"http://h/dl?f=a/b.dmg", folder + "b.dmg"},
        {"http://h/a/%2e%2e", folder + "%2e%2e"},
        {"http://h/a/...", folder + "..."},
        {"file.dmg", folder + "file.dmg"},
        {"http://h/a/", folder},
        {"", folder},
        {"http://h/a/..", folder},
        {"http://h/a/.", folder},
        {"..", folder},
    };
    for (const auto& c : cases)
    {
        const fs::path file = manager.GetOutputFileFromUrl(c.url);
        EXPECT_EQ(file.string(), c.file) << c.url;
        const std::string normal = file.lexically_normal().string();
        // rfind at position 0 is a prefix test: the normalized path must start with the Downloads
        // folder.
        EXPECT_EQ(normal.rfind((mHome.Path() / "Downloads").string(), 0), 0u) << c.url << " leaves the folder";
    }

    // With an empty folder the name stands alone, and an empty or ".." name gives an empty path.
    ASSERT_TRUE(manager.SetDownloadDirectory(""));
    EXPECT_EQ(manager.GetOutputFileFromUrl("http://h/a/file.dmg").string(), "file.dmg");
    EXPECT_EQ(manager.GetOutputFileFromUrl("http://h/a/").string(), "");
    EXPECT_EQ(manager.GetOutputFileFromUrl("http://h/a/..").string(), "");
    ASSERT_TRUE(manager.SetDownloadDirectory("/srv/dl"));
    EXPECT_EQ(manager.GetOutputFileFromUrl("http://h/file.dmg").string(), "/srv/dl/file.dmg");
}

TEST_F(Refresh, WithoutHomeTheFolderStaysUnexpanded)
{
    // With HOME unset, the default folder keeps its literal tilde.
    ScopedEnv noHome("HOME", std::nullopt);
    UpdateManager manager("", mServer.Url(""), UpdateManager::kNativePlatform);
    EXPECT_EQ(manager.GetOutputFileFromUrl("http://h/f.dmg").string(), "~/Downloads/f.dmg");
}

TEST_F(Refresh, DownloadFolderChangeRetargetsIdleProducts)
{
    Serve("S1", {Body(ReleaseOf("S1"))});
    UpdateManager& manager = Manager();
    manager.AddProduct("S1", "soft", "0.0");
    mEvents->Clear();

    // Setting the same folder, trailing slash included, returns true and fires no event.
    EXPECT_TRUE(manager.SetDownloadDirectory((mHome.Path() / "Downloads/").string()))
        << "the same folder, byte for byte";
    EXPECT_TRUE(mEvents->Events().empty());

    const fs::path other = mHome.Path() / "elsewhere";
    // A different folder retargets the idle product's installer file and fires one list event.
    EXPECT_TRUE(manager.SetDownloadDirectory(other.string()));
    EXPECT_EQ(manager.GetProduct("S1", "soft").installer.GetFile(), other / "S1_1.2.dmg");
    EXPECT_EQ(mEvents->Events(), (std::vector<std::string>{"list"}));
}

TEST_F(Refresh, DebugDumpListsEveryProductInColumns)
{
    Serve("S1", {Body(ReleaseOf("S1"))});
    UpdateManager& manager = Manager();
    manager.AddProduct("S1", "soft", "0.0");

    const auto messages = mLog.Messages("update_manager");
    EXPECT_TRUE(mLog.HasMessage("update_manager", "debug", "  Local computed data:"));
    std::string dump;
    // Keeps the last message that starts with "Data for ", which is the multi-line dump.
    for (const auto& m : messages)
        if (m.rfind("Data for ", 0) == 0)
            dump = m;
    ASSERT_FALSE(dump.empty()) << ::testing::PrintToString(messages);

    std::istringstream lines(dump);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    const std::string file = '"' + (mHome.Path() / "Downloads" / "S1_1.2.dmg").string() + '"';
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"  URL:", mServer.Url("/files/S1_1.2.dmg")},
        {"  SKU:", "S1"},
        {"  Type:", "soft"},
        {"  Local version:", "0.0"},
        {"  Latest Version:", "1.2"},
        {"  Installer File:", file},
        {"  Status:", "update needed"},
    };
    // The dump has one header line plus one line per expected field.
    ASSERT_EQ(got.size(), expected.size() + 1) << dump;
    EXPECT_EQ(got[0], "Data for Product S1:");
    for (std::size_t n = 0; n < expected.size(); ++n)
    {
        const std::string& line = got[n + 1];
        EXPECT_EQ(line.substr(0, expected[n].first.size()), expected[n].first);
        // Every value starts at index 18, i.e. column 19: "  SKU:" is 6 characters, followed by 12
        // spaces of padding.
        EXPECT_EQ(line.substr(18), expected[n].second) << "value in column 19: " << line;
        EXPECT_EQ(line.find_first_not_of(' ', expected[n].first.size()), 18u) << line;
    }

    // With debug off for the category, no dump at all.
    CSingleton<CLog>::getInstance()->SetLevel("update_manager", kLogInfo);
    mLog.Clear();
    manager.AddProduct("S1", "soft", "0.0");
    EXPECT_FALSE(mLog.Contains("Local computed data"));
    EXPECT_FALSE(mLog.Contains("Data for "));
}

} // namespace

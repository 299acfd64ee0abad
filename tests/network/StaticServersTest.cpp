// One release, published once with norvale-publish, served by web servers
// nobody here wrote, each behind our fault server relaying it and cutting the
// first download part-way; and the same on the IPv6 loopback.
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductResources.h"

#include "tests/network/Peers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FaultServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#ifndef NORVALE_PUBLISH_TOOL
#error "NORVALE_PUBLISH_TOOL must name norvale-publish"
#endif
#ifndef NORVALE_SIGN_TOOL
#error "NORVALE_SIGN_TOOL must name norvale-sign"
#endif

using namespace Norvale::UpdateManager;
using namespace Norvale::Test;
namespace fs = boost::filesystem;

namespace {

const std::string kSku = "NET-SAMPLE";
const std::string kCatalogue = "/api/resources/soft/" + kSku + "/mac/latest";

// A site folder holding one signed release whose links start with baseUrl.
struct Site
{
    fs::path folder;
    std::string imagePath; // "/downloads/NAME.dmg"
    std::string image;     // its bytes
};

Site Publish(const TempDir& work, const std::string& name, const std::string& baseUrl)
{
    const fs::path payload = work.Path() / "payload" / "opt" / "net";
    fs::create_directories(payload);
    WriteFile(payload / "Data.bin", PatternBytes(std::size_t{64} * 1024, 11));
    const std::string key = work / "publisher.key";
    if (!fs::exists(key))
    {
        if (RunProgram({NORVALE_SIGN_TOOL, "keygen", key, work / "publisher.pub"}, work / "keygen.log") != 0)
            throw std::runtime_error("keygen failed: " + ReadFile(work.Path() / "keygen.log"));
    }
    Site site;
    site.folder = work.Path() / name;
    if (RunProgram({NORVALE_PUBLISH_TOOL, "--sku", kSku, "--version", "2.0.0", "--name", "Net Sample", "--base-url",
                    baseUrl, "--key", key, "--site", site.folder.string(), (work.Path() / "payload").string()},
                   work / (name + ".log")) != 0)
        throw std::runtime_error("publish failed: " + ReadFile(work.Path() / (name + ".log")));
    for (const auto& entry : fs::directory_iterator(site.folder / "downloads"))
    {
        if (entry.path().extension() == ".dmg")
        {
            site.imagePath = "/downloads/" + entry.path().filename().string();
            site.image = ReadFile(entry.path());
        }
    }
    return site;
}

// The updater's road: the catalogue, then the download, resumed after a
// pause as the window does, at most five times.
std::string Update(const std::string& catalogueUrl, const fs::path& downloads, std::string& why)
{
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    if (!client.Get(catalogueUrl, tree, {}))
    {
        why = "catalogue: " + client.LastError();
        return "";
    }
    ProductResources resources(tree);
    ProductDescription description;
    ProductDescriptionFactory factory;
    if (!resources.IsValidResources() ||
        !factory.Create(kSku, "soft", "0.0", resources.GetProductProperties(), description))
    {
        why = "unusable catalogue";
        return "";
    }
    fs::create_directories(downloads);
    DownloaderBackgrounder job("row");
    DownloaderBackgrounder::Data data;
    data.mUrl = description.permalink;
    data.mPath = (downloads / fs::path(description.permalink).filename()).string();
    data.mExpectedChecksum = description.checksum;
    data.mExpectedSize = static_cast<int64_t>(description.size);
    for (int attempt = 0; attempt < 6; ++attempt)
    {
        job.HttpDownload(std::make_shared<DownloaderBackgrounder::Data>(data));
        if (job.mStatus != DownloaderBackgrounder::kDownloadStopped)
            break;
        data.mStartingPosition = static_cast<int64_t>(fs::file_size(data.mPath));
    }
    if (job.mStatus != DownloaderBackgrounder::kDownloadCompleted)
    {
        why = "download: " + job.LastError();
        return "";
    }
    return ReadFile(data.mPath);
}

enum class Peer
{
    kNginx,
    kLighttpd,
    kCaddy,
    kPythonHttp
};

class StaticServers : public ::testing::TestWithParam<Peer>
{
protected:
    static void SetUpTestSuite()
    {
        sWork = new TempDir("norvale-static-release");
        sRelay = new FaultServer();
        sSite = new Site(Publish(*sWork, "site", sRelay->Url("")));
    }

    static void TearDownTestSuite()
    {
        delete sSite;
        delete sRelay;
        delete sWork;
    }

    static TempDir* sWork;
    static FaultServer* sRelay;
    static Site* sSite;
};

TempDir* StaticServers::sWork = nullptr;
FaultServer* StaticServers::sRelay = nullptr;
Site* StaticServers::sSite = nullptr;

TEST_P(StaticServers, ServeTheReleaseThroughACutToTheSameBytes)
{
    ASSERT_GT(sSite->image.size(), 20000u);
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<StaticServer> other;
    int port = 0;
    switch (GetParam())
    {
    case Peer::kNginx:
        nginx.reset(new NginxServer(sSite->folder.string()));
        port = nginx->Port();
        break;
    case Peer::kLighttpd:
        other.reset(new StaticServer(StaticServer::Kind::kLighttpd, sSite->folder.string()));
        break;
    case Peer::kCaddy:
        other.reset(new StaticServer(StaticServer::Kind::kCaddy, sSite->folder.string()));
        break;
    case Peer::kPythonHttp:
        other.reset(new StaticServer(StaticServer::Kind::kPythonHttp, sSite->folder.string()));
        break;
    }
    if (other)
        port = other->Port();
    const std::string upstream = FaultServer::Quote("127.0.0.1:" + std::to_string(port));
    sRelay->Reset();
    sRelay->Route("{\"path\": " + FaultServer::Quote(kCatalogue) + ", \"relay\": " + upstream + "}");
    sRelay->Route("{\"path\": " + FaultServer::Quote(sSite->imagePath) + ", \"relay\": " + upstream +
                  ", \"responses\": [{\"cut_after\": 20000}, {}]}");

    TempDir downloads;
    std::string why;
    const std::string bytes = Update(sRelay->Url(kCatalogue), downloads.Path(), why);
    EXPECT_EQ(bytes.size(), sSite->image.size()) << why;
    EXPECT_TRUE(bytes == sSite->image) << "the published image, byte for byte";
    const auto asked = sRelay->RequestsFor(sSite->imagePath);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].Header("Range"), "bytes=20000-");
}

INSTANTIATE_TEST_SUITE_P(Peers, StaticServers,
                         ::testing::Values(Peer::kNginx, Peer::kLighttpd, Peer::kCaddy, Peer::kPythonHttp),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                             switch (info.param)
                             {
                             case Peer::kNginx:
                                 return std::string("nginx");
                             case Peer::kLighttpd:
                                 return std::string("lighttpd");
                             case Peer::kCaddy:
                                 return std::string("caddy");
                             case Peer::kPythonHttp:
                                 return std::string("python_http_server");
                             }
                             return std::string("unknown");
                         });

// A server named by an IPv6 literal, catalogue and image alike.
TEST(Ipv6Loopback, ALiteralServerServesTheCatalogueAndTheImage)
{
    if (!Ipv6LoopbackUsable())
        GTEST_SKIP() << "this machine has no IPv6 loopback to listen on";
    TempDir work("norvale-ipv6-release");
    const int port = FreePort();
    const std::string base = "http://[::1]:" + std::to_string(port);
    const Site site = Publish(work, "site6", base);
    NginxServer::Options options;
    options.serverExtra = "listen [::1]:" + std::to_string(port) + ";";
    NginxServer nginx(site.folder.string(), options);

    TempDir downloads;
    std::string why;
    const std::string bytes = Update(base + kCatalogue, downloads.Path(), why);
    EXPECT_TRUE(bytes == site.image) << why;
    EXPECT_TRUE(nginx.WaitForAccessLog("GET " + site.imagePath + " HTTP/1.1 200"));
}

} // namespace

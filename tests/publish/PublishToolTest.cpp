// norvale-publish, the real tool: what it writes is read back with the
// updater's own catalogue reader, the helper's signature and manifest checks
// and libarchive; bad input writes nothing; a publish killed between the image
// and the catalogue leaves the previous release served by nginx.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "basictools/CSingleton.h"
#include "basictools/resources.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/trust/TrustTestSupport.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/Signing.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductDescription.h"
#include "updatemanager/src/resources/ProductResources.h"

#ifndef NORVALE_PUBLISH_TOOL
#error "NORVALE_PUBLISH_TOOL must name the built norvale-publish"
#endif

namespace {
namespace fs = boost::filesystem;
using Norvale::Test::ReadFile;
using Norvale::Test::TempDir;
using Norvale::Test::ToolRun;
using Norvale::Test::WriteFile;
using Norvale::UpdateManager::ProductDescription;
using Norvale::UpdateManager::ProductDescriptionFactory;
using Norvale::UpdateManager::ProductResources;

const std::string kSku = "PUB-SAMPLE";
const std::string kBaseUrl = "http://downloads.example:8080/updates";
const std::string kCataloguePath = "api/resources/soft/" + kSku + "/mac/latest";

// Every file and folder under `root` with its content's MD5: equal snapshots
// mean nothing was written, renamed or removed.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(fs::symlink_status(root)))
        return {{"", "missing"}};
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        const std::string name = fs::relative(it->path(), root).string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status))
            files[name] = "folder";
        else if (fs::is_regular_file(status))
            files[name] = Norvale::Test::Md5Hex(ReadFile(it->path()));
        else
            files[name] = "other";
    }
    return files;
}

struct Member
{
    std::string name;
    bool folder = false;
    mode_t perm = 0;
    std::string content;
};

std::vector<Member> ReadPackage(const fs::path& package)
{
    std::vector<Member> members;
    struct archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    if (archive_read_open_filename(reader, package.c_str(), 65536) != ARCHIVE_OK)
        throw std::runtime_error("cannot read " + package.string());
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK)
    {
        Member member;
        member.name = archive_entry_pathname(entry);
        member.folder = archive_entry_filetype(entry) == AE_IFDIR;
        member.perm = archive_entry_perm(entry);
        EXPECT_EQ(archive_entry_uid(entry), 0) << member.name;
        EXPECT_EQ(archive_entry_gid(entry), 0) << member.name;
        char buffer[8192];
        la_ssize_t got = 0;
        while ((got = archive_read_data(reader, buffer, sizeof buffer)) > 0)
            member.content.append(buffer, static_cast<std::size_t>(got));
        members.push_back(member);
    }
    archive_read_free(reader);
    return members;
}

std::string HttpGet(const std::string& url, int* status = nullptr)
{
    const Poco::URI uri(url);
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    std::string bytes;
    Poco::StreamCopier::copyToString(body, bytes);
    if (status != nullptr)
        *status = response.getStatus();
    return bytes;
}

// The product entry of a resources answer, through the updater's own reader.
std::optional<ProductDescription> Describe(const boost::property_tree::ptree& answer)
{
    ProductResources resources(const_cast<boost::property_tree::ptree&>(answer));
    if (!resources.IsValidResources())
        return std::nullopt;
    const boost::property_tree::ptree& entry = resources.GetProductProperties();
    ProductDescription description;
    ProductDescriptionFactory factory;
    if (!factory.Create(kSku, "soft", "0.0", entry, description))
        return std::nullopt;
    return description;
}

std::optional<ProductDescription> DescribeFile(const fs::path& catalogue)
{
    std::istringstream in(ReadFile(catalogue));
    boost::property_tree::ptree answer;
    boost::property_tree::read_json(in, answer);
    return Describe(answer);
}

class PublishTool : public testing::Test
{
protected:
    using Options = std::map<std::string, std::optional<std::string>>;

    static void SetUpTestSuite()
    {
        sKeys = new TempDir("norvale-publish-keys");
        std::string error;
        ASSERT_TRUE(Norvale::Trust::GenerateKeyPair(sKeys->Path().string() + "/publisher.key",
                                                    sKeys->Path().string() + "/publisher.pub", error))
            << error;
    }
    static void TearDownTestSuite()
    {
        delete sKeys;
        sKeys = nullptr;
    }

    PublishTool() : mDir("norvale-publish")
    {
        fs::create_directories(mScratch);
        WriteFile(Payload() / "opt/norvale/Sample/Sample", "#!/bin/sh\necho sample\n");
        fs::permissions(Payload() / "opt/norvale/Sample/Sample", fs::perms(0750));
        WriteFile(Payload() / "opt/norvale/Sample/Resources/data.bin", Norvale::Test::PatternBytes(300000, 3));
        fs::permissions(Payload() / "opt/norvale/Sample/Resources/data.bin", fs::perms(0600));
        WriteFile(Payload() / "opt/norvale/Sample/README", "2.0.0\n");
    }

    fs::path Payload() const { return mDir.Path() / "payload"; }
    fs::path Site() const { return mDir.Path() / "site"; }
    static std::string PrivateKey() { return sKeys->Path().string() + "/publisher.key"; }
    static std::string PublicKey() { return sKeys->Path().string() + "/publisher.pub"; }

    Options Defaults(const std::string& version = "2.0.0") const
    {
        return {{"--sku", kSku},          {"--version", version},  {"--name", "Sample Product"},
                {"--base-url", kBaseUrl}, {"--key", PrivateKey()}, {"--site", Site().string()}};
    }

    ToolRun Publish(const Options& options, const std::string& payload) const
    {
        std::vector<std::string> argv{NORVALE_PUBLISH_TOOL};
        for (const auto& [name, value] : options)
        {
            if (value)
            {
                argv.push_back(name);
                argv.push_back(*value);
            }
        }
        if (!payload.empty())
            argv.push_back(payload);
        return Norvale::Test::RunTool(argv, mScratch);
    }
    ToolRun Publish(const std::string& version = "2.0.0") const
    {
        return Publish(Defaults(version), Payload().string());
    }

    // The image file that the catalogue names, in the site.
    fs::path ImageOf(const ProductDescription& description) const
    {
        const std::string prefix = kBaseUrl + "/downloads/";
        EXPECT_EQ(description.permalink.rfind(prefix, 0), 0u) << description.permalink;
        return Site() / "downloads" / description.permalink.substr(prefix.size());
    }

    // The image's content, extracted with the squashfs tools.
    fs::path Extract(const fs::path& image) const
    {
        fs::path into = mDir.Path() / ("extracted-" + image.stem().string());
        const ToolRun run = Norvale::Test::RunTool(
            {"/usr/bin/unsquashfs", "-no-progress", "-d", into.string(), image.string()}, mScratch);
        EXPECT_EQ(run.status, 0) << run.err;
        return into;
    }

    TempDir mDir;
    fs::path mScratch = mDir.Path() / "scratch";
    static TempDir* sKeys;
};

TempDir* PublishTool::sKeys = nullptr;

TEST_F(PublishTool, PublishesASignedReleaseThatTheUpdaterReads)
{
    Options options = Defaults();
    options["--os-min"] = "5.10";
    options["--os-max"] = "6.1";
    options["--release-notes"] = "https://example.com/notes?v=2&lang=en";
    const ToolRun run = Publish(options, Payload().string());
    ASSERT_EQ(run.status, 0) << run.err;

    const std::optional<ProductDescription> description = DescribeFile(Site() / kCataloguePath);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->name, "Sample Product");
    EXPECT_EQ(description->version, "2.0.0");
    EXPECT_EQ(description->productPage, kBaseUrl + "/");
    EXPECT_EQ(description->platformMinVersion, "5.10");
    EXPECT_EQ(description->platformMaxVersion, "6.1");
    const fs::path image = ImageOf(*description);
    const std::string bytes = ReadFile(image);
    EXPECT_EQ(description->size, bytes.size());
    EXPECT_EQ(description->checksum, Norvale::Test::Md5Hex(bytes));
    EXPECT_NE(run.out.find(image.filename().string()), std::string::npos) << run.out;

    // The release notes reach the reader as a page that leads to the link.
    TempDir notes("norvale-publish-notes");
    {
        auto* resources = CSingleton<Norvale::Resources>::getInstance();
        resources->resourcesFolder = notes.Path().string() + "/";
        std::istringstream in(ReadFile(Site() / kCataloguePath));
        boost::property_tree::ptree answer;
        boost::property_tree::read_json(in, answer);
        const std::optional<ProductDescription> withNotes = Describe(answer);
        resources->resourcesFolder.clear();
        ASSERT_TRUE(withNotes);
        EXPECT_NE(withNotes->releaseNotes, "");
        EXPECT_NE(ReadFile(notes.Path() / "temp" / (kSku + ".html")).find("https://example.com/notes?v=2&amp;lang=en"),
                  std::string::npos);
    }

    // The image holds the package and its signature, nothing else.
    const fs::path content = Extract(image);
    std::vector<std::string> names;
    for (fs::directory_iterator it(content), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{kSku + ".pkg", kSku + ".pkg.sig"}));

    // Signed by the publisher's key, bound to this product and version, as the helper checks.
    const fs::path package = content / (kSku + ".pkg");
    Norvale::Test::ScopedFd fd(Norvale::Test::OpenForReading(package));
    Norvale::Trust::PublicKey key;
    std::string error;
    ASSERT_TRUE(Norvale::Trust::PublicKey::LoadFile(PublicKey(), key, error)) << error;
    EXPECT_TRUE(Norvale::Trust::VerifyFile(key, fd.Get(), ReadFile(content / (kSku + ".pkg.sig")), error)) << error;
    Norvale::Trust::Manifest manifest;
    ASSERT_TRUE(Norvale::Trust::ReadManifest(fd.Get(), manifest, error)) << error;
    EXPECT_EQ(manifest.sku, kSku);
    EXPECT_EQ(manifest.version, "2.0.0");
    EXPECT_EQ(manifest.folder, "opt/norvale/Sample"); // the deepest folder holding everything

    // The payload's files, relative to the target, in the modes the installer gives them.
    const std::vector<Member> members = ReadPackage(package);
    std::vector<std::string> listed;
    listed.reserve(members.size());
    for (const Member& member : members)
        listed.push_back(member.name + (member.folder ? "" : " " + std::to_string(member.perm)));
    EXPECT_EQ(listed,
              (std::vector<std::string>{".norvale-manifest.json 420", "opt/norvale/Sample/",
                                        "opt/norvale/Sample/README 420", "opt/norvale/Sample/Resources/",
                                        "opt/norvale/Sample/Resources/data.bin 420", "opt/norvale/Sample/Sample 493"}));
    for (const Member& member : members)
    {
        if (!member.folder && member.name != Norvale::Trust::kManifestName)
        {
            EXPECT_EQ(member.content, ReadFile(Payload() / member.name)) << member.name;
        }
    }

    // Nothing of the work remains beside the image.
    std::vector<std::string> downloads;
    for (fs::directory_iterator it(Site() / "downloads"), end; it != end; ++it)
        downloads.push_back(it->path().filename().string());
    EXPECT_EQ(downloads, (std::vector<std::string>{image.filename().string()}));
}

TEST_F(PublishTool, ANewVersionReplacesTheCatalogueAndKeepsTheOlderImage)
{
    ASSERT_EQ(Publish("1.0.0").status, 0);
    const std::optional<ProductDescription> first = DescribeFile(Site() / kCataloguePath);
    ASSERT_TRUE(first);
    const fs::path firstImage = ImageOf(*first);
    const std::string firstBytes = ReadFile(firstImage);

    // The same release again: the same bytes under the same name.
    ASSERT_EQ(Publish("1.0.0").status, 0);
    const std::optional<ProductDescription> again = DescribeFile(Site() / kCataloguePath);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->permalink, first->permalink);
    EXPECT_EQ(again->checksum, first->checksum);

    WriteFile(Payload() / "opt/norvale/Sample/README", "2.0.1\n");
    ASSERT_EQ(Publish("2.0.1").status, 0);
    const std::optional<ProductDescription> second = DescribeFile(Site() / kCataloguePath);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->version, "2.0.1");
    EXPECT_NE(second->permalink, first->permalink);
    // A client still downloading the older image gets it whole.
    EXPECT_EQ(ReadFile(firstImage), firstBytes);
    EXPECT_EQ(ReadFile(ImageOf(*second)).size(), second->size);
}

// The product folder: the one given (its trailing "/" dropped), or the
// deepest folder holding everything in the payload.
TEST_F(PublishTool, TheProductFolderIsTheOneGivenOrTheDeepestHoldingEverything)
{
    const std::vector<std::tuple<std::vector<std::string>, std::optional<std::string>, std::string>> cases{
        {{"opt/norvale/Sample/bin/tool", "opt/norvale/Sample/VERSION"}, std::nullopt, "opt/norvale/Sample"},
        {{"opt/norvale/Sample/bin/tool"}, std::nullopt, "opt/norvale/Sample/bin"},
        {{"opt/norvale/Sample/bin/tool"}, std::string("opt/norvale/"), "opt/norvale"},
        {{"app/VERSION"}, std::string("app"), "app"},
    };
    int n = 0;
    for (const auto& [files, folder, expected] : cases)
    {
        const fs::path payload = mDir.Path() / ("folder-payload-" + std::to_string(n));
        for (const auto& file : files)
            WriteFile(payload / file, file + "\n");
        Options options = Defaults("2.0." + std::to_string(n++));
        if (folder)
            options["--folder"] = *folder;
        const ToolRun run = Publish(options, payload.string());
        ASSERT_EQ(run.status, 0) << run.err;
        const std::optional<ProductDescription> description = DescribeFile(Site() / kCataloguePath);
        ASSERT_TRUE(description);
        const fs::path content = Extract(ImageOf(*description));
        Norvale::Test::ScopedFd fd(Norvale::Test::OpenForReading(content / (kSku + ".pkg")));
        Norvale::Trust::Manifest manifest;
        std::string error;
        ASSERT_TRUE(Norvale::Trust::ReadManifest(fd.Get(), manifest, error)) << error;
        EXPECT_EQ(manifest.folder, expected);
        std::vector<std::string> listed;
        for (const Member& member : ReadPackage(content / (kSku + ".pkg")))
            listed.push_back(member.name);
        EXPECT_EQ(listed.at(1), expected + "/") << "the folder first, nothing above it";
    }
}

// Each case is refused with its reason, and neither a fresh site nor one that
// already serves a release gains, loses or changes a file.
TEST_F(PublishTool, BadInputIsRefusedAndWritesNothing)
{
    struct Case
    {
        std::string label;
        std::function<void(PublishTool::Options&, std::string& payload, const fs::path& dir)> change;
        std::string reason; // part of the error text
        int status = 1;
    };
    const auto set = [](const std::string& name, const std::optional<std::string>& value) {
        return [name, value](Options& options, std::string&, const fs::path&) { options[name] = value; };
    };
    const auto payloadWith = [](const std::function<void(const fs::path&)>& add) {
        return [add](Options&, std::string& payload, const fs::path& dir) {
            const fs::path folder = dir / "odd-payload";
            fs::remove_all(folder);
            WriteFile(folder / "opt/norvale/Sample/Sample", "program\n");
            add(folder);
            payload = folder.string();
        };
    };
    const std::vector<Case> cases{
        {"version with a letter", set("--version", std::string("2.0.x")), "not one the updater can compare"},
        {"version of one part", set("--version", std::string("2")), "not one the updater can compare"},
        {"version part above 65535", set("--version", std::string("2.65536")), "not one the updater can compare"},
        {"version with a path after the fourth dot", set("--version", std::string("1.2.3.4./../x")),
         "cannot go in a file name"},
        {"missing private key", set("--key", std::string("/nonexistent/publisher.key")), "private key"},
        {"a file that is no key",
         [](Options& options, std::string&, const fs::path& dir) {
             WriteFile(dir / "not-a-key", "-----BEGIN PRIVATE KEY-----\nnonsense\n");
             options["--key"] = (dir / "not-a-key").string();
         },
         "key"},
        {"missing payload",
         [](Options&, std::string& payload, const fs::path& dir) { payload = (dir / "no-such-payload").string(); },
         "payload folder"},
        {"payload that is a file",
         [](Options&, std::string& payload, const fs::path& dir) {
             WriteFile(dir / "payload-file", "x");
             payload = (dir / "payload-file").string();
         },
         "payload folder"},
        {"empty payload",
         [](Options&, std::string& payload, const fs::path& dir) {
             fs::create_directories(dir / "empty-payload/opt");
             payload = (dir / "empty-payload").string();
         },
         "holds no file"},
        {"payload with a symbolic link",
         payloadWith([](const fs::path& folder) { fs::create_symlink("/etc/passwd", folder / "opt/link"); }),
         "symbolic link"},
        {"payload with a fifo",
         payloadWith([](const fs::path& folder) { ASSERT_EQ(mkfifo((folder / "opt/fifo").c_str(), 0644), 0); }),
         "neither a folder nor a regular file"},
        {"payload with a setuid program", payloadWith([](const fs::path& folder) {
             ASSERT_EQ(chmod((folder / "opt/norvale/Sample/Sample").c_str(), 04755), 0);
         }),
         "setuid"},
        {"payload holding the manifest's name",
         payloadWith([](const fs::path& folder) { WriteFile(folder / ".norvale-manifest.json", "{}"); }), "manifest"},
        {"SKU with a slash", set("--sku", std::string("PUB/SAMPLE")), "SKU"},
        {"SKU with a blank", set("--sku", std::string("PUB SAMPLE")), "SKU"},
        {"SKU that climbs out", set("--sku", std::string("..")), "SKU"},
        {"SKU with a query", set("--sku", std::string("PUB?x=1")), "SKU"},
        {"empty SKU", set("--sku", std::string("")), "SKU"},
        {"base URL without a scheme", set("--base-url", std::string("downloads.example/updates")), "base URL"},
        {"base URL of another scheme", set("--base-url", std::string("ftp://downloads.example/updates")), "base URL"},
        {"base URL without a host", set("--base-url", std::string("http:///updates")), "base URL"},
        {"base URL with a query", set("--base-url", std::string("http://downloads.example/?site=1")), "base URL"},
        {"release notes that are no URL", set("--release-notes", std::string("notes.html")), "release notes"},
        {"unreadable lowest OS version", set("--os-min", std::string("ten")), "lowest OS version"},
        {"lowest OS version above the highest",
         [](Options& options, std::string&, const fs::path&) {
             options["--os-min"] = "6.2";
             options["--os-max"] = "6.1";
         },
         "above the highest"},
        {"empty name", set("--name", std::string("")), "name"},
        {"a file at the top of the payload", payloadWith([](const fs::path& folder) { WriteFile(folder / "x", "x"); }),
         "no product folder: its top holds opt and x"},
        {"only a file in the payload",
         [](Options&, std::string& payload, const fs::path& dir) {
             WriteFile(dir / "flat-payload/VERSION", "2\n");
             payload = (dir / "flat-payload").string();
         },
         "no product folder: VERSION lies at its top"},
        {"a file outside the folder given",
         [payloadWith](Options& options, std::string& payload, const fs::path& dir) {
             payloadWith([](const fs::path& folder) { WriteFile(folder / "opt/norvale/other", "x"); })(options, payload,
                                                                                                       dir);
             options["--folder"] = "opt/norvale/Sample";
         },
         "opt/norvale/other, outside the product folder opt/norvale/Sample"},
        {"a folder not in the payload", set("--folder", std::string("opt/elsewhere")),
         "outside the product folder opt/elsewhere"},
        {"an absolute folder", set("--folder", std::string("/opt/norvale/Sample")), "not a plain relative path"},
        {"a folder climbing out", set("--folder", std::string("opt/../..")), "not a plain relative path"},
        {"no SKU at all", set("--sku", std::nullopt), "--sku is required", 2},
        {"no payload at all", [](Options&, std::string& payload, const fs::path&) { payload.clear(); },
         "payload folder is required", 2},
    };

    const TempDir inputs("norvale-publish-inputs");
    // A site that serves 1.0.0 already, and one that does not exist yet.
    ASSERT_EQ(Publish("1.0.0").status, 0);
    const fs::path fresh = mDir.Path() / "fresh-site";
    for (const fs::path& site : {Site(), fresh})
    {
        const auto before = Snapshot(site);
        for (const Case& c : cases)
        {
            Options options = Defaults();
            options["--site"] = site.string();
            std::string payload = Payload().string();
            c.change(options, payload, inputs.Path());
            const ToolRun run = Publish(options, payload);
            EXPECT_EQ(run.status, c.status) << c.label << ": " << run.err;
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.label << ": " << run.err;
            EXPECT_EQ(Snapshot(site), before) << c.label << " changed " << site;
        }
    }
}

// Killed right after the new image was placed: the catalogue still names the
// previous release, whose image nginx still serves whole; publishing again
// completes the release.
TEST_F(PublishTool, APublishKilledBetweenImageAndCatalogueLeavesThePreviousReleaseServed)
{
    ASSERT_EQ(Publish("1.0.0").status, 0);
    const std::string previousCatalogue = ReadFile(Site() / kCataloguePath);
    const std::optional<ProductDescription> previous = DescribeFile(Site() / kCataloguePath);
    ASSERT_TRUE(previous);
    const std::string previousImage = ReadFile(ImageOf(*previous));

    Norvale::Test::NginxServer::Options serving;
    serving.serverExtra = "    location /api/resources/ { default_type application/json; }\n";
    Norvale::Test::NginxServer nginx(Site().string(), serving);
    Options options = Defaults("2.0.0");
    options["--base-url"] = nginx.Url("");
    {
        WriteFile(Payload() / "opt/norvale/Sample/README", "2.0.0 again\n");
        Norvale::Test::ScopedEnv kill("NORVALE_PUBLISH_KILL_POINT", std::string("image-placed"));
        const ToolRun run = Publish(options, Payload().string());
        ASSERT_EQ(run.status, -1) << "the tool was not killed: " << run.err;
    }
    EXPECT_EQ(ReadFile(Site() / kCataloguePath), previousCatalogue);

    // What a client sees: the previous release, whole.
    Norvale::UpdateManager::HttpResourceClient client;
    boost::property_tree::ptree answer;
    ASSERT_TRUE(client.Get(nginx.Url("/" + kCataloguePath), answer, {}));
    const std::optional<ProductDescription> served = Describe(answer);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->version, "1.0.0");
    const std::string path = served->permalink.substr(kBaseUrl.size());
    int status = 0;
    const std::string bytes = HttpGet(nginx.Url(path), &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(bytes, previousImage);
    EXPECT_EQ(Norvale::Test::Md5Hex(bytes), served->checksum);

    const ToolRun again = Publish(options, Payload().string());
    ASSERT_EQ(again.status, 0) << again.err;
    boost::property_tree::ptree next;
    ASSERT_TRUE(client.Get(nginx.Url("/" + kCataloguePath), next, {}));
    const std::optional<ProductDescription> published = Describe(next);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->version, "2.0.0");
    const std::string image = HttpGet(published->permalink, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(image.size(), published->size);
    EXPECT_EQ(Norvale::Test::Md5Hex(image), published->checksum);
}

// The site's release index and the catalogue's "deltas", as JSON.
nlohmann::json ReadJson(const fs::path& file)
{
    return nlohmann::json::parse(ReadFile(file));
}

const std::string kIndexPath = "releases/" + kSku + "/index.json";

// Each publish adds itself to the index and writes deltas from the newest earlier releases, at most
// --deltas of them; the catalogue lists them where the updater's reader passes them by; a delta
// holds a signed package that names its base.
TEST_F(PublishTool, ANewReleaseCarriesDeltasFromTheLastReleasesOfTheIndex)
{
    const std::vector<std::pair<std::string, std::string>> releases{
        {"1.0.0", "3"}, {"1.1.0", "3"}, {"1.2.0", "1"}, {"1.3.0", "0"}};
    const std::map<std::string, std::vector<std::string>> expectedFrom{
        {"1.0.0", {}}, {"1.1.0", {"1.0.0"}}, {"1.2.0", {"1.1.0"}}, {"1.3.0", {}}};
    std::size_t published = 0;
    for (const auto& [version, deltas] : releases)
    {
        WriteFile(Payload() / "opt/norvale/Sample/README", version + "\n");
        Options options = Defaults(version);
        options["--deltas"] = deltas;
        const ToolRun run = Publish(options, Payload().string());
        ASSERT_EQ(run.status, 0) << version << ": " << run.err;

        const nlohmann::json index = ReadJson(Site() / kIndexPath);
        ASSERT_TRUE(index["releases"].is_array());
        std::vector<std::string> indexed;
        for (const auto& entry : index["releases"])
        {
            indexed.push_back(entry["version"].get<std::string>());
            EXPECT_EQ(entry["folder"], "opt/norvale/Sample");
            const fs::path image = Site() / "downloads" / entry["image"].get<std::string>();
            ASSERT_TRUE(fs::exists(image)) << image;
            EXPECT_EQ(fs::file_size(image), entry["size"].get<uint64_t>());
            EXPECT_EQ(Norvale::Test::Md5Hex(ReadFile(image)), entry["md5"]);
        }
        ++published;
        ASSERT_EQ(indexed.size(), published);
        EXPECT_EQ(indexed.back(), version);

        const std::optional<ProductDescription> description = DescribeFile(Site() / kCataloguePath);
        ASSERT_TRUE(description) << "the updater's reader passes \"deltas\" by";
        EXPECT_EQ(description->version, version);
        const nlohmann::json entry = ReadJson(Site() / kCataloguePath)["resources"][0];
        std::vector<std::string> from;
        for (const auto& delta : entry.value("deltas", nlohmann::json::array()))
        {
            from.push_back(delta["from_version"].get<std::string>());
            EXPECT_EQ(delta["folder"], "opt/norvale/Sample");
            const std::string permalink = delta["permalink"].get<std::string>();
            const fs::path image = Site() / "downloads" / permalink.substr(permalink.rfind('/') + 1);
            ASSERT_TRUE(fs::exists(image)) << permalink;
            EXPECT_EQ(fs::file_size(image), delta["size"].get<uint64_t>());
            EXPECT_EQ(Norvale::Test::Md5Hex(ReadFile(image)), delta["md5"]);
            EXPECT_LT(fs::file_size(image), description->size / 4) << "a delta is smaller than the full image";

            const fs::path extracted = Extract(image);
            const fs::path package = extracted / (kSku + ".pkg");
            std::string error;
            Norvale::Trust::PublicKey key;
            ASSERT_TRUE(Norvale::Trust::PublicKey::LoadFile(PublicKey(), key, error)) << error;
            Norvale::Test::ScopedFd fd(Norvale::Test::OpenForReading(package));
            ASSERT_TRUE(Norvale::Trust::VerifyFile(key, fd.Get(), ReadFile(extracted / (kSku + ".pkg.sig")), error))
                << error;
            Norvale::Trust::Manifest manifest;
            ASSERT_TRUE(Norvale::Trust::ReadManifest(fd.Get(), manifest, error)) << error;
            EXPECT_TRUE(manifest.isDelta);
            EXPECT_EQ(manifest.version, version);
            EXPECT_EQ(manifest.delta.baseVersion, from.back());
            ASSERT_EQ(manifest.delta.members.size(), 1u) << "only README changed";
            EXPECT_EQ(manifest.delta.members[0].path, "README");
        }
        EXPECT_EQ(from, expectedFrom.at(version)) << version;
    }
}

// Killed after the delta images were placed, before the catalogue: the previous release is what
// is served, its index entry is all the index holds, and publishing again completes the release.
TEST_F(PublishTool, APublishKilledBetweenDeltaAndCatalogueLeavesThePreviousReleaseServed)
{
    ASSERT_EQ(Publish("1.0.0").status, 0);
    const std::string previousCatalogue = ReadFile(Site() / kCataloguePath);
    const std::string previousIndex = ReadFile(Site() / kIndexPath);

    Norvale::Test::NginxServer::Options serving;
    serving.serverExtra = "    location /api/resources/ { default_type application/json; }\n";
    Norvale::Test::NginxServer nginx(Site().string(), serving);
    Options options = Defaults("1.1.0");
    options["--base-url"] = nginx.Url("");
    WriteFile(Payload() / "opt/norvale/Sample/README", "1.1.0\n");
    {
        Norvale::Test::ScopedEnv kill("NORVALE_PUBLISH_KILL_POINT", std::string("deltas-placed"));
        const ToolRun run = Publish(options, Payload().string());
        ASSERT_EQ(run.status, -1) << "the tool was not killed: " << run.err;
    }
    bool deltaPlaced = false;
    for (fs::directory_iterator it(Site() / "downloads"), end; it != end; ++it)
        deltaPlaced = deltaPlaced || it->path().filename().string().find("-to-1.1.0-") != std::string::npos;
    EXPECT_TRUE(deltaPlaced) << "the cut came after the delta";
    EXPECT_EQ(ReadFile(Site() / kCataloguePath), previousCatalogue);
    EXPECT_EQ(ReadFile(Site() / kIndexPath), previousIndex);

    Norvale::UpdateManager::HttpResourceClient client;
    boost::property_tree::ptree answer;
    ASSERT_TRUE(client.Get(nginx.Url("/" + kCataloguePath), answer, {}));
    const std::optional<ProductDescription> served = Describe(answer);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->version, "1.0.0");
    int status = 0;
    const std::string image = HttpGet(nginx.Url(served->permalink.substr(kBaseUrl.size())), &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Norvale::Test::Md5Hex(image), served->checksum);

    const ToolRun again = Publish(options, Payload().string());
    ASSERT_EQ(again.status, 0) << again.err;
    const nlohmann::json entry = ReadJson(Site() / kCataloguePath)["resources"][0];
    EXPECT_EQ(entry["version"], "1.1.0");
    ASSERT_EQ(entry["deltas"].size(), 1u);
    const std::string delta = HttpGet(entry["deltas"][0]["permalink"].get<std::string>(), &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Norvale::Test::Md5Hex(delta), entry["deltas"][0]["md5"]);
    EXPECT_EQ(ReadJson(Site() / kIndexPath)["releases"].size(), 2u);
}
} // namespace

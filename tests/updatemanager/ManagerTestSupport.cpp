/*
 * Helpers shared by the update manager tests. EventRecorder subscribes itself to one manager for
 * four event types, turns each event into a text line and also keeps the progress and finish
 * events themselves. ResourcesAnswer and WriteScannerDefinitions build a catalogue answer and a
 * scanner definition file. ManagerFixture writes installer files, routes them and their catalogue
 * answers on the fault server, and builds the manager only when Manager() is called. TickUntil and
 * TickInstallsUntil drive the manager's processing by hand until a condition holds or a time bound
 * passes.
 */
#include "tests/updatemanager/ManagerTestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace ManagerTest {

// Each static_cast selects one IEventListener base, so the manager receives a separate pointer for
// each event type. The recorder keeps a reference to the manager and unsubscribes through it, so
// the manager must still be alive when the recorder is destroyed.
EventRecorder::EventRecorder(UpdateManager& manager) : mManager(manager)
{
    mManager.AddListener(static_cast<Norvale::IEventListener<ProductListChangedEvent>*>(this));
    mManager.AddListener(static_cast<Norvale::IEventListener<ProductChangedEvent>*>(this));
    mManager.AddListener(static_cast<Norvale::IEventListener<DownloadProgressEvent>*>(this));
    mManager.AddListener(static_cast<Norvale::IEventListener<InstallFinishedEvent>*>(this));
}

// Uses the same four casts as the constructor, so the manager stops calling into a recorder that
// is being destroyed.
EventRecorder::~EventRecorder()
{
    mManager.RemoveListener(static_cast<Norvale::IEventListener<ProductListChangedEvent>*>(this));
    mManager.RemoveListener(static_cast<Norvale::IEventListener<ProductChangedEvent>*>(this));
    mManager.RemoveListener(static_cast<Norvale::IEventListener<DownloadProgressEvent>*>(this));
    mManager.RemoveListener(static_cast<Norvale::IEventListener<InstallFinishedEvent>*>(this));
}

void EventRecorder::notify(const ProductListChangedEvent&)
{
    mEvents.push_back("list");
}

void EventRecorder::notify(const ProductChangedEvent& event)
{
    // The line is pushed before onChanged runs, so any events caused from inside the callback are
    // recorded after this one.
    mEvents.push_back("changed " + event.sku + "/" + event.type);
    if (onChanged)
        onChanged(event);
}

void EventRecorder::notify(const DownloadProgressEvent& event)
{
    std::ostringstream text;
    // The stream formats the non-string fields. The whole event is also kept in mProgress for
    // tests that check its fields.
    text << "progress " << event.sku << "/" << event.type << " " << event.progress << " " << event.finished;
    mEvents.push_back(text.str());
    mProgress.push_back(event);
}

void EventRecorder::notify(const InstallFinishedEvent& event)
{
    // For example, a successful install of S1/soft is recorded as "finished S1/soft 1".
    mEvents.push_back("finished " + event.sku + "/" + event.type + " " + (event.success ? "1" : "0"));
    mFinished.push_back(event);
}

// Empties all three logs together, so a test can check only the events that follow a given step.
void EventRecorder::Clear()
{
    mEvents.clear();
    mProgress.clear();
    mFinished.clear();
}

std::string ResourcePath(const std::string& sku, const std::string& type)
{
    // With sku "S1" and type "soft" this gives "/api/resources/soft/S1/mac/latest", the path the
    // fault server routes and that tests compare request targets against.
    return "/api/resources/" + type + "/" + sku + "/mac/latest";
}

std::string ResourcesAnswer(const Release& release)
{
    boost::property_tree::ptree entry;
    entry.put("product_sku", release.sku);
    entry.put("name", release.name);
    entry.put("version", release.version);
    entry.put("permalink", release.permalink);
    entry.put("resources_site_link", "http://example.invalid/" + release.sku);
    // size and checksum are omitted when they are zero or empty, so a Release built without them
    // yields an entry lacking those keys.
    if (release.size != 0)
        entry.put("size", release.size);
    if (!release.checksum.empty())
        entry.put("checksum", release.checksum);

    boost::property_tree::ptree resources;
    // An empty key makes the child an array element, so "resources" is written as a JSON array
    // holding one entry, and "total" is 1 to match.
    resources.push_back(std::make_pair("", entry));
    boost::property_tree::ptree answer;
    answer.put("total", 1);
    answer.add_child("resources", resources);
    std::ostringstream text;
    // false turns off indentation, giving compact JSON.
    boost::property_tree::write_json(text, answer, false);
    return text.str();
}

void WriteScannerDefinitions(const fs::path& file, const std::vector<std::string>& skus)
{
    boost::property_tree::ptree products;
    for (const auto& sku : skus)
    {
        boost::property_tree::ptree rule;
        // Each rule names a file under a folder that does not exist, so the scanner finds nothing
        // installed; the tests then see localVersion "not_installed".
        rule.put("file", "/nonexistent-norvale-test/" + sku + ".app");
        boost::property_tree::ptree rules;
        rules.push_back(std::make_pair("", rule));
        boost::property_tree::ptree product;
        product.put("name", "Product " + sku);
        product.put("sku", sku);
        product.add_child("rules", rules);
        products.push_back(std::make_pair("", product));
    }
    boost::property_tree::ptree root;
    root.add_child("scanner", products);
    boost::property_tree::write_json(file.string(), root);
}

namespace {

// Ticks first and tests the condition after, so a condition that already holds still costs one
// tick. The deadline is checked after the condition, so even a zero bound runs one tick and one
// check.
bool Tick(const std::function<void()>& tick, const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;)
    {
        tick();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The window ticks every 50 ms; a shorter pause keeps the tests quick
        // while still letting the workers run between ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

bool TickUntil(UpdateManager& manager, const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    // Only the state processing runs here; finished installers are not collected
    // (TickInstallsUntil does that).
    return Tick([&] { manager.ProcessState(); }, condition, bound);
}

bool TickInstallsUntil(UpdateManager& manager, const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    // Both calls run in each tick, in this order.
    return Tick(
        [&] {
            manager.ProcessState();
            manager.ProcessCompletedInstallers();
        },
        condition, bound);
}

int64_t FileSize(const fs::path& file)
{
    boost::system::error_code ec;
    // The error_code overload keeps a missing file from throwing; -1 marks that case and differs
    // from an empty file's 0.
    const auto size = fs::file_size(file, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

// Route fragments for PublishBytes' fileRule argument, which is spliced in after a comma inside
// the route's JSON object.
const std::string kSlow = R"("throttle": {"bytes": 16384, "interval_ms": 20})";
const std::string kVerySlow = R"("throttle": {"bytes": 8192, "interval_ms": 50})";

namespace {

std::string LastSegment(const std::string& url)
{
    return url.substr(url.rfind('/') + 1);
}

} // namespace

// mHomeEnv is declared after mHome, so the temporary folder exists before HOME is pointed at it.
// No manager exists until Manager() is called.
ManagerFixture::ManagerFixture() : mHomeEnv("HOME", mHome.Path().string()) {}

// The recorder is destroyed first because its destructor unsubscribes through the manager it
// refers to.
ManagerFixture::~ManagerFixture()
{
    mEvents.reset();
    mManager.reset();
}

UpdateManager& ManagerFixture::Manager(const std::string& definitions)
{
    // Same order as in the destructor: the recorder attached to the old manager goes before that
    // manager does.
    mEvents.reset();
    mManager.reset();
    // The server URL with an empty path serves as the catalogue base.
    mManager = std::make_unique<UpdateManager>(definitions, mServer.Url(""), UpdateManager::kNativePlatform);
    mEvents = std::make_unique<EventRecorder>(*mManager);
    return *mManager;
}

Release ManagerFixture::Publish(const std::string& sku, std::size_t size, const std::string& fileRule,
                                const std::string& version)
{
    // The seed is the number of files published so far plus one, so each publication gets a
    // different seed.
    return PublishBytes(sku, Norvale::Test::PatternBytes(size, static_cast<unsigned>(mContent.size() + 1)), fileRule,
                        version);
}

Release ManagerFixture::PublishBytes(const std::string& sku, const std::string& bytes, const std::string& fileRule,
                                     const std::string& version)
{
    using Norvale::Test::FaultServer;
    // For "S1" and "1.2" the name is "S1_1.2.dmg". It is both the mContent key and the permalink's
    // last segment, which FileOf and ContentOf rely on.
    const std::string name = sku + "_" + version + ".dmg";
    mContent[name] = bytes;
    Norvale::Test::WriteFile(mFiles.Path() / name, bytes);
    mServer.Route(R"({"path": )" + FaultServer::Quote("/files/" + name) + R"(, "body_file": )" +
                  FaultServer::Quote((mFiles.Path() / name).string()) + (fileRule.empty() ? "" : ", " + fileRule) +
                  "}");
    Release release;
    release.sku = sku;
    release.name = "Product " + sku;
    release.version = version;
    release.permalink = mServer.Url("/files/" + name);
    // size and checksum are taken from the actual bytes, so the catalogue answer describes exactly
    // what the installer route serves.
    release.size = bytes.size();
    release.checksum = Norvale::Test::Md5Hex(bytes);
    Announce(release);
    return release;
}

void ManagerFixture::Announce(const Release& release)
{
    using Norvale::Test::FaultServer;
    // ResourcePath's default type applies, so only the soft catalogue path of the SKU is answered.
    mServer.Route(R"({"path": )" + FaultServer::Quote(ResourcePath(release.sku)) + R"(, "body": )" +
                  FaultServer::Quote(ResourcesAnswer(release)) + "}");
}

fs::path ManagerFixture::Downloads() const
{
    // HOME is read at call time, so a derived fixture that sets another HOME is followed. With
    // HOME unset, the result is the relative path "Downloads".
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / "Downloads";
}

fs::path ManagerFixture::FileOf(const Release& release) const
{
    return Downloads() / LastSegment(release.permalink);
}

const std::string& ManagerFixture::ContentOf(const Release& release) const
{
    // at() throws std::out_of_range for a release that was not published through this fixture.
    return mContent.at(LastSegment(release.permalink));
}

UpdateStatus ManagerFixture::StatusOf(const ProductKey& key) const
{
    // mManager must already exist, i.e. Manager() must have been called.
    return mManager->GetProduct(key).installer.GetStatus();
}

int ManagerFixture::JobStatusOf(const ProductKey& key) const
{
    return mManager->GetProduct(key).downloader->mStatus.load();
}

std::vector<Norvale::Test::FaultServer::Request> ManagerFixture::DownloadRequests(const Release& release) const
{
    // Returns only the requests for the installer path, not the catalogue requests.
    return mServer.RequestsFor("/files/" + LastSegment(release.permalink));
}

std::string ManagerFixture::StateLine(const std::string& sku, const std::string& from, const std::string& to)
{
    // Builds the expected text of a state switch line. "(soft)" is fixed, so it only fits soft
    // products.
    return "State for product " + sku + " (soft) switch from " + from + " to " + to;
}

} // namespace ManagerTest

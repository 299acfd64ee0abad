#pragma once

// Pieces of the end-to-end tests: a sandbox for one updater run, the run of
// the real binary, a watch on the X server for windows being shown, screen
// grabs of the updater's window, and the published sample product.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <juce_gui_basics/juce_gui_basics.h>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace Norvale::E2E {

namespace fs = boost::filesystem;

// The publisher's key pair of every test of this process, made once: images are signed with the
// private key, and every sandbox's helper trusts the public one.
struct PublisherKeys
{
    std::string privateKey;
    std::string publicKey;
    static const PublisherKeys& Get();
};

// Everything one run touches, inside one temp folder: the home (and its
// download folder), the install root, the mount base, the privileged service
// folder and a recording opener. The variables that point the updater there
// are set for as long as the sandbox lives.
class Sandbox
{
public:
    Sandbox();
    ~Sandbox();

    const fs::path& Root() const { return mDir.Path(); }
    fs::path Downloads() const { return Root() / "home" / "Downloads"; }
    fs::path InstallRoot() const { return Root() / "target"; }
    fs::path ServiceDir() const { return Root() / "run"; }
    fs::path OpenerLog() const { return Root() / "opened"; }
    // The configuration that a helper started for this sandbox reads: the install root as its
    // target, the publisher's key and a state folder inside the sandbox.
    fs::path HelperConfig() const { return Root() / "helper.conf"; }
    fs::path HelperLog() const { return Root() / "helper.log"; }
    // Where the sample product lives once installed, and the command that relaunches it.
    fs::path ProductProgram() const { return InstallRoot() / "opt/norvale/SampleProduct/SampleProduct"; }
    // Puts the old version of the sample product in place.
    void InstallOldProduct() const;
    // Files in the download folder (names only).
    std::vector<std::string> DownloadedFiles() const;
    // Mount points under the sandbox that are still attached.
    std::vector<std::string> Mounts() const;

    // Stops a helper tool that the run had started in this sandbox's service folder.
    void StopHelper() const;

private:
    Test::TempDir mDir;
    std::vector<std::unique_ptr<Test::ScopedEnv>> mEnv;
};

// Top-level windows mapped on the X server while it lives, in order.
class MapWatch
{
public:
    struct Window
    {
        unsigned long id;
        std::string name;
    };

    MapWatch();
    ~MapWatch();

    // Every top-level window mapped so far, in order.
    std::vector<Window> Mapped() const;
    // The latest window with that name that is still shown.
    std::optional<Window> Showing(const std::string& name) const;
    // The same, waiting for one with a bound.
    std::optional<Window> WaitFor(const std::string& name, std::chrono::milliseconds bound) const;

private:
    void Loop();

    void* mDisplay = nullptr;
    std::atomic<bool> mStop{false};
    mutable std::mutex mMutex;
    std::vector<Window> mMapped;
    std::set<unsigned long> mShowing;
    std::thread mThread;
};

// One run of the real updater binary.
struct RunResult
{
    bool finished = false; // ended by itself within the bound
    int waitStatus = -1;
    pid_t pid = -1;
    std::string out;
    std::string err;

    int ExitCode() const;
    // What the relaunched sample product printed: its version ("" when it did
    // not run), its pid and its arguments.
    std::string ProductVersion() const;
    long ProductPid() const;
    std::vector<std::string> ProductArguments() const;
};

// Runs `updater ARGS` in the sandbox, with the test's environment; `during`
// (optional) runs while it does, with its pid, and may wait for things and act
// on the window. Standard output and standard error are kept apart.
// With `asUser`, the updater runs as that uid (and the same gid), as an ordinary desktop user.
RunResult RunUpdater(const Sandbox& sandbox, const std::vector<std::string>& arguments,
                     const std::function<void(pid_t)>& during = {},
                     std::chrono::seconds bound = std::chrono::seconds(120), std::optional<uid_t> asUser = {});

// What the window must show, and a check of a grab of the window against it.
struct WindowState
{
    std::string message;
    double progress = 0.0; // the fraction the bar must show; ignored when manual
    bool manual = false;   // "Launch Installer" and "Quit" instead of the bar
};

// Grabs the window's content (ImageMagick `import`); nothing when it failed.
std::optional<juce::Image> GrabWindow(unsigned long windowId, const fs::path& folder);
// "" when the grab shows the state, else what differs.
std::string CompareWithState(const juce::Image& grab, const WindowState& state);
// Waits (bounded) until the shown window of that title shows the state;
// returns the last difference ("" on success).
std::string WaitForState(const MapWatch& watch, const std::string& title, const fs::path& folder,
                         const WindowState& state, std::chrono::milliseconds bound = std::chrono::seconds(30));

// Clicks at a point of the window with the X server's test extension (xdotool).
bool ClickInWindow(unsigned long windowId, int x, int y);
// Moves the pointer out of the way, so that no button is drawn hovered.
void ParkPointer();

// The log engine's own lines, the whole standard output of a run that ends
// without a relaunch when no log category is enabled.
std::string LifecycleLines();

// Runs a program to its end; its exit code, -1 when it did not exit normally.
int Run(const std::vector<std::string>& argv, const fs::path& log);

} // namespace Norvale::E2E

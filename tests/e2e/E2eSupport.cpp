/*
 * Support for end-to-end updater tests, which run the real updater binary inside a throwaway
 * directory tree. A Sandbox builds that tree, points the updater's environment variables into it
 * and writes a helper config. It also installs an opener script that logs its arguments.
 * RunUpdater starts the binary, optionally under another uid, and captures its output into the
 * sandbox; RunResult then parses the relaunched sample product's lines from that output. MapWatch
 * follows X11 map and unmap events on its own thread, so WaitForState can find a window by title,
 * grab it and compare it pixel by pixel with an UpdaterPanel painted offscreen in the expected
 * state.
 */
#include "tests/e2e/E2eSupport.h"

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/ipc/linux/UnixService.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Wait.h"
#include "tools/trust/Signing.h"
#include "updatemanager/src/updater/UpdaterPanel.h"
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

// Last: Xlib's macros must not meet the headers above.
#include <X11/Xlib.h>

#ifndef UPDATER_PATH
#error "UPDATER_PATH must name the updater binary"
#endif
#ifndef SAMPLE_PRODUCT_OLD_PATH
#error "SAMPLE_PRODUCT_OLD_PATH must name the old sample product"
#endif

namespace Norvale::E2E {

namespace {

// The grey that CompareWithState paints under the reference panel.
const juce::Colour kWindowGrey(0xFFD3D3D3);
// The colour CompareWithState expects in the filled part of the progress bar.
const juce::Colour kLightBlue(0xFFADD8E6);
// The label used to find the helper's socket in the sandbox's service directory.
const char* const kHelperLabel = "com.Norvale.UpdaterHelper";

std::string ReadAll(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines of the relaunched product's output, by their prefix.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line.substr(prefix.size()));
    return lines;
}

// Returning 0 swallows the error; without this handler Xlib's default one would end the process
// when a window vanishes before it can be read.
int IgnoreXErrors(Display*, XErrorEvent*)
{
    return 0;
}

// The window's title: the UTF-8 _NET_WM_NAME, else the bytes of WM_NAME
// (whatever their encoding; titles here are ASCII).
std::string WindowName(Display* display, ::Window window)
{
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"})
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // XGetWindowProperty's length is counted in 32-bit units, so at most 4096 bytes of the
        // name are read.
        const Atom atom = XInternAtom(display, property, False);
        if (XGetWindowProperty(display, window, atom, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr)
        {
            // Only 8-bit data is taken as bytes; any other format gives an empty name, and the
            // next property is tried.
            std::string name(reinterpret_cast<const char*>(data), format == 8 ? items : 0);
            XFree(data);
            if (!name.empty())
                return name;
        }
    }
    // Neither property had a non-empty 8-bit value.
    return {};
}

} // namespace

const PublisherKeys& PublisherKeys::Get()
{
    // Both statics are built on the first call and kept for the rest of the process, so every
    // Sandbox in one run shares one key pair.
    static const Test::TempDir dir("norvale-e2e-keys");
    static const PublisherKeys keys = [] {
        PublisherKeys made{(dir.Path() / "publisher.key").string(), (dir.Path() / "publisher.pub").string()};
        std::string error;
        if (!Trust::GenerateKeyPair(made.privateKey, made.publicKey, error))
            throw std::runtime_error("cannot make the publisher's keys: " + error);
        ::chmod(dir.Path().c_str(), 0755);
        return made;
    }();
    return keys;
}

Sandbox::Sandbox() : mDir("norvale-e2e")
{
    fs::create_directories(Downloads());
    fs::create_directories(ServiceDir());
    // The service directory, where the helper's socket is looked for, is left to its owner alone.
    fs::permissions(ServiceDir(), fs::owner_all);
    fs::create_directories(Root() / "bin");

    const fs::path opener = Root() / "bin" / "opener";
    // The opener appends each of its arguments as a line of OpenerLog, so tests can read back what
    // the updater asked to open.
    Test::WriteFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + OpenerLog().string() + "'\n");
    fs::permissions(opener, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);

    const auto set = [this](const char* name, const std::optional<std::string>& value) {
        // Each ScopedEnv is kept in mEnv, so every setting lasts as long as the Sandbox.
        mEnv.push_back(std::make_unique<Test::ScopedEnv>(name, value));
    };
    set("HOME", (Root() / "home").string());
    set("UPDATER_INSTALL_ROOT", InstallRoot().string());
    set("UPDATER_MOUNT_BASE", (Root() / "Volumes" / "updatemanager").string());
    set("UPDATER_IPC_SYSTEM_DIR", ServiceDir().string());
    set("UPDATER_OPENER", opener.string());
    // Never an administrator's password dialog in a test: without root the
    // helper simply cannot be started.
    set("UPDATER_PKEXEC", (Root() / "bin" / "no-pkexec").string());
    set("UPDATER_HELPER_PATH", std::nullopt);
    set("UPDATER_TOOLS_DIR", std::nullopt);
    set("UPDATER_OS_VERSION", std::string("10.15.7"));
    // A helper started by root for this run serves this sandbox only.
    Test::WriteFile(HelperConfig(), "target = " + InstallRoot().string() +
                                        "\npublic-key-file = " + PublisherKeys::Get().publicKey +
                                        "\nstate-dir = " + (Root() / "state").string() + "\n");
    set("UPDATER_HELPER_CONFIG", HelperConfig().string());
    // The engine's own account of the run, kept with the output for a failing test.
    set("UPDATER_LOG", std::string("update_manager:info,download:info,install:info,web:warning"));
}

// Stops a helper still serving this sandbox's socket, so it does not outlive the test.
Sandbox::~Sandbox()
{
    StopHelper();
}

void Sandbox::InstallOldProduct() const
{
    fs::create_directories(ProductProgram().parent_path());
    // Overwrites any product program already at that path.
    fs::copy_file(SAMPLE_PRODUCT_OLD_PATH, ProductProgram(), fs::copy_option::overwrite_if_exists);
}

// File names only, in directory iteration order; empty when Downloads does not exist.
std::vector<std::string> Sandbox::DownloadedFiles() const
{
    std::vector<std::string> names;
    if (fs::exists(Downloads()))
        for (const auto& entry : fs::directory_iterator(Downloads()))
            names.push_back(entry.path().filename().string());
    return names;
}

// Every mount line of this process that mentions the sandbox root anywhere.
std::vector<std::string> Sandbox::Mounts() const
{
    std::vector<std::string> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(Root().string()) != std::string::npos)
            mounts.push_back(line);
    return mounts;
}

void Sandbox::StopHelper() const
{
    const std::string socket = Platform::IPC::SocketPathInDirectory(ServiceDir().string(), kHelperLabel);
    // Returns quietly if no socket path can be made or no socket file exists.
    if (socket.empty() || !fs::exists(socket))
        return;
    Platform::IPC::PeerCredentials peer;
    // The probe yields the pid of the process serving the socket; without a positive pid there is
    // nothing to signal.
    if (!Platform::IPC::ProbeService(socket, true, std::chrono::seconds(2), &peer) || peer.pid <= 0)
        return;
    ::kill(peer.pid, SIGTERM);
    // Waits up to 10 seconds for kill(pid, 0) to fail with ESRCH, meaning the process is gone.
    Test::WaitFor([&] { return ::kill(peer.pid, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(10));
}

MapWatch::MapWatch()
{
    Display* display = XOpenDisplay(nullptr);
    mDisplay = display;
    // With no X display, no thread is started and Mapped and Showing find nothing.
    if (display == nullptr)
        return;
    // A window may be gone before its name is asked for: that is no failure.
    XSetErrorHandler(IgnoreXErrors);
    // SubstructureNotify on the root window reports map, unmap and destroy events for its child
    // windows.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    // The sync makes the event selection take effect before the constructor returns, so windows
    // mapped afterwards are seen.
    XSync(display, False);
    mThread = std::thread([this] { Loop(); });
}

MapWatch::~MapWatch()
{
    // The loop checks mStop after each poll of at most 20 ms, so the join waits about that long;
    // the display is closed only after the thread no longer uses it.
    mStop = true;
    if (mThread.joinable())
        mThread.join();
    if (mDisplay != nullptr)
        XCloseDisplay(static_cast<Display*>(mDisplay));
}

void MapWatch::Loop()
{
    Display* display = static_cast<Display*>(mDisplay);
    const int fd = ConnectionNumber(display);
    // Drains every queued event, then sleeps in poll until the connection has data or 20 ms pass.
    while (!mStop)
    {
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == UnmapNotify || event.type == DestroyNotify)
            {
                const unsigned long gone =
                    event.type == UnmapNotify ? event.xunmap.window : event.xdestroywindow.window;
                std::lock_guard<std::mutex> lock(mMutex);
                // A window that is unmapped or destroyed leaves mShowing but stays in the mMapped
                // history.
                mShowing.erase(gone);
                continue;
            }
            if (event.type != MapNotify)
                continue;
            // The title is read when the window is mapped, outside the lock; a later rename is not
            // seen.
            Window window{event.xmap.window, WindowName(display, event.xmap.window)};
            std::lock_guard<std::mutex> lock(mMutex);
            mMapped.push_back(window);
            mShowing.insert(window.id);
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
}

// Returns a copy taken under the lock.
std::vector<MapWatch::Window> MapWatch::Mapped() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMapped;
}

std::optional<MapWatch::Window> MapWatch::Showing(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Searches newest first, so the latest mapped window with this title that is still showing is
    // returned.
    for (auto w = mMapped.rbegin(); w != mMapped.rend(); ++w)
        if (w->name == name && mShowing.count(w->id) > 0)
            return *w;
    return std::nullopt;
}

std::optional<MapWatch::Window> MapWatch::WaitFor(const std::string& name, std::chrono::milliseconds bound) const
{
    std::optional<Window> found;
    // found is assigned inside the predicate, so it holds the last result of Showing; it is
    // nullopt on timeout.
    Test::WaitFor([&] { return (found = Showing(name)).has_value(); }, bound);
    return found;
}

int RunResult::ExitCode() const
{
    // -1 when the process did not exit normally, as when a signal ended it.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

std::string RunResult::ProductVersion() const
{
    // For a line "Sample Product 2.1 is running (pid 42)" the rest is "2.1 is running (pid 42)"
    // and the version is "2.1".
    for (const auto& rest : LinesStartingWith(out, "Sample Product "))
    {
        const auto end = rest.find(" is running");
        if (end != std::string::npos)
            return rest.substr(0, end);
    }
    return {};
}

long RunResult::ProductPid() const
{
    for (const auto& rest : LinesStartingWith(out, "Sample Product "))
    {
        const auto at = rest.find("(pid ");
        if (at != std::string::npos)
            return std::strtol(rest.c_str() + at + 5, nullptr, 10);
    }
    return -1;
}

std::vector<std::string> RunResult::ProductArguments() const
{
    std::vector<std::string> arguments;
    // For "  argv[1]: [--quiet]" the rest is "1]: [--quiet]", open is 1 and the substring from 5
    // of length 13 - 1 - 5 = 7 is "--quiet".
    for (const auto& rest : LinesStartingWith(out, "  argv["))
    {
        const auto open = rest.find("]: [");
        if (open != std::string::npos && !rest.empty() && rest.back() == ']')
            arguments.push_back(rest.substr(open + 4, rest.size() - open - 5));
    }
    return arguments;
}

RunResult RunUpdater(const Sandbox& sandbox, const std::vector<std::string>& arguments,
                     const std::function<void(pid_t)>& during, std::chrono::seconds bound, std::optional<uid_t> asUser)
{
    std::vector<std::string> argv;
    if (asUser)
    {
        const std::string id = std::to_string(*asUser);
        // setpriv sets both real and effective uid and gid to the one id and drops supplementary
        // groups; "--" ends its options.
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    argv.push_back(UPDATER_PATH);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const fs::path output = sandbox.Root() / "updater.out";
    const fs::path errors = sandbox.Root() / "updater.err";

    RunResult result;
    Test::ChildProcess child(argv, output.string(), errors.string());
    result.pid = child.Pid();
    // during runs with the child's pid while the updater is still running.
    if (during)
        during(result.pid);
    result.finished = Test::WaitFor([&] { return !child.Running(); }, bound);
    // On timeout the child is stopped and finished stays false; its status and output are
    // collected either way.
    if (!result.finished)
        child.Stop();
    result.waitStatus = child.ExitStatus();
    result.out = ReadAll(output);
    result.err = ReadAll(errors);
    return result;
}

std::string LifecycleLines()
{
    // The canonical path, with symlinks resolved, is the one these lines expect.
    const std::string path = fs::canonical(UPDATER_PATH).string();
    return "#### Log engine initialization.\nLOG - START THREAD " + path + "\nLOG - STOP THREAD asked " + path +
           "\nLOG FLUSH DONE " + path + "\n#### Log engine destruction.\n";
}

std::optional<juce::Image> GrabWindow(unsigned long windowId, const fs::path& folder)
{
    const fs::path shot = folder / "window.png";
    // Removing the old shot first keeps a stale file from passing for a new grab.
    fs::remove(shot);
    std::ostringstream command;
    // The window id goes to the command in hex with a 0x prefix; the command's errors are appended
    // to import.log.
    command << "timeout 20 import -window 0x" << std::hex << windowId << " '" << shot.string() << "' 2>>'"
            << (folder / "import.log").string() << "'";
    if (std::system(command.str().c_str()) != 0 || !fs::exists(shot)) // NOLINT(cert-env33-c): a test's own command
        return std::nullopt;
    juce::Image image = juce::ImageFileFormat::loadFrom(juce::File(shot.string()));
    if (!image.isValid())
        return std::nullopt;
    return image;
}

std::string CompareWithState(const juce::Image& grab, const WindowState& state)
{
    // Any size other than 300x100 returns at once; an empty string means the grab matches the
    // state.
    if (grab.getWidth() != 300 || grab.getHeight() != 100)
        return "window is " + std::to_string(grab.getWidth()) + "x" + std::to_string(grab.getHeight());

    // What the panel itself paints in that state, over the window's grey.
    static Updater::UpdaterLookAndFeel lookAndFeel;
    // The static look and feel becomes the default so that the offscreen panel is painted with it.
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    Updater::UpdaterPanel panel("main", nullptr, nullptr);
    panel.setBounds(0, 0, 300, 100);
    panel.SetMessage(state.message);
    panel.ShowManualInstall(state.manual);
    juce::Image reference(juce::Image::RGB, 300, 100, true);
    {
        juce::Graphics g(reference);
        g.fillAll(kWindowGrey);
        panel.paintEntireComponent(g, false);
    }

    std::ostringstream why;
    // Counts the pixels of rows from up to, but not including, to whose ARGB values differ between
    // grab and reference.
    const auto compareRows = [&](int from, int to, const char* what) {
        int differing = 0;
        for (int y = from; y < to; ++y)
            for (int x = 0; x < 300; ++x)
                if (grab.getPixelAt(x, y).getARGB() != reference.getPixelAt(x, y).getARGB())
                    ++differing;
        if (differing > 0)
            why << what << ": " << differing << " pixels differ; ";
    };

    // The message line, down to where the bar begins.
    compareRows(0, 45, "message");
    // In manual mode rows 45 to 99 must match the reference in full.
    if (state.manual)
    {
        // The buttons in the bar's place, and no bar.
        compareRows(45, 100, "buttons");
    }
    else
    {
        const juce::Colour background = lookAndFeel.findColour(juce::ProgressBar::backgroundColourId);
        // The bar is 280 pixels wide from x = 10; the filled width depends on progress through
        // FilledWidth.
        const int fill = Updater::UpdaterLookAndFeel::FilledWidth(280, state.progress);
        // Only rows 46 and 73 of the bar are checked, against plain fill and background colours;
        // the first wrong pixel returns at once with its position and colour.
        for (int y : {46, 73})
            for (int x = 0; x < 280; ++x)
            {
                const juce::Colour want = x < fill ? kLightBlue : background;
                if (grab.getPixelAt(10 + x, y) != want)
                {
                    why << "bar pixel " << x << "," << y << " is " << grab.getPixelAt(10 + x, y).toDisplayString(false)
                        << " (fill " << fill << ")";
                    return why.str();
                }
            }
        // Rows 76 to 99 must match the reference in full.
        compareRows(76, 100, "below the bar");
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    return why.str();
}

std::string WaitForState(const MapWatch& watch, const std::string& title, const fs::path& folder,
                         const WindowState& state, std::chrono::milliseconds bound)
{
    // Holds the reason from the latest attempt, so a timeout reports why the last grab did not
    // match.
    std::string last = "no window";
    const bool shown = Test::WaitFor(
        [&] {
            // The framework may replace the native window (to keep it on
            // top): always grab the one shown now.
            const auto window = watch.Showing(title);
            if (!window)
                return false;
            const auto grab = GrabWindow(window->id, folder);
            if (!grab)
            {
                const fs::path log = folder / "import.log";
                last = "no grab of the window: " + (fs::exists(log) ? ReadAll(log) : std::string());
                return false;
            }
            last = CompareWithState(*grab, state);
            return last.empty();
        },
        bound);
    // For a look by eye: E2E_KEEP_GRABS keeps the last grab of each wait.
    if (const char* keep = std::getenv("E2E_KEEP_GRABS"))
    {
        static int count = 0;
        fs::copy_file(folder / "window.png", fs::path(keep) / ("grab-" + std::to_string(++count) + ".png"),
                      fs::copy_option::overwrite_if_exists);
    }
    return shown ? std::string() : last;
}

// xdotool moves the pointer to x, y relative to the window, then clicks button 1; true only on
// exit status 0.
bool ClickInWindow(unsigned long windowId, int x, int y)
{
    std::ostringstream command;
    command << "timeout 20 xdotool mousemove --window " << windowId << ' ' << x << ' ' << y << " click 1";
    return std::system(command.str().c_str()) == 0; // NOLINT(cert-env33-c): a test's own command
}

void ParkPointer()
{
    // Moves the pointer to the screen's top-left corner; its output and result are discarded.
    std::system("timeout 20 xdotool mousemove 0 0 >/dev/null 2>&1"); // NOLINT(cert-env33-c): a fixed command line
}

int Run(const std::vector<std::string>& argv, const fs::path& log)
{
    return Test::RunProgram(argv, log.string());
}

} // namespace Norvale::E2E

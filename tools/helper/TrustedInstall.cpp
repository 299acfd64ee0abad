/*
 * Handles one "run " request from start to finish. The command line is split and checked against
 * the allowed installer programs and the served target. The package and its signature are then
 * opened, either named or handed over as descriptors, and weighed against a size cap and the free
 * room. A forked child bounded in bytes and time copies them into a fresh staging folder. Under
 * the optional install lock, the staged copy is verified with the key, its manifest read,
 * leftovers recovered and MayInstall consulted. The folder is then noted pending, and the
 * configured installer runs on the staged path. On success the version is recorded in the state
 * and the note cleared. The staged files go when the Staging object leaves scope.
 */
#include "tools/trust/UniqueFd.h"
#include "tools/helper/TrustedInstall.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "interprocess/src/IPCCommon.h"
#include "tools/helper/HelperConfig.h"
#include "tools/helper/HelperRequest.h"
#include "platform/linux/Process.h"
#include "tools/helper/ProductGuard.h"
#include "tools/trust/Manifest.h"
#include "tools/trust/ProductFolder.h"

namespace Norvale {
namespace Helper {

namespace {

// Caps the signature's size. ReadSmallFile later reads at most 4096 bytes of the staged signature,
// so the two limits agree.
constexpr unsigned long long kMaxSignatureBytes = 4096;
// Each copy child gets this many seconds before BoundedCopy reports that the file was not read in
// time.
constexpr int kCopySeconds = 300;

using Fd = Norvale::Trust::UniqueFd;

// The staging folder of one request, removed with everything in it.
class Staging
{
public:
    explicit Staging(const std::string& base)
    {
        // mkdtemp fills in the XXXXXX in place. On failure mDir stays empty, and the caller
        // refuses with errno.
        std::string pattern = base + "/request-XXXXXX";
        if (::mkdtemp(pattern.data()))
            mDir = pattern;
    }
    ~Staging()
    {
        // Only names handed out by File are unlinked before rmdir. Any other entry in the folder
        // makes rmdir fail, and the folder then stays.
        if (mDir.empty())
            return;
        for (const auto& name : mFiles)
            ::unlink((mDir + "/" + name).c_str());
        ::rmdir(mDir.c_str());
    }
    const std::string& Dir() const { return mDir; }
    std::string File(const std::string& name)
    {
        // The name is recorded before the file exists, so the destructor also tries names whose
        // copy failed. Unlinking a missing file does no harm.
        mFiles.push_back(name);
        return mDir + "/" + name;
    }

private:
    std::string mDir;
    std::vector<std::string> mFiles;
};

// The mount of an open descriptor: "fuse..." for a FUSE file system. Read from /proc, since a FUSE
// mount made without allow_root refuses even fstat to root.
std::string FileSystemTypeOf(int fd)
{
    // The mount id comes from the descriptor's fdinfo, and the last mnt_id line wins. In mountinfo
    // the fields after " - " start with the file system type, so the line whose first field equals
    // that id gives the type. Any failure gives "".
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    std::string mountId;
    while (std::getline(info, line))
    {
        if (line.compare(0, 7, "mnt_id:") == 0)
        {
            std::istringstream(line.substr(7)) >> mountId;
        }
    }
    if (mountId.empty())
        return std::string();
    std::ifstream mounts("/proc/self/mountinfo");
    while (std::getline(mounts, line))
    {
        std::istringstream fields(line);
        std::string id;
        fields >> id;
        if (id != mountId)
            continue;
        const auto separator = line.find(" - ");
        if (separator == std::string::npos)
            return std::string();
        std::istringstream rest(line.substr(separator + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return std::string();
}

// A regular file, or a file of a FUSE mount that does not let root look at it (it can still be
// read, bounded by BoundedCopy).
bool AcceptableFile(int fd, const std::string& what, std::string& error)
{
    struct stat info
    {};
    if (::fstat(fd, &info) == 0)
    {
        if (S_ISREG(info.st_mode))
            return true;
        error = what + " is not a regular file";
        return false;
    }
    // Only an fstat refused with EACCES on a mount whose type starts with "fuse" is accepted
    // unexamined. Any other fstat error refuses.
    if (errno == EACCES && FileSystemTypeOf(fd).compare(0, 4, "fuse") == 0)
        return true;
    error = what + " cannot be examined: " + std::strerror(errno);
    return false;
}

// The descriptor handed over, or the named file opened without following a final symlink and
// without blocking on a fifo.
int OpenSource(int handed, const std::string& path, std::string& error)
{
    if (handed >= 0)
    {
        // A handed descriptor is duplicated to 3 or above with close-on-exec, so when Source
        // closes its copy, the caller's descriptor stays open.
        const int fd = ::fcntl(handed, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            error = std::string("cannot use the handed file: ") + std::strerror(errno);
        return fd;
    }
    // Looked at before it is opened: opening a device or a fifo the caller names can itself do
    // something (arm a watchdog, release a waiting writer), so only a regular file is opened.
    const Fd located(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info
    {};
    if (located.Get() < 0 || ::fstat(located.Get(), &info) != 0)
    {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(info.st_mode))
    {
        error = path + " is not a regular file";
        return -1;
    }
    // Reopening through /proc/self/fd gives a readable descriptor for the very file that fstat
    // just checked, rather than for whatever the path names by then.
    const std::string reopen = "/proc/self/fd/" + std::to_string(located.Get());
    const int fd = ::open(reopen.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        error = "cannot open " + path + ": " + std::strerror(errno);
    return fd;
}

// A file to stage, opened and weighed before anything is written.
struct Source
{
    // Owns fd and closes it. Copying is deleted, so the descriptor is closed exactly once.
    Source() = default;
    ~Source()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    int fd = -1;
    unsigned long long limit = 0; // bytes the copy may write
};

bool OpenToStage(int handed, bool mayName, const std::string& path, const std::string& what,
                 unsigned long long maxBytes, unsigned long long freeBytes, Source& source, std::string& error)
{
    // A path may be named only when mayName allows it; otherwise the file must arrive as a
    // descriptor.
    if (handed < 0 && !mayName)
    {
        error = "the " + what + " must be handed over open, not named";
        return false;
    }
    source.fd = OpenSource(handed, path, error);
    if (source.fd < 0)
        return false;
    if (!AcceptableFile(source.fd, what, error))
        return false;
    // The copy bound is the smaller of the cap and the room. A FUSE file whose size cannot be seen
    // is therefore still held to both.
    source.limit = std::min(maxBytes, freeBytes);
    struct stat info
    {};
    if (::fstat(source.fd, &info) != 0)
        return true; // a FUSE file root may not look at: the copy's bound alone holds it
    const auto size = static_cast<unsigned long long>(info.st_size);
    // st_blocks counts 512-byte units, so 10 blocks mean 5120 bytes allocated. The file is refused
    // when either its apparent size or its allocation exceeds the cap.
    const unsigned long long allocated = static_cast<unsigned long long>(info.st_blocks) * 512ULL;
    // The copy is written in full, holes included: the size is what it costs.
    if (size > maxBytes || allocated > maxBytes)
    {
        error = "the " + what + " is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    if (size > freeBytes)
    {
        error = "not enough free space to stage the " + what;
        return false;
    }
    return true;
}

bool CopyToStage(Source& source, const std::string& what, const std::string& destination, int cancelFd,
                 std::string& error)
{
    // Read from the start whatever the sender did with the offset.
    ::lseek(source.fd, 0, SEEK_SET);
    // With O_EXCL and O_NOFOLLOW, the destination must be a new file, so nothing already at that
    // name is written through.
    Fd copy(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.Get() < 0)
    {
        error = "cannot create the staged " + what + ": " + std::strerror(errno);
        return false;
    }
    if (!BoundedCopy(source.fd, copy.Get(), source.limit, kCopySeconds, error, cancelFd))
    {
        // The file's name goes in front of BoundedCopy's message, for example "package: larger
        // than 4096 bytes".
        error = what + ": " + error;
        return false;
    }
    return true;
}

// Bytes staging may still write on its file system, leaving the reserve.
unsigned long long StagingRoom(const std::string& folder, unsigned long long reserve)
{
    struct statvfs info
    {};
    // A folder that cannot be measured gives no room, so every non-empty file is then refused.
    if (::statvfs(folder.c_str(), &info) != 0)
        return 0;
    // f_bavail counts the blocks available to unprivileged users, in f_frsize units. For example,
    // 1000 blocks of 4096 bytes with a 1048576-byte reserve leave 4096000 - 1048576 = 3047424
    // bytes.
    const unsigned long long available = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    return available > reserve ? available - reserve : 0;
}

bool RecordVersion(const std::string& recordPath, const std::string& text, std::string& error)
{
    const std::string folder = recordPath.substr(0, recordPath.rfind('/'));
    if (!PrivateFolder(folder, ::geteuid(), error))
        return false;
    // The record is written to a temporary, flushed, renamed over the record, and then the folder
    // is flushed. Readers see either the old record or the whole new one, and Names skips the
    // ".new" file in between. A stale temporary is unlinked first, because O_EXCL would otherwise
    // fail.
    const std::string temporary = recordPath + ".new";
    ::unlink(temporary.c_str());
    {
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0 || ::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd.Get()) != 0)
        {
            error = "cannot record the installed version: " + std::string(std::strerror(errno));
            return false;
        }
    }
    // The folder is opened before the rename, so its fsync can make the rename itself durable.
    const Fd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (::rename(temporary.c_str(), recordPath.c_str()) != 0 || parent.Get() < 0 || ::fsync(parent.Get()) != 0)
    {
        error = "cannot record the installed version: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

// Whether the live product folder's record names the delta's base release.
bool HoldsBase(const InstallSettings& settings, const Trust::Manifest& manifest, std::string& error)
{
    const Fd target(::open(settings.target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Trust::InstalledRecord record;
    bool present = false;
    std::string reason;
    // An unreadable target, an unreadable or missing record, another SKU and another version all
    // refuse with the same "base differs" text. The found version is appended only when a record
    // was present.
    if (target.Get() < 0 || !Trust::ReadRecordIn(target.Get(), manifest.folder, record, present, reason) || !present ||
        record.sku != manifest.sku || record.version != manifest.delta.baseVersion)
    {
        error = "base differs: " + manifest.folder + " does not hold " + manifest.sku + " " +
                manifest.delta.baseVersion + (present ? " but " + record.version : "");
        return false;
    }
    return true;
}

std::string Describe(int status)
{
    // -1 stands for a start failure. Other values are decoded as wait statuses, so an exit code of
    // 3 gives "exit status 3".
    if (status == -1)
        return "could not start the installer";
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace

bool ParseInstallCommand(const std::vector<std::string>& words, InstallCommand& command, std::string& error)
{
    // Each option may appear once, in any order. -target and -pkg take the next word and are
    // required, and -verbose or -verboseR is optional. A repeated option, an option missing its
    // value, or any other word refuses: "inst -pkg a -target t -pkg b" fails on the second -pkg.
    if (words.empty())
    {
        error = "empty command line";
        return false;
    }
    command = InstallCommand();
    command.program = words[0];
    bool verbose = false;
    bool target = false;
    bool package = false;
    for (std::size_t i = 1; i < words.size(); ++i)
    {
        const std::string& word = words[i];
        if ((word == "-verboseR" || word == "-verbose") && !verbose)
        {
            verbose = true;
        }
        else if (word == "-target" && !target && i + 1 < words.size())
        {
            target = true;
            command.target = words[++i];
        }
        else if (word == "-pkg" && !package && i + 1 < words.size())
        {
            package = true;
            command.package = words[++i];
        }
        else
        {
            error = "unexpected installer argument \"" + word + "\"";
            return false;
        }
    }
    if (!target || !package)
    {
        error = "the installer needs -target and -pkg";
        return false;
    }
    return true;
}

std::string VersionRecordPath(const std::string& stateDir, const std::string& target, const std::string& sku)
{
    // Uses the same versions/<encoded target> layout as VersionsDir, so ReadStateRecords finds
    // what RecordVersion writes. Target "/t" and SKU "a/b" give stateDir/versions/%2Ft/a%2Fb.
    return stateDir + "/versions/" + EncodeName(target) + "/" + EncodeName(sku);
}

namespace {

// These are the descriptor numbers CopyBody uses. They are paired with from and to through
// options.keep in BoundedCopy.
constexpr int kCopyFrom = 3;
constexpr int kCopyTo = 4;

// The copy child's whole work: async-signal-safe calls only.
int CopyBody(void* context)
{
    // The exit codes are 0 at end of input, 1 on a read error, 2 past the limit and 3 on a write
    // error, and BoundedCopy turns them into messages. O_NONBLOCK is cleared so a handed pipe or
    // socket blocks; otherwise an EAGAIN read would end the copy with code 1.
    const unsigned long long limit = *static_cast<const unsigned long long*>(context);
    int flags = ::fcntl(kCopyFrom, F_GETFL);
    if (flags >= 0)
        ::fcntl(kCopyFrom, F_SETFL, flags & ~O_NONBLOCK);
    char buffer[65536];
    unsigned long long total = 0;
    for (;;)
    {
        const ssize_t n = ::read(kCopyFrom, buffer, sizeof(buffer));
        if (n == 0)
            return 0;
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return 1;
        }
        total += static_cast<unsigned long long>(n);
        // The limit is checked after each read and before writing, so no read that would pass it
        // is written. With a limit of 100, a first read of 64 is written, and a second of 64 makes
        // 128 and exits with 2, leaving 64 bytes in the copy.
        if (total > limit)
            return 2;
        for (ssize_t done = 0; done < n;)
        {
            const ssize_t w = ::write(kCopyTo, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0)
            {
                if (errno == EINTR)
                    continue;
                return 3;
            }
            done += w;
        }
    }
}

} // namespace

bool BoundedCopy(int from, int to, unsigned long long limit, int seconds, std::string& error, int cancelFd)
{
    // The copy runs in a forked child so that a read stalled on a slow source can be ended by the
    // timeout or the cancel descriptor. The child's output and stderr are discarded.
    Platform::ProcessOptions options;
    options.output = Platform::ProcessOptions::Output::kNull;
    options.stderrToNull = true;
    options.keep = {{kCopyFrom, from}, {kCopyTo, to}};
    options.dieWithParent = true;
    options.timeoutSeconds = seconds;
    options.cancelFd = cancelFd;
    unsigned long long bound = limit;
    const Platform::ProcessResult result = Platform::RunForked(CopyBody, &bound, options);
    if (!result.started)
    {
        error = std::string("cannot copy: ") + std::strerror(result.error);
        return false;
    }
    if (result.timedOut)
    {
        error = "not read within " + std::to_string(seconds) + " s";
        return false;
    }
    if (result.cancelled)
    {
        error = "given up: the helper is stopping";
        return false;
    }
    const int status = result.status;
    // A child ended by a signal has no exit code, so it falls through to "copy ended abnormally".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        error = code == 2   ? "larger than " + std::to_string(limit) + " bytes"
                : code == 1 ? "cannot be read"
                : code == 3 ? "cannot be written"
                            : "copy ended abnormally";
        return false;
    }
    return true;
}

std::string HandleRunRequest(const std::string& request, const HandedFiles& files, const InstallSettings& settings,
                             const ProgramRunner& run, const std::function<void(const std::string&)>& log,
                             std::mutex* installLock)
{
    // Every refusal is logged and returned with the same "refused: " prefix. Problems met once the
    // install is under way use "failed: " instead.
    const auto refuse = [&log](const std::string& reason) {
        log("refused: " + reason);
        return "refused: " + reason;
    };
    const std::string& prefix = IPC::kRunPrefix;
    if (request.compare(0, prefix.size(), prefix) != 0)
        return refuse("unknown request");
    std::vector<std::string> words;
    std::string error;
    if (!SplitCommandLine(request.substr(prefix.size()), words, error))
        return refuse(error);
    InstallCommand command;
    if (!ParseInstallCommand(words, command, error))
        return refuse(error);
    // Compared as written: resolving a path the user chose would tell what exists where only root
    // can look.
    const std::string program = NormalTarget(command.program);
    // An empty NormalTarget result refuses. The normalized program must equal one of
    // installerWords, and the normalized target must equal the one served target.
    if (program.empty() || std::find(settings.installerWords.begin(), settings.installerWords.end(), program) ==
                               settings.installerWords.end())
        return refuse("program not allowed");
    if (NormalTarget(command.target) != settings.target)
        return refuse("target " + command.target + " not served");

    // Both files are weighed against the limits before anything is written.
    const std::string stagingBase = settings.stateDir + "/staging";
    // The room is measured once, and both files are weighed against it before staging starts.
    const unsigned long long room = StagingRoom(stagingBase, settings.reserveBytes);
    Source packageSource;
    Source signatureSource;
    if (!OpenToStage(files.package, files.mayName, command.package, "package", settings.maxPackageSize, room,
                     packageSource, error))
    {
        return refuse(error);
    }
    // When named, the signature is expected at the package path plus kSignatureSuffix.
    if (!OpenToStage(files.signature, files.mayName, command.package + Trust::kSignatureSuffix, "signature",
                     kMaxSignatureBytes, room, signatureSource, error))
    {
        return refuse("no usable signature: " + error);
    }
    // The staging folder is created only after both sources pass, so a refusal up to here writes
    // nothing.
    Staging staging(stagingBase);
    if (staging.Dir().empty())
        return refuse("no staging folder: " + std::string(std::strerror(errno)));
    const std::string staged = staging.File("package.pkg");
    const std::string stagedSignature = staging.File("package.pkg.sig");
    if (!CopyToStage(packageSource, "package", staged, settings.cancelFd, error))
        return refuse(error);
    if (!CopyToStage(signatureSource, "signature", stagedSignature, settings.cancelFd, error))
        return refuse("no usable signature: " + error);
    // The copies run before the lock is taken; from here on, requests sharing the same installLock
    // verify and install one at a time. A null installLock means no serialization.
    std::unique_lock<std::mutex> serial;
    if (installLock)
        serial = std::unique_lock<std::mutex>(*installLock);
    pollfd stopping{settings.cancelFd, POLLIN, 0};
    // A zero-timeout poll: if the cancel descriptor became readable while the request waited for
    // the lock, it stops before touching the target.
    if (settings.cancelFd >= 0 && ::poll(&stopping, 1, 0) > 0)
        return refuse("the helper is stopping");

    std::string signature;
    if (!ReadSmallFile(stagedSignature, signature))
        return refuse("the signature cannot be read");
    Fd package(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (package.Get() < 0)
        return refuse("the staged package cannot be opened");
    // Verification and the manifest read use the same staged path that the installer later
    // receives.
    if (!Trust::VerifyFile(settings.key, package.Get(), signature, error))
        return refuse("signature: " + error);
    Trust::Manifest manifest;
    if (!Trust::ReadManifest(package.Get(), manifest, error))
        return refuse("manifest: " + error);

    // What an interrupted install left goes first; the live folders are whole whatever was cut.
    RecoverLeftovers(settings, log);
    if (!MayInstall(settings, manifest, log, error))
        return refuse(error);
    // A delta builds on one release only; the installer checks the files themselves as well.
    if (manifest.isDelta && !HoldsBase(settings, manifest, error))
        return refuse(error);
    // The note is written before the installer starts, so the next RecoverLeftovers finds a cut
    // install even when no record exists yet.
    if (!NotePending(settings, manifest.folder, error))
    {
        log("failed: " + error);
        return "failed: " + error;
    }
    log("installing " + manifest.sku + " " + manifest.version + " into " + settings.target + "/" + manifest.folder);

    // The installer is always the configured program with fixed arguments and the staged path,
    // never words the client sent. Only status 0 counts as success.
    const int status = run({settings.installer, "-verboseR", "-target", settings.target, "-pkg", staged});
    if (status != 0)
    {
        // Leftovers are swept at once, and RecoverLeftovers drops the pending note only when that
        // sweep is whole.
        RecoverLeftovers(settings, log);
        log("failed: the installer ended with " + Describe(status));
        return "failed: " + Describe(status);
    }
    // The record is written only after the installer succeeded, so the state never names a version
    // that did not install.
    const std::string record = VersionRecordPath(settings.stateDir, settings.target, manifest.sku);
    if (!RecordVersion(record, StateRecordText(manifest.version, manifest.folder), error))
    {
        // Installed, and the folder's own record keeps an older package out, but the helper's
        // state would not: say so rather than "ok".
        log("failed: " + error);
        return "failed: " + error;
    }
    // The note is cleared only after the state record is written, so a crash in between leaves it
    // for recovery.
    ClearPending(settings, manifest.folder);
    return IPC::kOk;
}

} // namespace Helper
} // namespace Norvale

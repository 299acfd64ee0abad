// norvale-sign: the publisher's key tool.
//
//   norvale-sign keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE
//   norvale-sign sign PRIVATE_KEY_FILE FILE
//   norvale-sign verify PUBLIC_KEY_FILE FILE
//
// keygen makes an Ed25519 key pair (the private key 0600, the public key one
// base64 line) and never overwrites a file; sign writes FILE.sig, the base64
// signature of FILE and a newline; verify checks FILE against FILE.sig.
// Status: 0 on success ("good signature" for verify), 1 on failure with the
// reason on standard error, 2 on bad arguments.

#include "tools/trust/UniqueFd.h"
#include "tools/trust/Signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {
using namespace Norvale::Trust;

constexpr const char* kProgram = "norvale-sign";
// A signature file is one base64 line of 88 characters; allow some slack.
constexpr std::size_t kMaxSignatureFileSize = 4096;

int Usage()
{
    std::cerr << "usage: " << kProgram << " keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n"
              << "       " << kProgram << " sign PRIVATE_KEY_FILE FILE\n"
              << "       " << kProgram << " verify PUBLIC_KEY_FILE FILE\n"
              << "sign writes FILE" << kSignatureSuffix << "; verify reads it.\n";
    return 2;
}

int Fail(const std::string& reason)
{
    std::cerr << kProgram << ": " << reason << "\n";
    return 1;
}

using Fd = Norvale::Trust::UniqueFd;

// Opens a file to sign or verify; only a regular file will do.
bool OpenRegular(const std::string& path, Fd& fd, std::string& error)
{
    if (fd.Get() < 0)
    {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {};
    if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        error = path + " is not a regular file";
        return false;
    }
    return true;
}

int Keygen(const std::string& privatePath, const std::string& publicPath)
{
    std::string error;
    if (!GenerateKeyPair(privatePath, publicPath, error))
        return Fail(error);
    return 0;
}

// The signature goes to a new file beside FILE.sig and is renamed over it, so
// a reader never sees half a signature.
bool WriteSignature(const std::string& path, const std::string& line, std::string& error)
{
    std::string temp = path + ".XXXXXX";
    const int raw = mkstemp(temp.data());
    if (raw < 0)
    {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    Fd fd(raw);
    std::size_t done = 0;
    bool ok = fchmod(fd.Get(), 0644) == 0;
    while (ok && done < line.size())
    {
        const ssize_t wrote = write(fd.Get(), line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        ok = wrote > 0;
        if (ok)
            done += static_cast<std::size_t>(wrote);
    }
    ok = ok && fsync(fd.Get()) == 0 && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
    {
        error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
    }
    return ok;
}

int Sign(const std::string& privatePath, const std::string& file)
{
    std::string error;
    PrivateKey key;
    if (!PrivateKey::LoadFile(privatePath, key, error))
        return Fail(error);
    Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::string signature;
    if (!OpenRegular(file, fd, error) || !SignFile(key, fd.Get(), signature, error))
        return Fail(error);
    if (!WriteSignature(file + kSignatureSuffix, signature + "\n", error))
        return Fail(error);
    return 0;
}

bool ReadSignature(const std::string& path, std::string& text, std::string& error)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0 && errno == ENOENT)
    {
        error = "no signature: " + path + " is missing";
        return false;
    }
    if (!OpenRegular(path, fd, error))
        return false;
    char buffer[kMaxSignatureFileSize + 1];
    std::size_t size = 0;
    while (size < sizeof buffer)
    {
        const ssize_t got = read(fd.Get(), buffer + size, sizeof buffer - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    if (size > kMaxSignatureFileSize)
    {
        error = path + " is too large for a signature";
        return false;
    }
    text.assign(buffer, size);
    return true;
}

int Verify(const std::string& publicPath, const std::string& file)
{
    std::string error;
    PublicKey key;
    if (!PublicKey::LoadFile(publicPath, key, error))
        return Fail(error);
    std::string signature;
    if (!ReadSignature(file + kSignatureSuffix, signature, error))
        return Fail(error);
    Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!OpenRegular(file, fd, error) || !VerifyFile(key, fd.Get(), signature, error))
        return Fail(file + ": " + error);
    std::cout << "good signature\n";
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return Usage();
    const std::string command = argv[1];
    if (command == "keygen")
        return Keygen(argv[2], argv[3]);
    if (command == "sign")
        return Sign(argv[2], argv[3]);
    if (command == "verify")
        return Verify(argv[2], argv[3]);
    return Usage();
}

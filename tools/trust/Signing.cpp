/*
 * Ed25519 key handling, plus signing and verifying whole files with OpenSSL. The private key is
 * kept as an unencrypted PEM block and the public key as one base64 line of its 32 raw bytes.
 * GenerateKeyPair writes both files and never overwrites either, and the LoadFile methods read
 * them back through ReadSmallFile. SignFile and VerifyFile map the file read-only and sign or
 * verify all its bytes in one call, with the signature travelling as base64 of 64 bytes.
 * Base64Decode accepts only canonical text, so each signature has one textual form.
 */
#include "tools/trust/UniqueFd.h"
#include "tools/trust/Signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Norvale::Trust {
namespace {
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
// Key files are a line or a short PEM block; anything much larger is not one.
constexpr off_t kMaxKeyFileSize = off_t{16} * 1024;

// Takes the oldest queued OpenSSL error, then empties the queue so that a stale entry does not
// appear in a later message.
std::string OpenSslError(const std::string& what)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + " (" + text + ")";
}

std::string SystemError(const std::string& what, const std::string& path, int code)
{
    return what + " " + path + ": " + std::strerror(code);
}

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key)
{
    // EVP_PKEY_free is the deleter, so copies of a key share one OpenSSL object, freed with the
    // last copy.
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

using Fd = Norvale::Trust::UniqueFd;

bool ReadSmallFile(const std::string& path, std::string& content, std::string& error)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO; fstat then refuses anything that is not a
    // regular file.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0)
    {
        error = SystemError("cannot open", path, errno);
        return false;
    }
    struct stat info
    {};
    if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        error = path + " is not a regular file";
        return false;
    }
    // The size is checked twice: by fstat here, and again while reading. A file that grows after
    // fstat still stops at kMaxKeyFileSize (16 KiB).
    if (info.st_size > kMaxKeyFileSize)
    {
        error = path + " is too large for a key file";
        return false;
    }
    content.clear();
    char buffer[4096];
    while (true)
    {
        const ssize_t got = read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = SystemError("cannot read", path, errno);
            return false;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
        if (content.size() > static_cast<std::size_t>(kMaxKeyFileSize))
        {
            error = path + " is too large for a key file";
            return false;
        }
    }
    return true;
}

// Writes a new file that must not exist yet, with exactly `mode`.
bool WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode, std::string& error)
{
    // O_CREAT with O_EXCL fails with EEXIST whenever the name exists, a symlink included, so the
    // file written is always a new one.
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() < 0)
    {
        error = errno == EEXIST ? path + " already exists; a key file is never overwritten"
                                : SystemError("cannot create", path, errno);
        return false;
    }
    // The umask may have taken bits away; the mode is part of the promise.
    if (fchmod(fd.Get(), mode) != 0 || !WriteAll(fd.Get(), bytes) || fsync(fd.Get()) != 0)
    {
        error = SystemError("cannot write", path, errno);
        // The partly written file is unlinked, so a failed write leaves no key file behind.
        unlink(path.c_str());
        return false;
    }
    return true;
}

// The whole content of a regular file, mapped read-only.
class MappedFile
{
public:
    bool Map(int fd, std::string& error)
    {
        struct stat info
        {};
        if (fstat(fd, &info) != 0)
        {
            error = std::string("cannot read the file: ") + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(info.st_mode))
        {
            error = "not a regular file";
            return false;
        }
        // An empty file is not mapped, because mmap refuses a length of 0. Data then points at a
        // static byte, so signing and verifying get a non-null pointer with size 0.
        mSize = static_cast<std::size_t>(info.st_size);
        if (mSize == 0)
            return true;
        void* data = mmap(nullptr, mSize, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED)
        {
            error = std::string("cannot map the file: ") + std::strerror(errno);
            mSize = 0;
            return false;
        }
        mData = data;
        return true;
    }
    ~MappedFile()
    {
        if (mData)
            munmap(mData, mSize);
    }
    const unsigned char* Data() const
    {
        static const unsigned char kNothing = 0;
        return mData ? static_cast<const unsigned char*>(mData) : &kNothing;
    }
    std::size_t Size() const { return mSize; }

private:
    void* mData = nullptr;
    std::size_t mSize = 0;
};

// The standard base64 alphabet: A–Z is 0–25, a–z is 26–51, 0–9 is 52–61, '+' is 62 and '/' is 63.
// Anything else, '=' included, gives -1.
int DecodeValue(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

std::string FinishDigestHex(EVP_MD_CTX* context)
{
    // The length comes from the finished context, and the hex is twice as long: 32 digest bytes
    // give 64 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{2} * length);
    for (unsigned int i = 0; i < length; ++i)
    {
        // High nibble first, so the byte 0xa7 becomes "a7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

std::string Base64Encode(const std::string& bytes)
{
    // Each group of up to 3 bytes becomes 4 characters: 32 bytes give 4 * 11 = 44. The text is
    // then cut to the count EVP_EncodeBlock reports, which leaves out the terminating NUL it
    // writes.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

bool Base64Decode(const std::string& text, std::string& bytes)
{
    // OpenSSL's decoder skips blanks and accepts non-zero bits after the last
    // byte; one signature must have one text, so check the form here first.
    if (text.size() % 4 != 0)
        return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    // Every character before the padding must be in the alphabet. Blanks, newlines and a '='
    // inside the text are refused. Empty text passes with padding 0.
    for (std::size_t i = 0; i < text.size() - padding; ++i)
    {
        if (DecodeValue(text[i]) < 0)
            return false;
    }
    if (padding > 0)
    {
        // The last data character carries bits that fall past the final byte: 2 bits with one '='
        // and 4 with two. Those bits must be zero, so "QR==" is refused and "QQ==" is the only
        // text for the byte 'A'.
        const int last = DecodeValue(text[text.size() - padding - 1]);
        const int unusedBits = padding == 1 ? 0x03 : 0x0f;
        if ((last & unusedBits) != 0)
            return false;
    }
    // EVP_DecodeBlock yields 3 bytes for every 4 characters and decodes padding as zero bytes. The
    // count must match exactly, and the padding bytes are then cut: 44 characters ending in one
    // '=' give 33 - 1 = 32 bytes.
    std::string out(text.size() / 4 * 3, '\0');
    if (!text.empty())
    {
        const int decoded =
            EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        if (decoded < 0 || static_cast<std::size_t>(decoded) != out.size())
            return false;
        out.resize(out.size() - padding);
    }
    bytes = std::move(out);
    return true;
}

bool PublicKey::FromBase64(const std::string& line, PublicKey& key, std::string& error)
{
    std::string raw;
    if (!Base64Decode(line, raw))
    {
        error = "the public key is not base64";
        return false;
    }
    // The size is checked before OpenSSL sees the bytes: an Ed25519 public key is 32 raw bytes.
    if (raw.size() != kKeySize)
    {
        error = "the public key is not a 32-byte Ed25519 key";
        return false;
    }
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    if (!pkey)
    {
        error = OpenSslError("the public key is not an Ed25519 key");
        return false;
    }
    // The output key is written only on success; a failed parse leaves it as it was.
    key.mRaw = raw;
    key.mKey = Own(pkey);
    return true;
}

bool PublicKey::LoadFile(const std::string& path, PublicKey& key, std::string& error)
{
    std::string content;
    if (!ReadSmallFile(path, content, error))
        return false;
    // One trailing newline is dropped, matching the "\n" that GenerateKeyPair appends. Anything
    // else left, such as a "\r" or a second newline, fails the strict base64 check.
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (!FromBase64(content, key, error))
    {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::string PublicKey::ToBase64() const
{
    return Base64Encode(mRaw);
}

bool PrivateKey::LoadFile(const std::string& path, PrivateKey& key, std::string& error)
{
    std::string content;
    if (!ReadSmallFile(path, content, error))
        return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                                  BIO_free);
    if (!bio)
    {
        error = OpenSslError("out of memory");
        return false;
    }
    // No passphrase callback prompts on the terminal: an encrypted key fails.
    pem_password_cb* noPassphrase = [](char*, int, int, void*) { return -1; };
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
    // The key text is wiped as soon as it has been parsed, whether or not the parse succeeded.
    OPENSSL_cleanse(content.data(), content.size());
    if (!pkey)
    {
        error = OpenSslError(path + " is not an unencrypted PEM private key");
        return false;
    }
    // Another key type that the PEM reader accepts is freed and refused here.
    if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519)
    {
        EVP_PKEY_free(pkey);
        error = path + " is not an Ed25519 key";
        return false;
    }
    key.mKey = Own(pkey);
    return true;
}

PublicKey PrivateKey::Public() const
{
    // Builds the public half by passing the raw bytes through base64 into FromBase64, so the
    // result is set up as if it had been loaded from a file. On any failure it stays a
    // default-constructed PublicKey.
    PublicKey result;
    if (!mKey)
        return result;
    unsigned char raw[kKeySize];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(mKey.get(), raw, &length) != 1 || length != kKeySize)
        return result;
    std::string error;
    PublicKey::FromBase64(Base64Encode(std::string(reinterpret_cast<char*>(raw), length)), result, error);
    return result;
}

bool GenerateKeyPair(const std::string& privateKeyPath, const std::string& publicKeyPath, std::string& error)
{
    // Existence is checked with lstat, so a dangling symlink also counts as existing. O_EXCL in
    // WriteNewFile still refuses a file that appears after this check.
    if (privateKeyPath == publicKeyPath)
    {
        error = "the private and the public key need two files";
        return false;
    }
    struct stat existing
    {};
    for (const auto* path : {&privateKeyPath, &publicKeyPath})
    {
        if (lstat(path->c_str(), &existing) == 0)
        {
            error = *path + " already exists; a key file is never overwritten";
            return false;
        }
    }

    std::shared_ptr<EVP_PKEY> pkey = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey)
    {
        error = OpenSslError("cannot make an Ed25519 key");
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    {
        error = OpenSslError("cannot write the private key");
        return false;
    }
    char* pem = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into privateText
    // before bio is freed at the end of the call.
    const long pemSize = BIO_get_mem_data(bio.get(), &pem);
    std::string privateText(pem, static_cast<std::size_t>(pemSize));

    std::string publicLine;
    {
        unsigned char raw[kKeySize];
        std::size_t length = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(pkey.get(), raw, &length) != 1 || length != kKeySize)
        {
            // From here on, every path wipes the PEM text before it returns.
            OPENSSL_cleanse(privateText.data(), privateText.size());
            error = OpenSslError("cannot read the public key");
            return false;
        }
        publicLine = Base64Encode(std::string(reinterpret_cast<char*>(raw), length)) + "\n";
    }

    const bool wrotePrivate = WriteNewFile(privateKeyPath, privateText, 0600, error);
    OPENSSL_cleanse(privateText.data(), privateText.size());
    if (!wrotePrivate)
        return false;
    // When the public file cannot be written, the private one is unlinked so that the pair is not
    // left half-made.
    if (!WriteNewFile(publicKeyPath, publicLine, 0644, error))
    {
        unlink(privateKeyPath.c_str());
        return false;
    }
    return true;
}

bool SignFile(const PrivateKey& key, int fd, std::string& signatureBase64, std::string& error)
{
    if (!key.IsValid())
    {
        error = "no private key";
        return false;
    }
    MappedFile file;
    if (!file.Map(fd, error))
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[kSignatureSize];
    std::size_t length = sizeof signature;
    // Ed25519 takes no separate digest, so the digest argument is null and the whole mapped file
    // is signed in one EVP_DigestSign call. The result must be exactly 64 bytes.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.Handle()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, file.Data(), file.Size()) != 1 || length != kSignatureSize)
    {
        error = OpenSslError("cannot sign");
        return false;
    }
    signatureBase64 = Base64Encode(std::string(reinterpret_cast<char*>(signature), length));
    return true;
}

bool VerifyFile(const PublicKey& key, int fd, const std::string& signatureText, std::string& error)
{
    if (!key.IsValid())
    {
        error = "no public key";
        return false;
    }
    // Strict base64 and one optional final newline: one signature has exactly one file form.
    std::string text = signatureText;
    // Exactly one newline is dropped; with "\n\n" the remaining newline is refused by
    // Base64Decode.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty())
    {
        error = "the signature is empty";
        return false;
    }
    std::string signature;
    if (!Base64Decode(text, signature))
    {
        error = "the signature is not base64";
        return false;
    }
    if (signature.size() != kSignatureSize)
    {
        error = "the signature is not 64 bytes long";
        return false;
    }
    MappedFile file;
    if (!file.Map(fd, error))
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.Handle()) != 1)
    {
        error = OpenSslError("cannot verify");
        return false;
    }
    const int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                         signature.size(), file.Data(), file.Size());
    // A failed verification leaves errors queued. Clearing them keeps those errors out of a later
    // OpenSslError message.
    ERR_clear_error();
    if (verdict != 1)
    {
        error = "the signature does not match (made by another key, or the file was changed)";
        return false;
    }
    return true;
}
} // namespace Norvale::Trust

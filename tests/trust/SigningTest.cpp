// Ed25519 package signatures: what verifies and what must not, the strict
// base64 that carries them, and the key files.
#include "tests/trust/TrustTestSupport.h"
#include "tools/trust/Signing.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace Norvale::Test;
using namespace Norvale::Trust;

namespace {
class SigningTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(GenerateKeyPair(mDir / "publisher.pem", mDir / "publisher.pub", error)) << error;
        ASSERT_TRUE(GenerateKeyPair(mDir / "other.pem", mDir / "other.pub", error)) << error;
        ASSERT_TRUE(PrivateKey::LoadFile(mDir / "publisher.pem", mPrivate, error)) << error;
        ASSERT_TRUE(PublicKey::LoadFile(mDir / "publisher.pub", mPublic, error)) << error;
        ASSERT_TRUE(PrivateKey::LoadFile(mDir / "other.pem", mOther, error)) << error;
    }

    std::string Sign(const PrivateKey& key, const std::string& content)
    {
        WriteFile(mDir.Path() / "signed", content);
        ScopedFd fd(OpenForReading(mDir.Path() / "signed"));
        std::string signature;
        std::string error;
        EXPECT_TRUE(SignFile(key, fd.Get(), signature, error)) << error;
        return signature;
    }

    bool Verify(const std::string& content, const std::string& signature, std::string& error)
    {
        WriteFile(mDir.Path() / "checked", content);
        ScopedFd fd(OpenForReading(mDir.Path() / "checked"));
        return VerifyFile(mPublic, fd.Get(), signature, error);
    }

    TempDir mDir;
    PrivateKey mPrivate;
    PrivateKey mOther;
    PublicKey mPublic;
};

TEST_F(SigningTest, OnlyTheUnchangedPackageWithThePublishersSignatureVerifies)
{
    const std::string package = PatternBytes(100000, 7);
    const std::string signature = Sign(mPrivate, package);
    ASSERT_EQ(signature.size(), 88u);

    std::string damaged = signature;
    damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
    std::string changed = package;
    changed[package.size() / 2] = static_cast<char>(changed[package.size() / 2] ^ 1);

    struct Case
    {
        const char* name;
        std::string content;
        std::string signature;
        bool good;
    };
    const std::vector<Case> cases{
        {"good", package, signature, true},
        {"good with a newline", package, signature + "\n", true},
        // One signature has one file form: base64 and at most a final newline.
        {"trailing blanks and CRLF", package, signature + " \t\r\n", false},
        {"a final CRLF", package, signature + "\r\n", false},
        {"two final newlines", package, signature + "\n\n", false},
        {"a final zero byte", package, signature + std::string(1, '\0'), false},
        {"a zero byte before the newline", package, signature + std::string(1, '\0') + "\n", false},
        {"damaged signature", package, damaged, false},
        {"signature by another key", package, Sign(mOther, package), false},
        {"package changed by one byte", changed, signature, false},
        {"package truncated", package.substr(0, package.size() - 1), signature, false},
        {"package grown", package + "x", signature, false},
        {"signature truncated", package, signature.substr(0, 84), false},
        {"signature not base64", package, std::string(86, '*') + "==", false},
        {"signature with a leading blank", package, " " + signature, false},
        {"signature of the wrong length", package, Base64Encode(std::string(63, 'x')), false},
        {"empty signature", package, "", false},
        {"only a newline", package, "\n", false},
    };
    for (const auto& c : cases)
    {
        std::string error;
        EXPECT_EQ(Verify(c.content, c.signature, error), c.good) << c.name;
        EXPECT_EQ(error.empty(), c.good) << c.name << ": " << error;
    }
}

TEST_F(SigningTest, SignsTheWholeFileWhateverItsOffsetAndAnEmptyFileToo)
{
    const std::string package = PatternBytes(5000, 3);
    const std::string fromStart = Sign(mPrivate, package);
    ScopedFd fd(OpenForReading(mDir.Path() / "signed"));
    ASSERT_EQ(lseek(fd.Get(), 1234, SEEK_SET), 1234);
    std::string signature;
    std::string error;
    ASSERT_TRUE(SignFile(mPrivate, fd.Get(), signature, error)) << error;
    EXPECT_EQ(signature, fromStart); // Ed25519 is deterministic
    EXPECT_EQ(lseek(fd.Get(), 0, SEEK_CUR), 1234);

    const std::string empty = Sign(mPrivate, "");
    EXPECT_TRUE(Verify("", empty, error)) << error;
    EXPECT_FALSE(Verify(std::string(1, '\0'), empty, error));
}

TEST_F(SigningTest, RefusesWhatIsNotARegularFile)
{
    ScopedFd directory(open(mDir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ScopedFd readEnd(pipeFds[0]);
    ScopedFd writeEnd(pipeFds[1]);
    for (const int fd : {directory.Get(), readEnd.Get()})
    {
        std::string signature;
        std::string error;
        EXPECT_FALSE(SignFile(mPrivate, fd, signature, error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(VerifyFile(mPublic, fd, Sign(mPrivate, ""), error));
    }
}

TEST(Base64Test, DecodesOnlyTheCanonicalForm)
{
    for (const std::string& bytes :
         {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x80 binary", 10)})
    {
        std::string decoded;
        ASSERT_TRUE(Base64Decode(Base64Encode(bytes), decoded)) << Base64Encode(bytes);
        EXPECT_EQ(decoded, bytes);
    }
    EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");

    for (const std::string text :
         {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm=v", "Zm9v====", "Zm9v-_==", "Zm 9v", "=Zm9"})
    {
        std::string decoded = "untouched";
        EXPECT_FALSE(Base64Decode(text, decoded)) << text;
        EXPECT_EQ(decoded, "untouched") << text;
    }
}

class KeyFileTest : public ::testing::Test
{
protected:
    void TearDown() override { umask(mOldUmask); }

    TempDir mDir;
    mode_t mOldUmask = umask(022);
};

TEST_F(KeyFileTest, PrivateKeyIs0600AndPublicKeyOneLineWhateverTheUmask)
{
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)})
    {
        umask(mask);
        const std::string name = "key" + std::to_string(mask);
        std::string error;
        ASSERT_TRUE(GenerateKeyPair(mDir / (name + ".pem"), mDir / (name + ".pub"), error)) << error;
        EXPECT_EQ(ModeOf(mDir.Path() / (name + ".pem")), 0600u) << mask;
        EXPECT_EQ(ModeOf(mDir.Path() / (name + ".pub")), 0644u) << mask;
        umask(022);

        const std::string line = ReadFile(mDir.Path() / (name + ".pub"));
        ASSERT_EQ(line.size(), 45u);
        EXPECT_EQ(line.back(), '\n');
        PrivateKey privateKey;
        PublicKey publicKey;
        ASSERT_TRUE(PrivateKey::LoadFile(mDir / (name + ".pem"), privateKey, error)) << error;
        ASSERT_TRUE(PublicKey::LoadFile(mDir / (name + ".pub"), publicKey, error)) << error;
        EXPECT_EQ(privateKey.Public().ToBase64() + "\n", line);
        EXPECT_EQ(publicKey.ToBase64() + "\n", line);
        EXPECT_NE(ReadFile(mDir.Path() / (name + ".pem")).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    }
}

TEST_F(KeyFileTest, NeverOverwritesAndLeavesNothingBehindWhenRefused)
{
    WriteFile(mDir.Path() / "old.pem", "old private\n");
    WriteFile(mDir.Path() / "old.pub", "old public\n");
    ASSERT_EQ(symlink((mDir.Path() / "elsewhere").c_str(), (mDir.Path() / "link.pem").c_str()), 0);
    struct Case
    {
        const char* name;
        std::string privatePath;
        std::string publicPath;
    };
    const std::vector<Case> cases{
        {"private exists", mDir / "old.pem", mDir / "new.pub"},
        {"public exists", mDir / "new.pem", mDir / "old.pub"},
        {"private is a dangling symlink", mDir / "link.pem", mDir / "new.pub"},
        {"one file for both", mDir / "new.pem", mDir / "new.pem"},
        {"no such folder", mDir / "missing/new.pem", mDir / "new.pub"},
    };
    for (const auto& c : cases)
    {
        std::string error;
        EXPECT_FALSE(GenerateKeyPair(c.privatePath, c.publicPath, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_FALSE(fs::exists(mDir.Path() / "new.pem")) << c.name;
        EXPECT_FALSE(fs::exists(mDir.Path() / "new.pub")) << c.name;
    }
    EXPECT_EQ(ReadFile(mDir.Path() / "old.pem"), "old private\n");
    EXPECT_EQ(ReadFile(mDir.Path() / "old.pub"), "old public\n");
    EXPECT_FALSE(fs::exists(mDir.Path() / "elsewhere"));
}

std::string PemOf(EVP_PKEY* key, const EVP_CIPHER* cipher)
{
    BIO* bio = BIO_new(BIO_s_mem());
    static char passphrase[] = "secret";
    PEM_write_bio_PrivateKey(bio, key, cipher, nullptr, 0, nullptr, cipher ? passphrase : nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

TEST_F(KeyFileTest, LoadsOnlyAnUnencryptedEd25519KeyAndAOneLinePublicKey)
{
    std::string error;
    ASSERT_TRUE(GenerateKeyPair(mDir / "k.pem", mDir / "k.pub", error)) << error;
    const std::string line = ReadFile(mDir.Path() / "k.pub");
    const std::string base64 = line.substr(0, line.size() - 1);

    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_TRUE(ec && ed);
    const std::vector<std::pair<const char*, std::string>> badPrivate{
        {"an EC key", PemOf(ec, nullptr)},
        {"an encrypted key", PemOf(ed, EVP_aes_128_cbc())},
        {"the public key", line},
        {"empty", ""},
    };
    EVP_PKEY_free(ec);
    EVP_PKEY_free(ed);
    for (const auto& [name, content] : badPrivate)
    {
        WriteFile(mDir.Path() / "bad.pem", content);
        PrivateKey key;
        EXPECT_FALSE(PrivateKey::LoadFile(mDir / "bad.pem", key, error)) << name;
        EXPECT_FALSE(key.IsValid()) << name;
    }

    std::string shortKey;
    ASSERT_TRUE(Base64Decode(base64, shortKey));
    shortKey.pop_back();
    const std::vector<std::pair<const char*, std::string>> badPublic{
        {"two lines", line + line},
        {"a blank line after it", line + "\n"},
        {"31 bytes", Base64Encode(shortKey) + "\n"},
        {"not base64", "not a key!\n"},
        {"leading blank", " " + line},
        {"empty", ""},
    };
    for (const auto& [name, content] : badPublic)
    {
        WriteFile(mDir.Path() / "bad.pub", content);
        PublicKey key;
        EXPECT_FALSE(PublicKey::LoadFile(mDir / "bad.pub", key, error)) << name;
        EXPECT_FALSE(key.IsValid()) << name;
    }

    PublicKey key;
    EXPECT_TRUE(PublicKey::FromBase64(base64, key, error)) << error;
    EXPECT_EQ(key.ToBase64(), base64);
    WriteFile(mDir.Path() / "bare.pub", base64);
    EXPECT_TRUE(PublicKey::LoadFile(mDir / "bare.pub", key, error)) << error;
    EXPECT_FALSE(PublicKey::LoadFile(mDir / "absent.pub", key, error));
    EXPECT_FALSE(PublicKey::LoadFile(mDir.Path().string(), key, error));
}
} // namespace

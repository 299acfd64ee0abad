#pragma once

// Publisher signatures: Ed25519 through OpenSSL's EVP interface. A package is
// signed as a whole; its signature travels beside it as PACKAGE + ".sig", one
// line holding the base64 of the 64-byte signature.

#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Norvale::Trust {
// Ends a digest begun with EVP_DigestInit_ex: its value in lower-case hex.
std::string FinishDigestHex(EVP_MD_CTX* context);

// Base64 without line breaks; decoding is strict (no stray characters, correct padding).
std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string& bytes);

class PublicKey
{
public:
    // The raw 32-byte Ed25519 key in base64, nothing around it.
    static bool FromBase64(const std::string& line, PublicKey& key, std::string& error);
    // A file holding that one base64 line (a final newline is allowed).
    static bool LoadFile(const std::string& path, PublicKey& key, std::string& error);

    std::string ToBase64() const;
    bool IsValid() const { return mKey != nullptr; }
    EVP_PKEY* Handle() const { return mKey.get(); }

private:
    friend class PrivateKey;
    std::string mRaw;
    std::shared_ptr<EVP_PKEY> mKey;
};

class PrivateKey
{
public:
    // An unencrypted PEM PKCS#8 Ed25519 key, as GenerateKeyPair writes it.
    static bool LoadFile(const std::string& path, PrivateKey& key, std::string& error);

    PublicKey Public() const;
    bool IsValid() const { return mKey != nullptr; }
    EVP_PKEY* Handle() const { return mKey.get(); }

private:
    std::shared_ptr<EVP_PKEY> mKey;
};

// Makes a key pair: the private key written 0600 (O_CREAT|O_EXCL|O_NOFOLLOW, refuses to overwrite),
// the public key as one base64 line plus "\n" (0644, also never overwritten). Nothing is left
// behind on failure.
bool GenerateKeyPair(const std::string& privateKeyPath, const std::string& publicKeyPath, std::string& error);

// Ed25519 over the whole content of an open regular file (mmap; one-shot EVP_DigestSign/Verify),
// from its first byte whatever the file offset. The file must not shrink meanwhile: keep it
// where nobody else can write it.
// The signature text is the base64 of the 64-byte signature, strictly, with at most one final
// newline.
bool SignFile(const PrivateKey& key, int fd, std::string& signatureBase64, std::string& error);
bool VerifyFile(const PublicKey& key, int fd, const std::string& signatureText, std::string& error);

// The signature file of a package: the package's path followed by ".sig".
inline const char* const kSignatureSuffix = ".sig";
} // namespace Norvale::Trust

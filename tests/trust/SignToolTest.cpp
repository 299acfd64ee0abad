// norvale-sign as the publisher runs it: keygen, sign, verify, their exit
// statuses and messages, and agreement with the openssl command.
#include "tests/trust/TrustTestSupport.h"

#include <gtest/gtest.h>

using namespace Norvale::Test;

namespace {
class SignToolTest : public ::testing::Test
{
protected:
    ToolRun Sign(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{NORVALE_SIGN_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv, mDir.Path());
    }

    void SetUp() override
    {
        const ToolRun keygen = Sign({"keygen", mDir / "key.pem", mDir / "key.pub"});
        ASSERT_EQ(keygen.status, 0) << keygen.err;
        ASSERT_EQ(Sign({"keygen", mDir / "other.pem", mDir / "other.pub"}).status, 0);
        WriteFile(mDir.Path() / "Product.pkg", PatternBytes(70000, 9));
    }

    TempDir mDir;
};

TEST_F(SignToolTest, SignsAndVerifiesAndSaysWhyAVerifyFails)
{
    const ToolRun sign = Sign({"sign", mDir / "key.pem", mDir / "Product.pkg"});
    ASSERT_EQ(sign.status, 0) << sign.err;
    EXPECT_EQ(sign.err, "");
    const std::string signature = ReadFile(mDir.Path() / "Product.pkg.sig");
    ASSERT_EQ(signature.size(), 89u);
    EXPECT_EQ(signature.back(), '\n');
    EXPECT_EQ(ModeOf(mDir.Path() / "Product.pkg.sig"), 0644u);

    const ToolRun good = Sign({"verify", mDir / "key.pub", mDir / "Product.pkg"});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "good signature\n");

    const ToolRun other = Sign({"verify", mDir / "other.pub", mDir / "Product.pkg"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "");
    EXPECT_NE(other.err.find("does not match"), std::string::npos) << other.err;

    // Signing again replaces the signature and leaves nothing else beside it.
    WriteFile(mDir.Path() / "Product.pkg", PatternBytes(70001, 9));
    EXPECT_EQ(Sign({"verify", mDir / "key.pub", mDir / "Product.pkg"}).status, 1);
    ASSERT_EQ(Sign({"sign", mDir / "key.pem", mDir / "Product.pkg"}).status, 0);
    EXPECT_EQ(Sign({"verify", mDir / "key.pub", mDir / "Product.pkg"}).status, 0);
    int besideIt = 0;
    for (const auto& entry : fs::directory_iterator(mDir.Path()))
        besideIt += entry.path().filename().string().rfind("Product.pkg", 0) == 0;
    EXPECT_EQ(besideIt, 2);

    WriteFile(mDir.Path() / "Product.pkg.sig", "garbage\n");
    const ToolRun damaged = Sign({"verify", mDir / "key.pub", mDir / "Product.pkg"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("not base64"), std::string::npos) << damaged.err;

    fs::remove(mDir.Path() / "Product.pkg.sig");
    const ToolRun missing = Sign({"verify", mDir / "key.pub", mDir / "Product.pkg"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no signature"), std::string::npos) << missing.err;
}

TEST_F(SignToolTest, AgreesWithTheOpensslCommand)
{
    ASSERT_EQ(Sign({"sign", mDir / "key.pem", mDir / "Product.pkg"}).status, 0);
    // The raw signature and the key in the forms openssl reads.
    std::string raw;
    WriteFile(mDir.Path() / "sig.b64", ReadFile(mDir.Path() / "Product.pkg.sig"));
    ASSERT_EQ(RunTool({NORVALE_OPENSSL_EXECUTABLE, "base64", "-d", "-in", mDir / "sig.b64", "-out", mDir / "sig.bin"},
                      mDir.Path())
                  .status,
              0);
    ASSERT_EQ(
        RunTool({NORVALE_OPENSSL_EXECUTABLE, "pkey", "-in", mDir / "key.pem", "-pubout", "-out", mDir / "pub.pem"},
                mDir.Path())
            .status,
        0);
    const ToolRun verified =
        RunTool({NORVALE_OPENSSL_EXECUTABLE, "pkeyutl", "-verify", "-pubin", "-inkey", mDir / "pub.pem", "-rawin",
                 "-in", mDir / "Product.pkg", "-sigfile", mDir / "sig.bin"},
                mDir.Path());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // And the other way round: openssl's signature verifies with norvale-sign.
    WriteFile(mDir.Path() / "Other.pkg", "signed by openssl\n");
    ASSERT_EQ(RunTool({NORVALE_OPENSSL_EXECUTABLE, "pkeyutl", "-sign", "-inkey", mDir / "key.pem", "-rawin", "-in",
                       mDir / "Other.pkg", "-out", mDir / "other.bin"},
                      mDir.Path())
                  .status,
              0);
    ASSERT_EQ(
        RunTool({NORVALE_OPENSSL_EXECUTABLE, "base64", "-A", "-in", mDir / "other.bin", "-out", mDir / "Other.pkg.sig"},
                mDir.Path())
            .status,
        0);
    const ToolRun ours = Sign({"verify", mDir / "key.pub", mDir / "Other.pkg"});
    EXPECT_EQ(ours.status, 0) << ours.err;
}

TEST_F(SignToolTest, RefusesToOverwriteKeysAndToSignWithoutAUsableKey)
{
    const std::string privateKey = ReadFile(mDir.Path() / "key.pem");
    const ToolRun again = Sign({"keygen", mDir / "key.pem", mDir / "new.pub"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("never overwritten"), std::string::npos) << again.err;
    EXPECT_EQ(ReadFile(mDir.Path() / "key.pem"), privateKey);
    EXPECT_FALSE(fs::exists(mDir.Path() / "new.pub"));
    EXPECT_EQ(ModeOf(mDir.Path() / "key.pem"), 0600u);

    const std::vector<std::vector<std::string>> failing{
        {"sign", mDir / "key.pub", mDir / "Product.pkg"},     // a public key is no private key
        {"sign", mDir / "missing.pem", mDir / "Product.pkg"}, // no key
        {"sign", mDir / "key.pem", mDir / "missing.pkg"},     // nothing to sign
        {"sign", mDir / "key.pem", mDir.Path().string()},     // a folder
        {"verify", mDir / "key.pem", mDir / "Product.pkg"},   // a private key is no public key
    };
    for (const auto& args : failing)
    {
        const ToolRun run = Sign(args);
        EXPECT_EQ(run.status, 1) << args[1] << " " << args[2];
        EXPECT_EQ(run.err.rfind("norvale-sign: ", 0), 0u) << run.err;
    }
    EXPECT_FALSE(fs::exists(mDir.Path() / "Product.pkg.sig"));
}

TEST_F(SignToolTest, BadArgumentsGiveTheUsageAndStatus2)
{
    const std::vector<std::vector<std::string>> bad{
        {},
        {"keygen"},
        {"keygen", mDir / "a.pem"},
        {"sign", mDir / "key.pem"},
        {"verify"},
        {"encrypt", mDir / "key.pem", mDir / "Product.pkg"},
        {"sign", mDir / "key.pem", mDir / "Product.pkg", "x"},
    };
    for (const auto& args : bad)
    {
        const ToolRun run = Sign(args);
        EXPECT_EQ(run.status, 2) << args.size();
        EXPECT_EQ(run.err.rfind("usage: norvale-sign keygen PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n", 0), 0u) << run.err;
    }
    EXPECT_FALSE(fs::exists(mDir.Path() / "a.pem"));
}
} // namespace

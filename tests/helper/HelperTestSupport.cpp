#include "tests/helper/HelperTestSupport.h"

#include "tests/support/TempDir.h"
#include "tools/trust/Signing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace Norvale::Test {

std::unique_ptr<ChildProcess> StartHelperOn(const std::string& program, const boost::filesystem::path& dir,
                                            const std::vector<std::string>& extra, std::string& why)
{
    std::vector<std::string> argv{program, "--service-dir", (dir / "run").string(), "--config",
                                  (dir / "helper.conf").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string log = (dir / "helper.log").string();
    auto helper = std::make_unique<ChildProcess>(argv, "", log, true);
    std::string line;
    if (helper->ReadLine(line, 20000) && line == "ready")
        return helper;
    why = "the helper did not say \"ready\" (it said \"" + line + "\"); its log:\n" + ReadFile(log);
    return nullptr;
}

void SignWith(const std::string& privateKey, const boost::filesystem::path& package)
{
    Trust::PrivateKey key;
    std::string error;
    ASSERT_TRUE(Trust::PrivateKey::LoadFile(privateKey, key, error)) << error;
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << package;
    std::string signature;
    const bool signedIt = Trust::SignFile(key, fd, signature, error);
    ::close(fd);
    ASSERT_TRUE(signedIt) << error;
    WriteFile(package.string() + ".sig", signature + "\n");
}

} // namespace Norvale::Test

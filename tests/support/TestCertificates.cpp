/*
 * Builds a test CA, a server certificate the CA signs and a separate self-signed certificate by
 * running the openssl program, writing every key, request and certificate into the given folder.
 */
#include "tests/support/TestCertificates.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <stdexcept>

#ifndef NORVALE_OPENSSL_EXECUTABLE
#define NORVALE_OPENSSL_EXECUTABLE "/usr/bin/openssl"
#endif

namespace Norvale {
namespace Test {

namespace {

// Runs openssl with args, its output going to openssl.log in the folder; a nonzero status throws
// with the subcommand and the log's text.
void Openssl(const std::string& folder, std::vector<std::string> args)
{
    args.insert(args.begin(), NORVALE_OPENSSL_EXECUTABLE);
    const std::string log = folder + "/openssl.log";
    if (RunProgram(args, log) != 0)
        throw std::runtime_error("openssl " + args[1] + " failed: " + ReadFile(log));
}

} // namespace

TestCertificates::TestCertificates(const std::string& folder)
    : caCertificate(folder + "/ca.pem")
    , serverCertificate(folder + "/server.pem")
    , serverKey(folder + "/server.key")
    , selfSignedCertificate(folder + "/self.pem")
    , selfSignedKey(folder + "/self.key")
{
    const std::string caKey = folder + "/ca.key";
    const std::string request = folder + "/server.csr";
    const std::string extensions = folder + "/server.ext";
    WriteFile(extensions, "basicConstraints=CA:FALSE\nsubjectAltName=DNS:127.0.0.1\n");
    // Each key is a new P-256 EC key written unencrypted.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

    // A CA certificate valid for two days, signed by its own key.
    std::vector<std::string> args = {"req", "-x509"};
    args.insert(args.end(), ec.begin(), ec.end());
    args.insert(args.end(), {"-keyout", caKey, "-out", caCertificate, "-days", "2", "-subj", "/CN=Norvale Test CA"});
    Openssl(folder, args);

    args = {"req"};
    args.insert(args.end(), ec.begin(), ec.end());
    args.insert(args.end(), {"-keyout", serverKey, "-out", request, "-subj", "/CN=127.0.0.1"});
    Openssl(folder, args);
    // Signs the request with the test CA; -CAcreateserial lets openssl create the serial number
    // file itself.
    Openssl(folder, {"x509", "-req", "-in", request, "-CA", caCertificate, "-CAkey", caKey, "-CAcreateserial", "-out",
                     serverCertificate, "-days", "2", "-extfile", extensions});

    args = {"req", "-x509"};
    args.insert(args.end(), ec.begin(), ec.end());
    args.insert(args.end(),
                {"-keyout", selfSignedKey, "-out", selfSignedCertificate, "-days", "2", "-subj", "/CN=127.0.0.1"});
    Openssl(folder, args);
}

} // namespace Test
} // namespace Norvale

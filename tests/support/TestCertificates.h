#pragma once

#include <string>

namespace Norvale {
namespace Test {

// TLS material made with the openssl program for one test, in folder:
// a test CA, a server certificate it signed for the host name 127.0.0.1 (no
// other name), and a self-signed certificate for 127.0.0.1 that no CA vouches for.
// Point SSL_CERT_FILE at caCertificate to make the test CA "the system's".
struct TestCertificates
{
    explicit TestCertificates(const std::string& folder);

    std::string caCertificate;
    std::string serverCertificate; // signed by the test CA
    std::string serverKey;
    std::string selfSignedCertificate;
    std::string selfSignedKey;
};

} // namespace Test
} // namespace Norvale

#pragma once

#include <string>
#include <vector>

namespace varnel::testing {

// A throw-away certificate authority and one server certificate it signed, all PEM text.
// Made fresh for every call (new keys each time), valid from an hour ago for a week; nothing
// of it is built into the tree.
struct TestCertificates {
    std::string authority_pem;    // the authority's certificate: what a client is told to trust
    std::string certificate_pem;  // the server's certificate
    std::string private_key_pem;  // the server's private key
};

// A server certificate for the DNS names and IPv4 addresses given (at least one of them).
// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses);

}  // namespace varnel::testing

/*
 * Makes a throw-away certificate authority and a server certificate signed by it, in memory with
 * OpenSSL, and returns them as PEM text. For each of the two, make_test_certificates generates a
 * key, fills in a certificate, adds its extensions and signs last, because the signature covers
 * all that was set before. A failing step throws through check, and the unique_ptr holders free
 * the keys and certificates made so far. The authority's private key is not returned, so callers
 * cannot issue further certificates from it.
 */
#include "support/test_certificates.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace varnel::testing {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

constexpr long kHour = 60 * 60;
constexpr long kWeek = 7 * 24 * kHour;

// `what` names the step: "signing" gives "test certificate: signing failed".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context lets OpenSSL work out values such as "hash" and "keyid:always" from the two
// certificates, so the subject's public key must already be set, and the issuer must already carry
// its key identifier. For a self-signed certificate both pointers are the same.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // X509_add_ext appends (-1) a copy, so the extension made here is freed whether or not that
    // worked, and before check can throw.
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "adding an extension");
}

// An unsigned certificate for `key` named `common_name`, issued by `issuer` (itself when null).
Certificate new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate allocation");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(certificate.get(), 2) == 1, "version");

    // Random, because every authority made here has the same name, and issuer and serial together
    // should identify one certificate.
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    serial[0] &= 0x7F;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(
        number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr,
        "serial number");
    BN_free(number);

    // Starts an hour back so that a slightly slow clock still accepts it: made on Monday at 12:00,
    // it holds from 11:00 that day until 12:00 the next Monday.
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kHour) != nullptr, "start time");
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kWeek) != nullptr, "end time");
    check(X509_set_pubkey(certificate.get(), key) == 1, "public key");

    X509_NAME* name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                     0) == 1,
          "subject name");
    // The issuer name is copied from the signer's subject, so for a self-signed certificate the
    // subject must be filled in first, as above.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1, "issuer name");
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
    // X509_sign returns the signature's length, not 1, on success.
    check(X509_sign(certificate, key, EVP_sha256()) > 0, "signing");
}

std::string certificate_pem(X509* certificate) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1, "writing a certificate");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string private_key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // Without a cipher the key is written unencrypted, so loading it takes no passphrase.
    check(bio != nullptr &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string subject_alt_names(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) {
    std::string names;
    auto add = [&names](const std::string& entry) {
        if (!names.empty()) names += ",";
        names += entry;
    };
    for (const std::string& name : dns_names) add("DNS:" + name);
    for (const std::string& address : ip_addresses) add("IP:" + address);
    return names;
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
    // Also guarantees that one of the front() calls below has an element to return.
    if (dns_names.empty() && ip_addresses.empty())
        throw std::runtime_error("test certificate: no name to certify");

    Key authority_key = new_key();
    Certificate authority = new_certificate(authority_key.get(), "Test relay authority", nullptr);
    add_extension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be in place before the server's authority key identifier is added, which is taken from
    // it.
    add_extension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
    sign(authority.get(), authority_key.get());

    Key server_key = new_key();
    const std::string common_name = dns_names.empty() ? ip_addresses.front() : dns_names.front();
    Certificate server = new_certificate(server_key.get(), common_name, authority.get());
    add_extension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), authority.get(), NID_subject_alt_name,
                  subject_alt_names(dns_names, ip_addresses));
    add_extension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, not the server's own, which is what chains it to the
    // authority.
    sign(server.get(), authority_key.get());

    return TestCertificates{certificate_pem(authority.get()), certificate_pem(server.get()),
                            private_key_pem(server_key.get())};
}

}  // namespace varnel::testing

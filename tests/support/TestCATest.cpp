#include "TestCA.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane::test {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr loadCert(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    return X509Ptr(cert, &X509_free);
}

// X509_V_OK or the reason OpenSSL rejects cert for host (or IP) with the given trust store.
int verify(const std::string& certPath, const std::string& host, bool hostIsIp, bool defaultPaths)
{
    const auto& ca = TestCA::instance();
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    if (defaultPaths)
        EXPECT_EQ(X509_STORE_set_default_paths(store.get()), 1);
    else
        EXPECT_EQ(X509_STORE_load_file(store.get(), ca.caCert.c_str()), 1);
    X509Ptr cert = loadCert(certPath);
    EXPECT_TRUE(cert) << certPath;
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    EXPECT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr), 1);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (hostIsIp)
        EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()), 1);
    else
        EXPECT_EQ(X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0), 1);
    if (X509_verify_cert(ctx.get()) == 1)
        return X509_V_OK;
    return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TestCATest, VerifiesTheServerCertAndRejectsTheBadOnes)
{
    const auto& ca = TestCA::instance();
    struct Case {
        const std::string& cert;
        const char* host;
        bool ip;
        int expected;
    } cases[] = {
        {ca.serverCert, "localhost", false, X509_V_OK},
        {ca.serverCert, "127.0.0.1", true, X509_V_OK},
        {ca.serverCert, TestCA::serviceDomain, false, X509_V_OK},
        {ca.serverCert, "wrong.invalid", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {ca.wrongHostCert, "localhost", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {ca.wrongHostCert, "wrong.invalid", false, X509_V_OK},
        {ca.untrustedCert, "localhost", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {ca.caCert, "localhost", false, X509_V_ERR_INVALID_PURPOSE},
    };
    for (const auto& c : cases) {
        const int got = verify(c.cert, c.host, c.ip, false);
        EXPECT_EQ(got, c.expected) << c.cert << " for " << c.host << ": " << X509_verify_cert_error_string(got);
    }
}

TEST(TestCATest, DefaultTrustStoreFollowsSslCertFile)
{
    const auto& ca = TestCA::instance();
    ASSERT_NE(std::getenv("SSL_CERT_FILE"), nullptr);
    EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), ca.caCert);
    EXPECT_EQ(verify(ca.serverCert, "localhost", false, true), X509_V_OK);
    EXPECT_EQ(verify(ca.untrustedCert, "localhost", false, true), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(TestCATest, KeysMatchTheirCertificatesAndValidityStartsInThePast)
{
    const auto& ca = TestCA::instance();
    const std::pair<const std::string&, const std::string&> pairs[] = {
        {ca.serverCert, ca.serverKey}, {ca.wrongHostCert, ca.wrongHostKey}, {ca.untrustedCert, ca.untrustedKey}};
    for (const auto& [certPath, keyPath] : pairs) {
        X509Ptr cert = loadCert(certPath);
        ASSERT_TRUE(cert);
        FILE* f = std::fopen(keyPath.c_str(), "r");
        ASSERT_NE(f, nullptr) << keyPath;
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_NE(key, nullptr) << keyPath;
        EXPECT_EQ(X509_check_private_key(cert.get(), key), 1) << certPath;
        EVP_PKEY_free(key);
        // Valid since at least 12 hours ago, so a peer whose clock lags a little still accepts it.
        time_t halfDayAgo = time(nullptr) - 12 * 3600;
        EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &halfDayAgo), 0) << certPath;
    }
}

} // namespace
} // namespace corvane::test

// A certificate authority for TLS tests, made once per process with the openssl command.
#pragma once

#include <string>

namespace corvane::test {

struct TestCA {
    // Makes the CA and certificates on first use (throws std::runtime_error when openssl is
    // missing or fails) and points SSL_CERT_FILE at the CA, so that OpenSSL's default trust
    // store (SSL_CTX_set_default_verify_paths) trusts it. Call it before the first TLS context
    // is made and before threads that read the environment start. The folder is removed at exit.
    static const TestCA& instance();

    std::string dir;           // private folder holding everything below
    std::string caCert;        // trusted root (PEM)
    std::string caKey;
    // A second name of serverCert, for an XMPP domain that must be looked up in DNS (never a
    // localhost name: resolvers answer those themselves).
    static constexpr const char* serviceDomain = "corvane.test";

    std::string serverCert;    // CN and SAN DNS "localhost", SAN DNS serviceDomain and IP 127.0.0.1,
                               // signed by caCert
    std::string serverKey;
    std::string wrongHostCert; // CN and SAN "wrong.invalid", signed by caCert
    std::string wrongHostKey;
    std::string untrustedCert; // "localhost" like serverCert, signed by untrustedCaCert
    std::string untrustedKey;
    std::string untrustedCaCert; // a root nobody trusts

    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;
    ~TestCA();

private:
    TestCA();
    int ownerPid_ = 0;
};

} // namespace corvane::test

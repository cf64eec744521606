/*
 * Builds a throwaway certificate authority setup once per process by running the openssl command
 * line in a fresh temporary directory. A config file sets up two `openssl ca` sections, each with
 * its own database, serial file and output folder. From them come a trusted root and an untrusted
 * root, then a localhost leaf and a wrong-host leaf signed by the trusted root, and a localhost
 * leaf signed by the untrusted one. The key and certificate paths are left in TestCA's public
 * fields, and SSL_CERT_FILE is set to the trusted root. The directory is removed on failure, and
 * at destruction only by the process that created it.
 */
#include "TestCA.h"

#include "ChildProcess.h"
#include "FixtureFiles.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvane::test {

namespace {

// "YYYYMMDDHHMMSSZ", the form `openssl ca -startdate/-enddate` takes.
std::string asn1Time(std::chrono::system_clock::time_point t)
{
    // gmtime_r gives UTC, which the trailing Z in the format requires.
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

void run(std::vector<std::string> argv)
{
    // The first two arguments, e.g. "openssl req", name the command in error messages.
    const std::string what = argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0];
    // OPENSSL_CONF=/dev/null points openssl at an empty configuration; the settings come from the
    // -config file and the arguments.
    ChildProcess p(std::move(argv), {"OPENSSL_CONF=/dev/null"});
    try {
        p.start();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("TestCA: ") + e.what() + " (install openssl)");
    }
    // An empty result means the child did not finish within 60 s; it also differs from 0, so it is
    // reported, as " to finish".
    const auto code = p.wait(std::chrono::seconds(60));
    if (code != 0)
        throw std::runtime_error("TestCA: `" + what + "` failed"
                                 + (code ? " with exit code " + std::to_string(*code) : std::string(" to finish"))
                                 + ":\n" + p.outputText());
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A file that could not be opened also leaves the stream failed, so this check covers that
    // case too.
    if (!out.flush())
        throw std::runtime_error("TestCA: cannot write " + path);
}

// Two CAs with their own databases; `openssl ca` is used rather than `x509 -req` because it
// alone (in OpenSSL 3.0) sets a start date in the past, which spares tests a clock-skew edge.
std::string caConfig(const std::string& dir)
{
    std::string text;
    // Each CA's section, ca_trusted or ca_other, is picked with -name, so the two CAs keep
    // separate databases and serial counters.
    for (const char* name : {"trusted", "other"}) {
        const std::string base = dir + "/" + name;
        text += std::string("[ca_") + name + "]\n"
                + "database = " + base + "-index.txt\n"
                + "new_certs_dir = " + base + "-issued\n"
                + "serial = " + base + "-serial\n"
                + "default_md = sha256\n"
                  "policy = policy_any\n"
                  "unique_subject = no\n"
                  "email_in_dn = no\n"
                  "copy_extensions = none\n\n";
    }
    // copy_extensions = none means a certificate's extensions come only from the section given by
    // -extensions, never from the request.
    text += "[policy_any]\n"
            "commonName = supplied\n\n"
            "[v3_ca]\n"
            "basicConstraints = critical,CA:true\n"
            "keyUsage = critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier = hash\n\n"
            "[v3_localhost]\n"
            "basicConstraints = critical,CA:false\n"
            "keyUsage = critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage = serverAuth,clientAuth\n"
            "subjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid\n"
            "subjectAltName = DNS:localhost,DNS:" + std::string(TestCA::serviceDomain) + ",IP:127.0.0.1\n\n"
            "[v3_wronghost]\n"
            "basicConstraints = critical,CA:false\n"
            "keyUsage = critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage = serverAuth,clientAuth\n"
            "subjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid\n"
            "subjectAltName = DNS:wrong.invalid\n";
    return text;
}

} // namespace

const TestCA& TestCA::instance()
{
    // A function-local static is built on first use; if the constructor throws, the next call
    // tries again.
    static TestCA ca;
    return ca;
}

TestCA::TestCA()
{
    std::string pattern = tempPattern("ca");
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("TestCA: mkdtemp failed");
    dir = pattern;
    // Recorded so that the destructor can tell the creating process from a forked child.
    ownerPid_ = ::getpid();
    try {
        const std::string cnf = dir + "/ca.cnf";
        writeFile(cnf, caConfig(dir));
        for (const char* name : {"trusted", "other"}) {
            const std::string base = dir + "/" + name;
            writeFile(base + "-index.txt", "");
            // `openssl ca` reads the serial as hex and numbers each certificate it issues from
            // there.
            writeFile(base + "-serial", "1000\n");
            std::filesystem::create_directory(base + "-issued");
        }
        const auto now = std::chrono::system_clock::now();
        // Starts a day back and ends four days ahead, so small clock differences do not matter.
        const std::string start = asn1Time(now - std::chrono::hours(24));
        const std::string end = asn1Time(now + std::chrono::hours(24 * 4));

        auto key = [&](const std::string& name) {
            const std::string path = dir + "/" + name + ".key";
            run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
            return path;
        };
        // Signs a request for cn with key; selfSigned makes a root of the given CA.
        auto issue = [&](const std::string& name, const std::string& cn, const std::string& subjectKey,
                         const char* ca, const std::string& issuerCert, const std::string& issuerKey,
                         const char* extensions) {
            const std::string csr = dir + "/" + name + ".csr";
            const std::string pem = dir + "/" + name + ".pem";
            // The request carries only the subject /CN=cn; the signing step supplies everything
            // else.
            run({"openssl", "req", "-new", "-key", subjectKey, "-subj", "/CN=" + cn, "-out", csr});
            std::vector<std::string> argv{"openssl", "ca", "-batch", "-notext", "-config", cnf,
                                          "-name", std::string("ca_") + ca, "-in", csr, "-out", pem,
                                          "-keyfile", issuerKey, "-extensions", extensions,
                                          "-startdate", start, "-enddate", end};
            // Without an issuer certificate the request is signed with its own key, which makes a
            // root.
            if (issuerCert.empty())
                argv.push_back("-selfsign");
            else
                argv.insert(argv.end(), {"-cert", issuerCert});
            run(argv);
            return pem;
        };

        caKey = key("ca");
        // The roots come first because every leaf needs its issuer's certificate and key.
        caCert = issue("ca", "Corvane Test CA", caKey, "trusted", {}, caKey, "v3_ca");
        const std::string otherKey = key("untrusted-ca");
        untrustedCaCert = issue("untrusted-ca", "Corvane Untrusted CA", otherKey, "other", {}, otherKey, "v3_ca");

        serverKey = key("server");
        serverCert = issue("server", "localhost", serverKey, "trusted", caCert, caKey, "v3_localhost");
        wrongHostKey = key("wronghost");
        wrongHostCert = issue("wronghost", "wrong.invalid", wrongHostKey, "trusted", caCert, caKey, "v3_wronghost");
        untrustedKey = key("untrusted");
        // Signed from the other database, so the trusted CA's serial and index stay untouched.
        untrustedCert = issue("untrusted", "localhost", untrustedKey, "other", untrustedCaCert, otherKey, "v3_localhost");
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        // SSL_CERT_FILE below is set only once everything has been built.
        throw;
    }
    ::setenv("SSL_CERT_FILE", caCert.c_str(), 1);
}

TestCA::~TestCA()
{
    // A forked test child that calls exit() must not delete the parent's certificates.
    if (::getpid() != ownerPid_)
        return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace corvane::test

#pragma once

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>

class QNetworkReply;

// What every request to our web services shares: where the services are, how TLS
// is checked, and how much a reply may cost.
//
// Each service address is a setting of the build that an environment variable can
// override (tests, self-hosted services). An override that is not an absolute
// http(s) address is refused with an error line, and the built-in address is used.
namespace WebService {

struct UrlSetting {
    const char* environmentName;  // e.g. "CORVANE_SERVER_REGISTRY_URL"
    const char* builtIn;          // the build's value
    bool httpsOnly;               // refuse a plain-HTTP override
    bool directory;               // ends in "/" (a "/" is added when missing)
};

// The setting's address as text: the override when set and acceptable, else the built-in one.
QString urlSetting(const UrlSetting& setting);

// The TLS settings for our requests: the peer is always verified, against the
// system's trust store; SSL_CERT_FILE and SSL_CERT_DIR add their certificates the
// way OpenSSL's default paths do, so a private CA works for tests and self-hosters.
QSslConfiguration sslConfiguration();

// POSTs body through the one HTTP client of the main thread, made on first use (Qt
// runs one network thread and one connection cache per client). Null once the
// application's main loop has ended: the program is quitting and starts nothing new.
QNetworkReply* post(const QNetworkRequest& request, const QByteArray& body);

// Ends every request under way, each as a transport failure its owner hears of at
// once (OperationCanceledError), then the HTTP client, whose network thread Qt
// stops and waits for. Nothing of Qt's networking then runs beside the libraries'
// exit-time clean-up (OpenSSL's), which a request still building its TLS socket
// crashed. Runs by itself when the application's main loop ends; a program that
// ends otherwise (a test program) calls it before main returns. The next post()
// before the main loop has ended makes a new client. Main thread only.
void shutdown();

// A request to url with the TLS settings above, HTTP/1.1, and no automatic
// redirect from HTTPS to plain HTTP. The caller bounds its time with requestTimeout().
QNetworkRequest request(const QUrl& url);

// A reply body larger than this is refused: our services answer with a few hundred bytes.
constexpr qint64 maxReplyBytes = 1 << 20;
// How long one request may take in all, however slowly its bytes trickle in.
std::chrono::milliseconds requestTimeout();
// The test seam: shortens (or restores, with zero) the time-out of requests started later.
void setRequestTimeoutForTesting(std::chrono::milliseconds timeout);

} // namespace WebService

#include "WebService.h"

#include "Logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QSslCertificate>

#include <utility>

namespace WebService {

namespace {

constexpr std::chrono::milliseconds defaultTimeout{60000};
std::chrono::milliseconds timeoutOverride{0};

// The HTTP client while one exists, and whether the main loop has ended.
QNetworkAccessManager* client = nullptr;
bool quitting = false;

bool acceptable(const QUrl& url, bool httpsOnly)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || (!httpsOnly && scheme == QLatin1String("http"));
}

QList<QSslCertificate> certificatesFromEnvironment()
{
    QList<QSslCertificate> certificates;
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (!file.isEmpty() && QFileInfo(file).isFile())
        certificates += QSslCertificate::fromPath(file, QSsl::Pem);
    const QString dirs = qEnvironmentVariable("SSL_CERT_DIR");
    for (const QString& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QFileInfo(dir).isDir())
            certificates += QSslCertificate::fromPath(QDir(dir).filePath(QStringLiteral("*")), QSsl::Pem,
                QSslCertificate::PatternSyntax::Wildcard);
    }
    return certificates;
}

// The threads of this process that run Qt's HTTP clients, by thread id: Qt names
// each "QNetworkAccessManager thread", of which the kernel keeps 15 bytes.
QStringList networkThreads()
{
    QStringList ids;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& id : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(id + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "QNetworkAccessM")
            ids.append(id);
    }
    return ids;
}

// Qt waits for its network thread's loop to end, not for the thread: that still
// runs its thread-local destructors (OpenSSL's among them) a moment longer.
void waitUntilEnded(const QStringList& threads)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    QDeadlineTimer deadline(std::chrono::seconds(5));
    for (const QString& id : threads) {
        while (tasks.exists(id)) {
            if (deadline.hasExpired()) {
                Logger::sharedLogger()->error(
                    QStringLiteral("The HTTP client's network thread %1 has not ended; quitting beside it").arg(id));
                return;
            }
            QThread::msleep(1);
        }
    }
}

} // namespace

QString urlSetting(const UrlSetting& setting)
{
    QString text = QString::fromUtf8(setting.builtIn);
    const QString override = qEnvironmentVariable(setting.environmentName).trimmed();
    if (!override.isEmpty()) {
        if (acceptable(QUrl(override, QUrl::StrictMode), setting.httpsOnly))
            text = override;
        else
            Logger::sharedLogger()->error(QStringLiteral("%1 is not an absolute %2 address; using %3")
                                              .arg(QString::fromUtf8(setting.environmentName),
                                                  QLatin1String(setting.httpsOnly ? "https" : "http(s)"), text));
    }
    if (setting.directory && !text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    return text;
}

QSslConfiguration sslConfiguration()
{
    // Qt reads the system's certificate folders by itself but not OpenSSL's
    // environment overrides; with an override set, the list is made explicit once.
    static const QSslConfiguration configuration = [] {
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setPeerVerifyMode(QSslSocket::VerifyPeer);
        const QList<QSslCertificate> extra = certificatesFromEnvironment();
        if (!extra.isEmpty())
            c.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
        return c;
    }();
    return configuration;
}

QNetworkReply* post(const QNetworkRequest& request, const QByteArray& body)
{
    if (quitting)
        return nullptr;
    if (!client) {
        client = new QNetworkAccessManager();
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QObject::connect(app, &QCoreApplication::aboutToQuit, client, [] {
                quitting = true;
                shutdown();
            });
        }
    }
    Q_ASSERT(QThread::currentThread() == client->thread());
    return client->post(request, body);
}

void shutdown()
{
    QNetworkAccessManager* ending = std::exchange(client, nullptr);
    if (!ending)
        return;
    Q_ASSERT(QThread::currentThread() == ending->thread());
    // abort() reports the end at once (finished), so each owner lets go of its
    // reply before the client deletes it.
    for (QNetworkReply* reply : ending->findChildren<QNetworkReply*>())
        reply->abort();
    // The only client: every such thread is its own. Qt's destructor stops it
    // (waiting up to 5 s for its loop to end).
    const QStringList threads = networkThreads();
    delete ending;
    waitUntilEnded(threads);
}

QNetworkRequest request(const QUrl& url)
{
    QNetworkRequest r(url);
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        r.setSslConfiguration(sslConfiguration());
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // HTTP/1.1 only: the read-buffer throttle that bounds a reply's memory is the
    // HTTP/1 path's, and a form POST gains nothing from HTTP/2.
    r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return r;
}

std::chrono::milliseconds requestTimeout()
{
    return timeoutOverride.count() > 0 ? timeoutOverride : defaultTimeout;
}

void setRequestTimeoutForTesting(std::chrono::milliseconds timeout)
{
    timeoutOverride = timeout;
}

} // namespace WebService

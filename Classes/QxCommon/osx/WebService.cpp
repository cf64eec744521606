#include "WebService.h"

#include "Logger.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QThread>
#include <QSslCertificate>

namespace WebService {

namespace {

constexpr std::chrono::milliseconds defaultTimeout{60000};
std::chrono::milliseconds timeoutOverride{0};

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

QNetworkAccessManager* networkAccessManager()
{
    static QNetworkAccessManager* const manager = new QNetworkAccessManager();
    Q_ASSERT(QThread::currentThread() == manager->thread());
    return manager;
}

QNetworkRequest request(const QUrl& url)
{
    QNetworkRequest r(url);
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        r.setSslConfiguration(sslConfiguration());
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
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

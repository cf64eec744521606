#include "AnalyticsManager.h"

#include "FrontApplication.h"
#include "Logger.h"
#include "OptionsManager.h"
#include "WebService.h"

#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#ifndef CORVANE_ANALYTICS_URL
#error "CORVANE_ANALYTICS_URL must be set by the build"
#endif

namespace {

constexpr std::chrono::milliseconds defaultPollInterval{1000};
std::chrono::milliseconds pollIntervalOverride{0};

// A scheduled report after this many samples since the last one.
constexpr int samplesPerReport = 86400;


// The contents of a JSON string (without the quotation marks).
QByteArray jsonStringContents(const QString& text)
{
    static constexpr char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 8);
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += char(c);
            }
        }
    }
    return out;
}

} // namespace

const QString AnalyticsManager::processNameKey = QStringLiteral("kAnalyticsManagerProcessNameKey");
const QString AnalyticsManager::windowNameKey = QStringLiteral("kAnalyticsManagerWindowNameKey");
const QString AnalyticsManager::currentCountKey = QStringLiteral("kAnalyticsManagerCurrentCountKey");

AnalyticsManager* AnalyticsManager::sharedAnalyticsManager()
{
    static AnalyticsManager* const instance = new AnalyticsManager();
    return instance;
}

AnalyticsManager::AnalyticsManager() = default;

AnalyticsManager::~AnalyticsManager() = default;

QString AnalyticsManager::analyticsEndpoint()
{
    return WebService::urlSetting({"CORVANE_ANALYTICS_URL", CORVANE_ANALYTICS_URL, false, false});
}

void AnalyticsManager::setPollIntervalForTesting(std::chrono::milliseconds interval)
{
    pollIntervalOverride = interval;
}

void AnalyticsManager::start()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (_pollingTimer)
        return;
    _currentProcessName = QString();
    _currentWindowName = QString();
    _startTime = QDateTime::currentDateTime();
    _pollingTimer = new QTimer(this);
    connect(_pollingTimer, &QTimer::timeout, this, &AnalyticsManager::poll);
    _pollingTimer->start(pollIntervalOverride.count() > 0 ? pollIntervalOverride : defaultPollInterval);
}

void AnalyticsManager::stop()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!_pollingTimer)
        return;
    // Later, in case stop() is reached from inside the timer's own signal.
    QTimer* timer = std::exchange(_pollingTimer, nullptr);
    timer->stop();
    timer->deleteLater();
    storeProcessInfo();
    _currentProcessName = QString();
    _currentWindowName = QString();
    sendAndFlushProcessInfo();
}

void AnalyticsManager::poll()
{
    ++_totalPollCount;
    const FrontApplication::Sample front = FrontApplication::sample();
    // Never null, so that an unknown application still opens a run.
    const QString processName = front.processName.isNull() ? QStringLiteral("") : front.processName;
    const QString windowName = front.windowName.isNull() ? QStringLiteral("") : front.windowName;

    if (_currentProcessName.isNull()) {
        _currentProcessName = processName;
        _currentWindowName = windowName;
        _currentCount = 1;
    } else if (_currentProcessName == processName && _currentWindowName == windowName) {
        ++_currentCount;
    } else {
        storeProcessInfo();
        _currentProcessName = processName;
        _currentWindowName = windowName;
        _currentWindowBounds = front.windowBounds;
        _currentCount = 1;
    }

    if (_totalPollCount > samplesPerReport) {
        _totalPollCount = 0;
        sendAndFlushProcessInfo();
    }
}

void AnalyticsManager::storeProcessInfo()
{
    if (_currentProcessName.isNull())
        return;
    if (_processStoreArray.size() >= qsizetype(maxStoredRuns)) {
        if (!_storeOverflowLogged)
            Logger::sharedLogger()->infoNoConsole(
                QStringLiteral("Analytics: %1 runs wait for consent; dropping the oldest").arg(maxStoredRuns));
        _storeOverflowLogged = true;
        _processStoreArray.removeFirst();
    }
    _processStoreArray.append(QVariantMap{
        {processNameKey, _currentProcessName},
        {windowNameKey, _currentWindowName},
        {currentCountKey, _currentCount},
    });
}

void AnalyticsManager::sendAndFlushProcessInfo()
{
    if (_processStoreArray.isEmpty())
        return;
    OptionsManager* options = OptionsManager::sharedOptionsManager();
    if (!options->shouldTrackAnalytics())
        return;
    const QByteArray report = reportText(options->username(), _startTime, _processStoreArray);
    _processStoreArray.clear();
    _storeOverflowLogged = false;
    send(report);
}

QByteArray AnalyticsManager::reportText(const QString& user, const QDateTime& startTime, const QList<QVariantMap>& runs)
{
    QByteArray text = "{ \"user\": \"" + jsonStringContents(user) + "\", \"os\": \"mac\", \"starttime\": \""
        + jsonStringContents(startTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))) + "\", \"data\": [ ";
    bool first = true;
    for (const QVariantMap& run : runs) {
        if (!first)
            text += ", ";
        first = false;
        text += "{ \"name\": \"" + jsonStringContents(run.value(processNameKey).toString())
            + "\", \"count\": " + QByteArray::number(run.value(currentCountKey).toInt()) + " } ";
    }
    text += " ] }";
    return text;
}

void AnalyticsManager::send(const QByteArray& report)
{
    QUrl url(analyticsEndpoint());
    url.setPath(QStringLiteral("/poll"));
    url.setQuery(QString());
    url.setFragment(QString());

    QNetworkRequest request = WebService::request(url);
    request.setRawHeader("Content-Length", QByteArray::number(report.size()));
    request.setRawHeader("Content-Type", "application/json");
    QNetworkReply* reply = WebService::post(request, report);
    if (!reply) {
        // The program is quitting.
        debug(QStringLiteral("Analytics failure"));
        return;
    }

    // The reply is not read: drop its bytes as they come, and give up after the
    // time-out, so a server that never ends its answer costs nothing.
    reply->setReadBufferSize(16 * 1024);
    connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
    QTimer::singleShot(WebService::requestTimeout(), reply, [reply] { reply->abort(); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        const bool answered = reply->error() == QNetworkReply::NoError
            || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        debug(answered ? QStringLiteral("Analytics succeeded") : QStringLiteral("Analytics failure"));
        reply->deleteLater();
    });
}

void AnalyticsManager::debug(const QString& message)
{
    Logger::sharedLogger()->debug(message);
}

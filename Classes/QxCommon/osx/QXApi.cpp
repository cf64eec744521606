#include "QXApi.h"

#include "Logger.h"
#include "WebService.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QThread>

#include <limits>
#include <utility>

#ifndef CORVANE_WEB_API_URL
#error "CORVANE_WEB_API_URL must be set by the build"
#endif

namespace {

// One fixed boundary for every multipart body; long and odd so that no upload
// is likely to hold it.
constexpr char multipartBoundary[] = "----CorvaneFormBoundary0xKhTmLbOuNdArY7c4e1";

// What Qt may hold of a reply that we have not read yet.
constexpr qint64 readBufferBytes = 64 * 1024;

// HTTP status errors: the server answered and its body is judged like any other.
bool isHttpStatusError(QNetworkReply* reply)
{
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return false;
    const int code = reply->error();
    return (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError)
        || code == QNetworkReply::ProtocolInvalidOperationError
        || (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError);
}

// A field name inside a multipart header, escaped the way browsers do (quotation
// mark and line breaks as percent escapes), so no name can end its header early.
QByteArray multipartName(const QString& name)
{
    QByteArray out = name.toUtf8();
    out.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return out;
}

// The integer value of a reply member: numbers are truncated and clamped to int,
// numeric texts read as numbers, anything else is 0.
int integerValue(const QVariant& value)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || number != number)
        return 0;
    if (number >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (number <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(number);
}

} // namespace

QXApi::QXApi(QXApiProtocol* delegate, QObject* parent)
    : QObject(parent)
    , _delegate(delegate)
{
    _deadline.setSingleShot(true);
    connect(&_deadline, &QTimer::timeout, this, [this] {
        connectionDidFailWithError({QNetworkReply::TimeoutError,
            QStringLiteral("no complete reply within %1 ms").arg(WebService::requestTimeout().count())});
    });
    _refused.setSingleShot(true);
    _refused.setInterval(0);
    connect(&_refused, &QTimer::timeout, this, [this] {
        connectionDidFailWithError(
            {QNetworkReply::OperationCanceledError, QStringLiteral("not started: the program is quitting")});
    });
}

QXApi::~QXApi()
{
    releaseConnection();
}

QString QXApi::defaultBaseUrl()
{
    return WebService::urlSetting({"CORVANE_WEB_API_URL", CORVANE_WEB_API_URL, true, true});
}

QString QXApi::constructApiUrl(const QString& apiMethod) const
{
    const QString base = _delegate && _delegate->implementsApiBaseUrl() ? _delegate->apiBaseUrl() : defaultBaseUrl();
    return base + apiMethod;
}

bool QXApi::isEmptyString(const QString& text)
{
    if (text.isNull())
        return true;
    for (QChar c : text) {
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t'))
            return false;
    }
    return true;
}

QString QXApi::formEncodedValue(const QString& value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = value.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return QString::fromLatin1(out);
}

void QXApi::makeApiRequest(const QString& apiMethod, const QString& params)
{
    QNetworkRequest request = WebService::request(QUrl(constructApiUrl(apiMethod)));
    // The type Qt would pick by itself for a POST with a body; set here so it does
    // not warn about choosing it.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    startRequest(apiMethod, request, params.toUtf8());
}

void QXApi::makeApiRequest(const QString& apiMethod, const QByteArray& dataToUpload, const QString& dataKey,
    const QVariantMap& paramsDict)
{
    const QByteArray boundary(multipartBoundary);
    QByteArray body;
    for (auto it = paramsDict.cbegin(); it != paramsDict.cend(); ++it) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + multipartName(it.key()) + "\"\r\n\r\n";
        body += it.value().toString().toUtf8() + "\r\n";
    }
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + multipartName(dataKey) + "\"; filename=\"image_data\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += dataToUpload + "\r\n";
    body += "--" + boundary + "--\r\n";

    QNetworkRequest request = WebService::request(QUrl(constructApiUrl(apiMethod)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "multipart/form-data; boundary=" + boundary);
    startRequest(apiMethod, request, body);
}

void QXApi::startRequest(const QString& apiMethod, const QNetworkRequest& request, const QByteArray& body)
{
    Q_ASSERT(QThread::currentThread() == thread());
    releaseConnection();
    _apiMethod = apiMethod;
    if (QNetworkReply* reply = WebService::post(request, body))
        setConnection(reply);
    else
        _refused.start();
}

void QXApi::setConnection(QNetworkReply* reply)
{
    if (reply == _connection)
        return;
    releaseConnection();
    if (!reply)
        return;
    _connection = reply;
    // Qt stops reading the socket while this much is unread, so a huge or endless
    // reply cannot pile up in memory, even while this thread is busy elsewhere.
    reply->setReadBufferSize(readBufferBytes);
    // Qt hands the limit to its network thread only once the request has started
    // there (on the next turn of the loop); said again then, it holds from the first byte.
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(readBufferBytes); }, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::metaDataChanged, this, &QXApi::connectionDidReceiveResponse);
    connect(reply, &QNetworkReply::readyRead, this, &QXApi::connectionDidReceiveData);
    connect(reply, &QNetworkReply::finished, this, &QXApi::connectionDidFinish);
    _deadline.start(WebService::requestTimeout());
}

void QXApi::cancel()
{
    releaseConnection();
}

void QXApi::releaseConnection()
{
    _deadline.stop();
    _refused.stop();
    _responseData = QByteArray();
    if (QNetworkReply* reply = std::exchange(_connection, nullptr)) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

bool QXApi::appendWithinLimit(const QByteArray& bytes)
{
    if (_responseData.size() + bytes.size() > WebService::maxReplyBytes) {
        connectionDidFailWithError({QNetworkReply::UnknownContentError,
            QStringLiteral("reply larger than %1 bytes").arg(WebService::maxReplyBytes)});
        return false;
    }
    _responseData += bytes;
    return true;
}

void QXApi::connectionDidReceiveResponse()
{
    // Only the last response's body counts (a redirect's body is dropped).
    _responseData = QByteArray();
    const QVariant length = _connection->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > WebService::maxReplyBytes)
        connectionDidFailWithError({QNetworkReply::UnknownContentError,
            QStringLiteral("reply of %1 bytes is larger than %2 bytes")
                .arg(length.toLongLong())
                .arg(WebService::maxReplyBytes)});
}

void QXApi::connectionDidReceiveData()
{
    appendWithinLimit(_connection->read(_connection->bytesAvailable()));
}

void QXApi::connectionDidFinish()
{
    QNetworkReply* reply = _connection;
    if (reply->bytesAvailable() > 0 && !appendWithinLimit(reply->readAll()))
        return;
    if (reply->error() == QNetworkReply::NoError || isHttpStatusError(reply))
        connectionDidFinishLoading();
    else
        connectionDidFailWithError({reply->error(), reply->errorString()});
}

void QXApi::connectionDidFinishLoading()
{
    // The service answered: a failure to reach it again is news again.
    Logger::sharedLogger()->forgetReport(unreachableReportKey());
    // Released before the delegate hears of it, so that it may start the next request.
    const QByteArray body = std::exchange(_responseData, QByteArray());
    releaseConnection();
    QXApiProtocol* delegate = _delegate;
    if (!delegate)
        return;

    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(body);
    if (utf8.hasError() || body.isEmpty() || isEmptyString(text)) {
        delegate->apiRequestDidFinishWithErrorCode(999, std::nullopt);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        delegate->apiRequestDidFinishWithErrorCode(999, std::nullopt);
        return;
    }
    const QVariantMap response = document.object().toVariantMap();
    if (response.value(QStringLiteral("success")).toBool())
        delegate->apiRequestWasSuccessfulWithResponse(response);
    else
        delegate->apiRequestDidFinishWithErrorCode(integerValue(response.value(QStringLiteral("err_code"))), response);
}

QString QXApi::unreachableReportKey() const
{
    return QStringLiteral("web API request ") + _apiMethod;
}

void QXApi::connectionDidFailWithError(const QXApiError& error)
{
    // Offline, or the service down: expected now and then, and nothing waits
    // for these requests (the registration comes again with the next
    // sign-in). The console hears of it once, until the service answers.
    Logger* logger = Logger::sharedLogger();
    const QString line = QStringLiteral("web API request \"%1\" failed: %2").arg(_apiMethod, error.message);
    if (logger->isFirstReport(unreachableReportKey()))
        logger->info(line);
    else
        logger->infoNoConsole(line);
    releaseConnection();
    if (_delegate)
        _delegate->apiRequestDidFailWithError(error);
}

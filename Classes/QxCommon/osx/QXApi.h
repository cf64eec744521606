#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <optional>

// What the HTTP client reports when a request fails in transport: Qt's error code
// (TimeoutError when the request ran out of time, UnknownContentError when the
// reply was too large) and a readable message.
struct QXApiError {
    QNetworkReply::NetworkError code = QNetworkReply::NoError;
    QString message;
};

// Receives the outcome of a QXApi request: exactly one call per request that is
// not cancelled. The delegate may start a new request or cancel from inside a
// call; it must not delete the QXApi there (use deleteLater).
class QXApiProtocol {
public:
    virtual ~QXApiProtocol() = default;

    // The reply was a JSON object whose "success" is true.
    virtual void apiRequestWasSuccessfulWithResponse(const QVariantMap& response) = 0;
    // 999 with no dictionary for a blank, non-UTF-8 or non-object reply; otherwise the
    // reply's "err_code" (0 when missing) and the reply.
    virtual void apiRequestDidFinishWithErrorCode(int code, const std::optional<QVariantMap>& response) = 0;
    // The request failed in transport (no reply to judge).
    virtual void apiRequestDidFailWithError(const QXApiError& error) = 0;

    // Optional: a base URL to use instead of the web API's default one.
    virtual bool implementsApiBaseUrl() const { return false; }
    virtual QString apiBaseUrl() const { return {}; }
};

// A small client of a web API: POSTs a form text to a base URL followed by a
// method name and turns the JSON reply into one delegate call. One request at a
// time; a reply may not exceed WebService::maxReplyBytes and a request may not
// take longer than WebService::requestTimeout().
//
// Main thread only.
class QXApi : public QObject {
    Q_OBJECT

public:
    // The delegate is not owned.
    explicit QXApi(QXApiProtocol* delegate, QObject* parent = nullptr);
    ~QXApi() override;

    // POSTs params (form text, sent as UTF-8) to constructApiUrl(apiMethod). A request
    // still running is dropped first, without a delegate call.
    void makeApiRequest(const QString& apiMethod, const QString& params);
    // A multipart form POST: one part per parameter and one file part named dataKey
    // holding dataToUpload.
    void makeApiRequest(const QString& apiMethod, const QByteArray& dataToUpload, const QString& dataKey,
        const QVariantMap& paramsDict);
    // Drops the request in progress, if any; no delegate call follows.
    void cancel();

    // The delegate's base URL when it has one, else the default one, followed
    // directly by apiMethod.
    QString constructApiUrl(const QString& apiMethod) const;
    // True for a null text and for a text of spaces and tabs only.
    static bool isEmptyString(const QString& text);
    // HTML-form encoding of one value: a space becomes "+", every UTF-8 byte other
    // than ASCII letters, digits and "*-._" becomes "%XX".
    static QString formEncodedValue(const QString& value);
    // The web API's default base URL: the build's CORVANE_WEB_API_URL, which the
    // environment variable of the same name overrides (an HTTPS address ending in "/").
    static QString defaultBaseUrl();

    QXApiProtocol* delegate() const { return _delegate; }
    void setDelegate(QXApiProtocol* delegate) { _delegate = delegate; }
    QString apiMethod() const { return _apiMethod; }
    void setApiMethod(const QString& apiMethod) { _apiMethod = apiMethod; }
    // The request in progress, or null.
    QNetworkReply* connection() const { return _connection; }
    // Adopts reply as the request in progress (a running one is dropped silently).
    void setConnection(QNetworkReply* reply);
    QByteArray responseData() const { return _responseData; }
    void setResponseData(const QByteArray& data) { _responseData = data; }

private:
    void startRequest(const QString& apiMethod, const QNetworkRequest& request, const QByteArray& body);
    // The HTTP client's callbacks.
    void connectionDidReceiveResponse();
    void connectionDidReceiveData();
    void connectionDidFinish();
    void connectionDidFinishLoading();
    void connectionDidFailWithError(const QXApiError& error);
    // Forgets the request in progress without a delegate call.
    void releaseConnection();
    // The key under which a failure to reach the service is reported once.
    QString unreachableReportKey() const;
    bool appendWithinLimit(const QByteArray& bytes);

    QByteArray _responseData;
    QNetworkReply* _connection = nullptr;
    QString _apiMethod;
    QXApiProtocol* _delegate = nullptr;

    QTimer _deadline;
    // Reports, from the loop, a request that could not start: the program is quitting.
    QTimer _refused;
};

#pragma once

#include "QXApi.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

class ServerInfoApi;

// Receives the outcome of a server registry request. The optional calls have empty
// defaults; a delegate that does not override one simply hears nothing of it.
// A delegate may delete the ServerInfoApi from inside a call only with deleteLater.
class ServerInfoApiProtocol {
public:
    virtual ~ServerInfoApiProtocol() = default;

    virtual void serverInfoRequestFailedWithErrorCode(int code, const QString& message) = 0;
    virtual void serverInfoAddRequestSuccessful(ServerInfoApi* api) { Q_UNUSED(api); }
    virtual void serverInfoDeleteRequestSuccessful(ServerInfoApi* api) { Q_UNUSED(api); }
    // servers: the reply's "servers" member as parsed (invalid when missing).
    virtual void serverInfoGetRequestSuccessful(ServerInfoApi* api, const QVariant& servers)
    {
        Q_UNUSED(api);
        Q_UNUSED(servers);
    }
};

// The client of the server registry, the web service that records per account the
// hosts that can be reached. Each operation starts one request (a running one is
// dropped); every request ends in one delegate call unless cancelled.
//
// Main thread only.
class ServerInfoApi : public QObject, public QXApiProtocol {
    Q_OBJECT

public:
    // The delegate is not owned.
    explicit ServerInfoApi(ServerInfoApiProtocol* delegate, QObject* parent = nullptr);
    ~ServerInfoApi() override;

    // "add_server": info (the server-info dictionary of texts) sent as JSON text.
    void addServerWithInfo(const QVariantMap& info, const QString& user);
    void deleteServerWithJID(const QString& jid, const QString& user);
    void getServersForUser(const QString& user);
    void cancel();

    static QString getErrorMsgForCode(int code);

    ServerInfoApiProtocol* delegate() const { return _delegate; }
    void setDelegate(ServerInfoApiProtocol* delegate) { _delegate = delegate; }
    QXApi* qxApi() const { return _qxApi; }

    // QXApiProtocol
    // The registry's base URL: the build's CORVANE_SERVER_REGISTRY_URL, which the
    // environment variable of the same name overrides (an HTTPS address ending in "/").
    bool implementsApiBaseUrl() const override { return true; }
    QString apiBaseUrl() const override;
    void apiRequestWasSuccessfulWithResponse(const QVariantMap& response) override;
    void apiRequestDidFinishWithErrorCode(int code, const std::optional<QVariantMap>& response) override;
    void apiRequestDidFailWithError(const QXApiError& error) override;

private:
    QXApi* _qxApi;  // owned (child object)
    ServerInfoApiProtocol* _delegate;
};

#include "ServerInfoApi.h"

#include "WebService.h"

#include <QJsonDocument>
#include <QJsonObject>

#ifndef CORVANE_SERVER_REGISTRY_URL
#error "CORVANE_SERVER_REGISTRY_URL must be set by the build"
#endif

namespace {
constexpr int connectionErrorCode = 999;
}

ServerInfoApi::ServerInfoApi(ServerInfoApiProtocol* delegate, QObject* parent)
    : QObject(parent)
    , _qxApi(new QXApi(this, this))
    , _delegate(delegate)
{
}

ServerInfoApi::~ServerInfoApi()
{
    _qxApi->cancel();
}

QString ServerInfoApi::apiBaseUrl() const
{
    return WebService::urlSetting({"CORVANE_SERVER_REGISTRY_URL", CORVANE_SERVER_REGISTRY_URL, true, true});
}

void ServerInfoApi::addServerWithInfo(const QVariantMap& info, const QString& user)
{
    const QString serverInfo
        = QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(info)).toJson(QJsonDocument::Compact));
    _qxApi->makeApiRequest(QStringLiteral("add_server"),
        QStringLiteral("email=%1&si=%2").arg(QXApi::formEncodedValue(user), QXApi::formEncodedValue(serverInfo)));
}

void ServerInfoApi::deleteServerWithJID(const QString& jid, const QString& user)
{
    _qxApi->makeApiRequest(QStringLiteral("delete_server"),
        QStringLiteral("email=%1&jid=%2").arg(QXApi::formEncodedValue(user), QXApi::formEncodedValue(jid)));
}

void ServerInfoApi::getServersForUser(const QString& user)
{
    _qxApi->makeApiRequest(QStringLiteral("get_servers"), QStringLiteral("email=%1").arg(QXApi::formEncodedValue(user)));
}

void ServerInfoApi::cancel()
{
    _qxApi->cancel();
}

QString ServerInfoApi::getErrorMsgForCode(int code)
{
    if (code == connectionErrorCode)
        return QStringLiteral(
            "Unable to submit sever info api request due to a connection error. Please try again later.");
    return QStringLiteral("Unable to access server info due to an unknown error");
}

void ServerInfoApi::apiRequestWasSuccessfulWithResponse(const QVariantMap& response)
{
    if (!_delegate)
        return;
    const QString method = _qxApi->apiMethod();
    if (method == QLatin1String("add_server"))
        _delegate->serverInfoAddRequestSuccessful(this);
    else if (method == QLatin1String("delete_server"))
        _delegate->serverInfoDeleteRequestSuccessful(this);
    else
        _delegate->serverInfoGetRequestSuccessful(this, response.value(QStringLiteral("servers")));
}

void ServerInfoApi::apiRequestDidFinishWithErrorCode(int code, const std::optional<QVariantMap>&)
{
    if (_delegate)
        _delegate->serverInfoRequestFailedWithErrorCode(code, getErrorMsgForCode(code));
}

void ServerInfoApi::apiRequestDidFailWithError(const QXApiError&)
{
    if (_delegate)
        _delegate->serverInfoRequestFailedWithErrorCode(connectionErrorCode, getErrorMsgForCode(connectionErrorCode));
}

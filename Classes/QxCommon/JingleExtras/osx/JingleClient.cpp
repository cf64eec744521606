/*
 * Implements the host-facing facade over the connection engine. Each call converts the host's
 * QStrings to UTF-8 std::strings or engine records and passes them straight to the engine. The
 * engine's state getters are handed back as plain ints or QStrings. Construction wires the engine
 * to a delegate implementation that routes its callbacks back to this object's delegate.
 * Destruction releases that delegate implementation before tearing the engine down.
 */
#include "JingleClient.h"

#include "JingleEngineDelegateImplementation.h"
#include "Logger.h"
#include "MACAddress.h"


namespace {

std::string utf8(const QString& text)
{
    // QString → UTF-8 bytes, the encoding the engine expects for every text it takes.
    return text.toUtf8().toStdString();
}

// "/Applications/Safari.app/" -> "Safari.app"; "/" stays "/".
QString lastPathComponent(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 || path.size() == 1 ? path : path.mid(slash + 1);
}

} // namespace

// _jed is declared before _je, so it is built first and its pointer is valid when the engine is
// constructed with it.
JingleClient::JingleClient()
    : _jed(std::make_unique<JingleEngineDelegateImplementation>(this))
    , _je(std::make_unique<JingleEngine>(_jed.get()))
{
}

// The engine holds a raw pointer to _jed. Resetting _je before _jed keeps that pointer valid for
// any callback made while the engine shuts down.
JingleClient::~JingleClient()
{
    // An engine thread blocked in OnTunnelAccepted would otherwise hold up the
    // engine's destruction for ever.
    if (_jed)
        _jed->shutDown();
    _je.reset();
    _jed.reset();
}

void JingleClient::setValue(const char* value, const char* key)
{
    // Both checks only log; the call below still goes through with whatever pointers were passed.
    if (!value)
        Logger::sharedLogger()->debug(QStringLiteral("value is null for key %1").arg(QString::fromUtf8(key ? key : "")));
    if (!key)
        Logger::sharedLogger()->debug(QStringLiteral("key is null"));
    _je->SetValueForKey(value, key);
}

int JingleClient::getLoginState() const
{
    return _je->GetLoginState();
}

int JingleClient::getLoginTarget() const
{
    return _je->GetLoginTarget();
}

int JingleClient::getError() const
{
    return _je->GetError();
}

ServerConnectionFailure JingleClient::getServerFailure() const
{
    // Converted on every call, so each result is a snapshot of the engine's current failure
    // record.
    return serverConnectionFailure(_je->GetServerFailure());
}

bool JingleClient::loginTimedOut()
{
    return _je->LoginTimedOut();
}

ServerConnectionFailure JingleClient::serverConnectionFailure(const ServerFailure& failure)
{
    // Only kind is copied for a None failure; every other field keeps the default
    // ServerConnectionFailure gives it.
    ServerConnectionFailure out;
    out.kind = failure.kind;
    if (out.isNone())
        return out;
    out.host = QString::fromStdString(failure.host);
    out.port = failure.port;
    out.address = QString::fromStdString(failure.address);
    out.detail = QString::fromStdString(failure.detail);
    out.domain = QString::fromStdString(failure.domain);
    out.method = QString::fromStdString(failure.method);
    out.onlyStartTlsRecords = failure.only_starttls_records;
    return out;
}

QString JingleClient::getJIDStr() const
{
    return QString::fromStdString(_je->GetJID().Str());
}

QString JingleClient::getBareJIDStr() const
{
    return QString::fromStdString(_je->GetJID().BareJid().Str());
}

void JingleClient::setLoginTarget(int target)
{
    // The int is passed through unchecked; a value outside the engine's enum reaches it as is.
    _je->SetLoginTarget(static_cast<JingleLoginTarget_>(target));
}

void JingleClient::listenForJingleTunnelAndConnectLocallyToIP(const QString& ip, int port, int delegateID)
{
    _je->ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID(utf8(ip), port, delegateID);
}

void JingleClient::listenOnLocalLoopbackAndConnectToRemoteJID(const QString& remoteJID, int delegateID)
{
    _je->ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(utf8(remoteJID), delegateID);
}

void JingleClient::closeRelay()
{
}

void JingleClient::sendChatRequestToRemoteJID(const QString& remoteJID)
{
    _je->SendChatRequestToRemoteJID(utf8(remoteJID));
}

void JingleClient::sendWolRequestToMACAddress(const MACAddress& address, const QString& remoteJID)
{
    buzz::Wol request;
    request.jid = buzz::Jid(utf8(remoteJID));
    // The MAC address goes to the engine in the text form MACAddress::asString() gives.
    request.targetMacAddress = utf8(address.asString());
    _je->SendWolRequest(request);
}

void JingleClient::sendAppList(const QStringList& applicationPaths, const QString& remoteJID)
{
    buzz::AvailableList list;
    list.jid = buzz::Jid(utf8(remoteJID));
    for (const QString& path : applicationPaths) {
        const QString name = applicationDisplayName(path);
        // Each entry is {display name, lower-cased identifier}. For example,
        // "/usr/share/applications/Firefox.desktop" gives {"Firefox", "firefox"}.
        list.availableApps.push_back({utf8(name), utf8(name.toLower())});
    }
    _je->SendAppList(list);
}

QString JingleClient::applicationDisplayName(const QString& applicationPath)
{
    // Linux lists desktop entries where the Mac listed bundles; either name
    // loses its one suffix.
    static const QString kSuffixes[] = {QStringLiteral(".app"), QStringLiteral(".desktop")};
    QString name = lastPathComponent(applicationPath);
    // Matching is case-sensitive and stops after the first suffix removed. "Foo.APP" stays
    // "Foo.APP", and "X.app.desktop" becomes "X.app".
    for (const QString& suffix : kSuffixes) {
        if (name.endsWith(suffix, Qt::CaseSensitive)) {
            name.chop(suffix.size());
            break;
        }
    }
    return name;
}

void JingleClient::sendExecuteRequest(const QString& request, const QString& remoteJID)
{
    buzz::ExecuteRequest record;
    record.jid = buzz::Jid(utf8(remoteJID));
    record.requestText = utf8(request);
    _je->SendExecuteRequest(record);
}

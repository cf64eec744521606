// The server registry client against a real HTTPS server on loopback that trusts
// nothing but what the test CA signed.

#include "Logger.h"
#include "QXApi.h"
#include "ScopedEnv.h"
#include "ServerInfoApi.h"
#include "WebService.h"
#include "WebStub.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTest>

#include <climits>
#include <QThread>

namespace corvane::test {
namespace {

QCoreApplication* app()
{
    static int argc = 1;
    static char name[] = "server-info-api-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* const instance = new QCoreApplication(argc, argv);
    return instance;
}

const QString connectionErrorMessage
    = QStringLiteral("Unable to submit sever info api request due to a connection error. Please try again later.");
const QString unknownErrorMessage = QStringLiteral("Unable to access server info due to an unknown error");

struct Call {
    QString what;  // "add", "delete", "get", "failed"
    int code = 0;
    QString message;
    QVariant servers;
};

class RecordingDelegate : public ServerInfoApiProtocol {
public:
    void serverInfoRequestFailedWithErrorCode(int code, const QString& message) override
    {
        calls.append({QStringLiteral("failed"), code, message, {}});
    }
    void serverInfoAddRequestSuccessful(ServerInfoApi*) override { calls.append({QStringLiteral("add")}); }
    void serverInfoDeleteRequestSuccessful(ServerInfoApi*) override { calls.append({QStringLiteral("delete")}); }
    void serverInfoGetRequestSuccessful(ServerInfoApi*, const QVariant& servers) override
    {
        calls.append({QStringLiteral("get"), 0, {}, servers});
    }
    QList<Call> calls;
};

// Records what QXApi itself reports, error objects included.
class RecordingApiDelegate : public QXApiProtocol {
public:
    void apiRequestWasSuccessfulWithResponse(const QVariantMap& response) override { successes.append(response); }
    void apiRequestDidFinishWithErrorCode(int code, const std::optional<QVariantMap>& response) override
    {
        codes.append({code, response.has_value()});
    }
    void apiRequestDidFailWithError(const QXApiError& error) override { errors.append(error); }
    int total() const { return int(successes.size() + codes.size() + errors.size()); }

    QList<QVariantMap> successes;
    QList<std::pair<int, bool>> codes;
    QList<QXApiError> errors;
};

// The high-water mark of this process's resident memory, in kB.
long peakResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

class ServerInfoApiTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TestCA::instance();  // SSL_CERT_FILE before the first TLS configuration
        app();
    }
    void TearDown() override { WebService::setRequestTimeoutForTesting(std::chrono::milliseconds(0)); }

    // A registry client whose base URL is the stub's base for mode.
    std::unique_ptr<ServerInfoApi> registryAt(const QString& base)
    {
        pointRegistryAt(base);
        return std::make_unique<ServerInfoApi>(&delegate);
    }
    // One scope at a time: the old one restores its value when it goes.
    void pointRegistryAt(const QString& base)
    {
        registryUrl.reset();
        registryUrl = std::make_unique<ScopedEnv>("CORVANE_SERVER_REGISTRY_URL", base.toUtf8().constData());
    }
    bool waitForCalls(int count, int ms = 30000)
    {
        return QTest::qWaitFor([&] { return delegate.calls.size() >= count; }, ms);
    }

    RecordingDelegate delegate;
    std::unique_ptr<ScopedEnv> registryUrl;
};

TEST_F(ServerInfoApiTest, AddServerSendsTheFormTheServiceDecodesBack)
{
    WebStub stub;
    auto api = registryAt(stub.url(QStringLiteral("ok/")));
    const QString user = QStringLiteral("a+b&c d=e%f@example.com");
    const QVariantMap info{
        {QStringLiteral("jid"), QStringLiteral("a+b&c@example.com/host é")},
        {QStringLiteral("server_name"), QStringLiteral("desk \"one\"")},
        {QStringLiteral("server_mac_address"), QStringLiteral("00:11:22:33:44:55")},
        {QStringLiteral("router_mac_address"), QString()},
    };
    api->addServerWithInfo(info, user);
    ASSERT_TRUE(waitForCalls(1));
    ASSERT_EQ(delegate.calls.size(), 1);
    EXPECT_EQ(delegate.calls[0].what, QStringLiteral("add"));

    const QList<QJsonObject> requests = stub.requests();
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject request = requests[0];
    EXPECT_EQ(request[QStringLiteral("method")].toString(), QStringLiteral("POST"));
    EXPECT_EQ(request[QStringLiteral("path")].toString(), QStringLiteral("/ok/add_server"));
    EXPECT_EQ(request[QStringLiteral("headers")][QStringLiteral("content-type")].toString(),
        QStringLiteral("application/x-www-form-urlencoded"));
    EXPECT_TRUE(request[QStringLiteral("body")].toString().startsWith(
        QStringLiteral("email=a%2Bb%26c+d%3De%25f%40example.com&si=%7B")))
        << request[QStringLiteral("body")].toString().toStdString();
    const QJsonObject form = request[QStringLiteral("form")].toObject();
    EXPECT_EQ(form.keys(), (QStringList{QStringLiteral("email"), QStringLiteral("si")}));
    EXPECT_EQ(form[QStringLiteral("email")].toString(), user);
    const QJsonDocument si = QJsonDocument::fromJson(form[QStringLiteral("si")].toString().toUtf8());
    ASSERT_TRUE(si.isObject()) << form[QStringLiteral("si")].toString().toStdString();
    EXPECT_EQ(si.object().toVariantMap(), info);
}

TEST_F(ServerInfoApiTest, DeleteAndGetSendTheirFormsAndReportByMethod)
{
    WebStub stub;
    auto api = registryAt(stub.url(QStringLiteral("ok/")));
    api->deleteServerWithJID(QStringLiteral("me@example.com/res&x=1"), QStringLiteral("me+1@example.com"));
    ASSERT_TRUE(waitForCalls(1));
    api->getServersForUser(QStringLiteral("me+1@example.com"));
    ASSERT_TRUE(waitForCalls(2));

    ASSERT_EQ(delegate.calls.size(), 2);
    EXPECT_EQ(delegate.calls[0].what, QStringLiteral("delete"));
    EXPECT_EQ(delegate.calls[1].what, QStringLiteral("get"));
    const QVariantList servers = delegate.calls[1].servers.toList();
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers[0].toMap().value(QStringLiteral("jid")).toString(), QStringLiteral("a@b/c"));
    EXPECT_EQ(servers[1].toInt(), 7);

    const QList<QJsonObject> requests = stub.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0][QStringLiteral("path")].toString(), QStringLiteral("/ok/delete_server"));
    EXPECT_EQ(requests[0][QStringLiteral("form")].toObject().toVariantMap(),
        (QVariantMap{{QStringLiteral("email"), QStringLiteral("me+1@example.com")},
            {QStringLiteral("jid"), QStringLiteral("me@example.com/res&x=1")}}));
    EXPECT_EQ(requests[1][QStringLiteral("path")].toString(), QStringLiteral("/ok/get_servers"));
    EXPECT_EQ(requests[1][QStringLiteral("body")].toString(), QStringLiteral("email=me%2B1%40example.com"));
}

struct ReplyCase {
    const char* mode;
    const char* expect;  // "add" or "failed"
    int code;
    bool busyMainThread = false;
};

TEST_F(ServerInfoApiTest, EachReplyGivesOneCallbackWithItsCode)
{
    WebService::setRequestTimeoutForTesting(std::chrono::milliseconds(3000));
    const ReplyCase cases[] = {
        {"ok", "add", 0},
        {"err3", "failed", 3},
        {"errnocode", "failed", 0},
        {"successstring", "failed", 5},  // "success" is a text that reads as false
        {"hugecode", "failed", INT_MAX},
        {"empty", "failed", 999},
        {"blank", "failed", 999},
        {"blanklines", "failed", 999},
        {"array", "failed", 999},
        {"notutf8", "failed", 999},
        {"html", "failed", 999},       // HTTP 500 with an error page
        {"html404", "failed", 999},
        {"huge", "failed", 999},       // 50 MB announced
        {"hugeunannounced", "failed", 999, true},
        {"endless", "failed", 999, true},
        {"stall", "failed", 999},      // never finishes: the time-out ends it
    };
    WebStub stub;
    long peakBefore = 0;
    for (const ReplyCase& c : cases) {
        // Measured once the first exchange has set up TLS and the network thread.
        if (&c == &cases[1])
            peakBefore = peakResidentKb();
        SCOPED_TRACE(c.mode);
        delegate.calls.clear();
        auto api = registryAt(stub.url(QString::fromLatin1(c.mode) + QLatin1Char('/')));
        api->addServerWithInfo({{QStringLiteral("jid"), QStringLiteral("h@example.com/r")}}, QStringLiteral("h@example.com"));
        if (c.busyMainThread) {
            // This thread does other work while the reply streams in: nothing may pile up meanwhile.
            const int seen = int(stub.requests().size());
            ASSERT_TRUE(QTest::qWaitFor([&] { return stub.requests().size() > seen; }, 30000));
            QThread::msleep(1000);
        }
        ASSERT_TRUE(waitForCalls(1));
        // Nothing more comes for the same request.
        QCoreApplication::processEvents();
        ASSERT_EQ(delegate.calls.size(), 1);
        EXPECT_EQ(delegate.calls[0].what, QString::fromLatin1(c.expect));
        EXPECT_EQ(delegate.calls[0].code, c.code);
        if (QString::fromLatin1(c.expect) == QLatin1String("failed")) {
            EXPECT_EQ(delegate.calls[0].message, c.code == 999 ? connectionErrorMessage : unknownErrorMessage);
        }
    }
    // The 50 MB and endless replies were refused without being kept. (Not measurable
    // under AddressSanitizer, whose quarantine keeps freed blocks resident.)
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peakResidentKb() - peakBefore, 20 * 1024) << peakBefore;
#else
    (void)peakBefore;
#endif
}

TEST_F(ServerInfoApiTest, TransportFailuresAreConnectionErrors)
{
    WebStub untrusted(WebStub::Certificate::Untrusted);
    WebStub wrongHost(WebStub::Certificate::WrongHost);
    const QString refused = QStringLiteral("https://127.0.0.1:%1/ok/").arg(closedTcpPort());
    for (const QString& base : {refused, untrusted.url(QStringLiteral("ok/")), wrongHost.url(QStringLiteral("ok/"))}) {
        SCOPED_TRACE(base.toStdString());
        delegate.calls.clear();
        auto api = registryAt(base);
        api->getServersForUser(QStringLiteral("u@example.com"));
        ASSERT_TRUE(waitForCalls(1));
        ASSERT_EQ(delegate.calls.size(), 1);
        EXPECT_EQ(delegate.calls[0].what, QStringLiteral("failed"));
        EXPECT_EQ(delegate.calls[0].code, 999);
        EXPECT_EQ(delegate.calls[0].message, connectionErrorMessage);
    }
    EXPECT_TRUE(untrusted.requests().isEmpty());
    EXPECT_TRUE(wrongHost.requests().isEmpty());
}

// Offline, the registration fails at every sign-in and the program goes on
// without it: the console hears of it once, as information, the log at every
// sign-in; once the registry has answered, the next failure is news again.
TEST_F(ServerInfoApiTest, AnUnreachableRegistryIsToldOnceUntilItAnswersAgain)
{
    const QString refused = QStringLiteral("https://127.0.0.1:%1/ok/").arg(closedTcpPort());
    const QVariantMap info{{QStringLiteral("jid"), QStringLiteral("alice@example.test/host")}};
    const qsizetype before = Logger::sharedLogger()->logText().size();
    const QString failed = QStringLiteral("web API request \"add_server\" failed: ");
    auto consoleLines = [&](const std::string& console) {
        return QString::fromStdString(console).split(QLatin1Char('\n')).filter(failed);
    };

    testing::internal::CaptureStderr();
    for (int signIn = 0; signIn < 3; ++signIn) {
        auto api = registryAt(refused);
        api->addServerWithInfo(info, QStringLiteral("alice@example.test"));
        if (!waitForCalls(signIn + 1))
            break;
    }
    const QStringList offline = consoleLines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(delegate.calls.size(), 3);
    EXPECT_EQ(delegate.calls[2].code, 999);
    ASSERT_EQ(offline.size(), 1) << offline.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(offline[0].contains(QStringLiteral("INFO: ") + failed)) << offline[0].toStdString();
    EXPECT_EQ(Logger::sharedLogger()->logText().mid(before).count(failed), 3);

    WebStub stub;
    auto online = registryAt(stub.url(QStringLiteral("ok/")));
    online->addServerWithInfo(info, QStringLiteral("alice@example.test"));
    ASSERT_TRUE(waitForCalls(4));
    EXPECT_EQ(delegate.calls[3].what, QStringLiteral("add"));

    testing::internal::CaptureStderr();
    auto again = registryAt(refused);
    again->addServerWithInfo(info, QStringLiteral("alice@example.test"));
    const bool answered = waitForCalls(5);
    EXPECT_EQ(consoleLines(testing::internal::GetCapturedStderr()).size(), 1);
    EXPECT_TRUE(answered);
}

TEST_F(ServerInfoApiTest, CancelAndANewRequestSilenceTheRunningOne)
{
    WebStub stub;
    QTemporaryDir releases;
    const QString release1 = releases.filePath(QStringLiteral("one"));
    const QString release2 = releases.filePath(QStringLiteral("two"));

    // Cancelled while the server holds its answer.
    auto held = registryAt(stub.url(QStringLiteral("hold/") + QString::fromLatin1(QUrl::toPercentEncoding(release1)) + QLatin1Char('/')));
    held->addServerWithInfo({}, QStringLiteral("u@example.com"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stub.requests().size() == 1; }, 30000));
    held->cancel();
    QFile(release1).open(QIODevice::WriteOnly);

    // Replaced by a second request of the same client while the first is held.
    auto replaced = registryAt(stub.url(QStringLiteral("hold/") + QString::fromLatin1(QUrl::toPercentEncoding(release2)) + QLatin1Char('/')));
    replaced->addServerWithInfo({}, QStringLiteral("u@example.com"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stub.requests().size() == 2; }, 30000));
    pointRegistryAt(stub.url(QStringLiteral("ok/")));
    replaced->deleteServerWithJID(QStringLiteral("j@example.com/r"), QStringLiteral("u@example.com"));
    QFile(release2).open(QIODevice::WriteOnly);

    // A later request on the cancelled client is heard, so its own answer would have been too.
    ASSERT_TRUE(waitForCalls(1));
    held->getServersForUser(QStringLiteral("u@example.com"));
    ASSERT_TRUE(waitForCalls(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stub.requests().size() == 4; }, 30000));
    QCoreApplication::processEvents();

    QStringList whats;
    for (const Call& call : delegate.calls)
        whats << call.what;
    whats.sort();
    EXPECT_EQ(whats, (QStringList{QStringLiteral("delete"), QStringLiteral("get")}));
}

TEST_F(ServerInfoApiTest, QXApiReportsTransportErrorsWithTheirCause)
{
    WebService::setRequestTimeoutForTesting(std::chrono::milliseconds(2000));
    WebStub stub;
    ScopedEnv base("CORVANE_WEB_API_URL", stub.url().toUtf8().constData());
    RecordingApiDelegate recorder;
    QXApi api(&recorder);
    EXPECT_EQ(api.constructApiUrl(QStringLiteral("ok/x")), stub.url(QStringLiteral("ok/x")));

    const std::pair<const char*, QNetworkReply::NetworkError> cases[] = {
        {"huge/m", QNetworkReply::UnknownContentError},
        {"endless/m", QNetworkReply::UnknownContentError},
        {"stall/m", QNetworkReply::TimeoutError},
    };
    for (const auto& [method, code] : cases) {
        SCOPED_TRACE(method);
        recorder.errors.clear();
        api.makeApiRequest(QString::fromLatin1(method), QStringLiteral("a=1"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.total() >= 1; }, 30000));
        ASSERT_EQ(recorder.total(), 1);
        EXPECT_EQ(recorder.errors[0].code, code);
        EXPECT_FALSE(recorder.errors[0].message.isEmpty());
        EXPECT_EQ(api.connection(), nullptr);
    }
    EXPECT_TRUE(Logger::sharedLogger()->logText().contains(QStringLiteral("web API request \"stall/m\" failed")));

    // The method name stays after the request; the multipart form reaches the server part by part.
    EXPECT_EQ(api.apiMethod(), QStringLiteral("stall/m"));
    recorder.errors.clear();
    api.makeApiRequest(QStringLiteral("ok/upload"), QByteArray("\x00\x01raw", 5), QStringLiteral("file"),
        {{QStringLiteral("name"), QStringLiteral("x & y")}, {QStringLiteral("odd\"\r\nContent-Type: x"), QStringLiteral("v")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.total() >= 1; }, 30000));
    ASSERT_EQ(recorder.successes.size(), 1);
    const QJsonObject parts = stub.requests().last()[QStringLiteral("parts")].toObject();
    EXPECT_EQ(parts[QStringLiteral("name")][QStringLiteral("data")].toString(), QStringLiteral("x & y"));
    // A name cannot break out of its header.
    EXPECT_EQ(parts[QStringLiteral("odd%22%0D%0AContent-Type: x")][QStringLiteral("data")].toString(), QStringLiteral("v"));
    EXPECT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[QStringLiteral("file")][QStringLiteral("filename")].toString(), QStringLiteral("image_data"));
    EXPECT_EQ(parts[QStringLiteral("file")][QStringLiteral("type")].toString(), QStringLiteral("application/octet-stream"));
    EXPECT_EQ(parts[QStringLiteral("file")][QStringLiteral("data")].toString().toLatin1(), QByteArray("\x00\x01raw", 5));
}

TEST_F(ServerInfoApiTest, BaseUrlsComeFromTheBuildUnlessTheEnvironmentSaysOtherwise)
{
    RecordingApiDelegate recorder;
    {
        ScopedEnv unset("CORVANE_SERVER_REGISTRY_URL", nullptr);
        ServerInfoApi api(&delegate);
        const QString builtIn = api.apiBaseUrl();
        EXPECT_TRUE(builtIn.startsWith(QLatin1String("https://")) && builtIn.endsWith(QLatin1Char('/')));
        EXPECT_EQ(api.qxApi()->constructApiUrl(QStringLiteral("add_server")), builtIn + QStringLiteral("add_server"));

        ScopedEnv plain("CORVANE_SERVER_REGISTRY_URL", "http://127.0.0.1:1/x/");
        EXPECT_EQ(api.apiBaseUrl(), builtIn);
        EXPECT_TRUE(Logger::sharedLogger()->logText().contains(QStringLiteral("CORVANE_SERVER_REGISTRY_URL is not")));
        ScopedEnv junk("CORVANE_SERVER_REGISTRY_URL", "not a url");
        EXPECT_EQ(api.apiBaseUrl(), builtIn);
        ScopedEnv noSlash("CORVANE_SERVER_REGISTRY_URL", "https://127.0.0.1:1/reg");
        EXPECT_EQ(api.apiBaseUrl(), QStringLiteral("https://127.0.0.1:1/reg/"));
    }
    ScopedEnv unset("CORVANE_WEB_API_URL", nullptr);
    QXApi api(&recorder);
    EXPECT_TRUE(api.constructApiUrl(QStringLiteral("m")).startsWith(QLatin1String("https://")));
    EXPECT_TRUE(api.constructApiUrl(QStringLiteral("m")).endsWith(QLatin1String("/m")));
}

TEST(QXApiText, FormEncodingAndEmptyStrings)
{
    EXPECT_EQ(QXApi::formEncodedValue(QStringLiteral("aZ09*-._ +&=%/~é\n")),
        QStringLiteral("aZ09*-._+%2B%26%3D%25%2F%7E%C3%A9%0A"));
    EXPECT_EQ(QXApi::formEncodedValue(QString()), QString());
    EXPECT_TRUE(QXApi::isEmptyString(QString()));
    EXPECT_TRUE(QXApi::isEmptyString(QStringLiteral("")));
    EXPECT_TRUE(QXApi::isEmptyString(QStringLiteral(" \t ")));
    EXPECT_FALSE(QXApi::isEmptyString(QStringLiteral(" \n ")));
    EXPECT_FALSE(QXApi::isEmptyString(QStringLiteral(" x ")));
}

} // namespace
} // namespace corvane::test

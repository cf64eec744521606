// The end of the web client while a request is under way, at a server on
// loopback that takes the connection and never answers: nothing of Qt's
// networking may outlive it, least of all a thread in the middle of TLS when the
// libraries are torn down at exit.

#include "MuteServer.h"
#include "QXApi.h"
#include "ScopedEnv.h"
#include "WebService.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>

namespace corvane::test {
namespace {

QCoreApplication* app()
{
    static int argc = 1;
    static char name[] = "web-service-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* const instance = new QCoreApplication(argc, argv);
    return instance;
}

// The threads of this process that Qt's HTTP client runs ("QNetworkAccessManager
// thread", as the kernel keeps its first 15 bytes).
int networkThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "QNetworkAccessM")
            ++count;
    }
    return count;
}

class Recorder : public QXApiProtocol {
public:
    void apiRequestWasSuccessfulWithResponse(const QVariantMap&) override { ++answers; }
    void apiRequestDidFinishWithErrorCode(int, const std::optional<QVariantMap>&) override { ++answers; }
    void apiRequestDidFailWithError(const QXApiError& error) override { failures.append(error); }
    int total() const { return answers + int(failures.size()); }

    int answers = 0;
    QList<QXApiError> failures;
};

// A request of a QXApi under way at a web API on loopback that takes each
// connection and never answers.
class WebServiceTest : public testing::Test {
protected:
    WebServiceTest() { app(); }

    // The n-th request the server has taken is under way (its TLS socket waits).
    void startRequest(int n)
    {
        api.makeApiRequest(QStringLiteral("add_server"), QStringLiteral("email=a"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.taken() >= n; }, 60000));
    }
    bool waitForClosed(int n)
    {
        return QTest::qWaitFor([&] { return server.closed() >= n; }, 60000);
    }

    MuteServer server;
    ScopedEnv url{"CORVANE_WEB_API_URL", ("https://127.0.0.1:" + std::to_string(server.port()) + "/").c_str()};
    Recorder delegate;
    QXApi api{&delegate};
};

TEST_F(WebServiceTest, TheEndStopsARequestUnderWayAndTheNetworkThread)
{
    startRequest(1);
    ASSERT_EQ(networkThreads(), 1);

    WebService::shutdown();
    EXPECT_EQ(networkThreads(), 0) << "Qt's network thread outlived the client";
    // Heard at once, as a failure in transport, and let go of.
    ASSERT_EQ(delegate.failures.size(), 1);
    EXPECT_EQ(delegate.failures[0].code, QNetworkReply::OperationCanceledError);
    EXPECT_EQ(delegate.answers, 0);
    EXPECT_EQ(api.connection(), nullptr);
    EXPECT_TRUE(waitForClosed(1)) << "the connection was left open";
    WebService::shutdown();  // nothing left to end

    // Before the main loop has ended, the next request makes a client anew.
    startRequest(2);
    EXPECT_EQ(delegate.total(), 1);
    WebService::shutdown();
    EXPECT_EQ(delegate.failures.size(), 2);
    EXPECT_EQ(networkThreads(), 0);
}

// Last in this program: the web service stays ended for the rest of the process.
TEST_F(WebServiceTest, WhenTheMainLoopEndsTheRequestsEndAndNoneStartsAgain)
{
    startRequest(1);
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(networkThreads(), 0);
    ASSERT_EQ(delegate.failures.size(), 1);
    EXPECT_EQ(delegate.failures[0].code, QNetworkReply::OperationCanceledError);
    EXPECT_TRUE(waitForClosed(1));

    // A request after that fails without reaching the network, reported from
    // the loop as every outcome is; one cancelled first is never reported.
    Recorder cancelledDelegate;
    QXApi cancelled(&cancelledDelegate);
    cancelled.makeApiRequest(QStringLiteral("delete_server"), QStringLiteral("email=c"));
    cancelled.cancel();
    api.makeApiRequest(QStringLiteral("add_server"), QStringLiteral("email=b"));
    EXPECT_EQ(delegate.total(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.total() == 2; }, 30000));
    ASSERT_EQ(delegate.failures.size(), 2);
    EXPECT_EQ(delegate.failures[1].code, QNetworkReply::OperationCanceledError);
    EXPECT_EQ(delegate.failures[1].message, QStringLiteral("not started: the program is quitting"));
    EXPECT_EQ(cancelledDelegate.total(), 0);
    EXPECT_EQ(server.taken(), 1);
    EXPECT_EQ(networkThreads(), 0);
}

} // namespace
} // namespace corvane::test

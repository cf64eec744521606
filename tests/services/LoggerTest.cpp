#include "Logger.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <functional>

#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Each call appends to the one process-wide log, so tests look only at what they added.
QString appendedBy(const std::function<void()>& action)
{
    const qsizetype before = Logger::sharedLogger()->logText().size();
    action();
    return Logger::sharedLogger()->logText().mid(before);
}

const QRegularExpression kEntry(QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )"));

TEST(Logger, InfoPrintsToConsoleAndAppendsOneStampedEntry)
{
    testing::internal::CaptureStderr();
    const QString added = appendedBy([] { Logger::sharedLogger()->info(QStringLiteral("Starting screen sharing...")); });
    const std::string console = testing::internal::GetCapturedStderr();

    EXPECT_NE(console.find("INFO: Starting screen sharing...\n"), std::string::npos) << console;
    EXPECT_TRUE(kEntry.match(added).hasMatch()) << added.toStdString();
    EXPECT_TRUE(added.endsWith(QStringLiteral("] Starting screen sharing...\n"))) << added.toStdString();
    EXPECT_EQ(added.count(QLatin1Char('\n')), 1);
}

TEST(Logger, ConsoleAndTextPerOperation)
{
    struct Case {
        const char* name;
        void (Logger::*op)(const QString&);
        const char* consolePrefix;  // nullptr: nothing on the console
        bool appends;
    };
    const Case cases[] = {
        {"warning", &Logger::warning, "WARNING: ", true},
        {"error", &Logger::error, "ERROR: ", true},
        {"infoNoConsole", &Logger::infoNoConsole, nullptr, true},
        {"debug", &Logger::debug, nullptr, false},
        {"appendToLog", &Logger::appendToLog, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const QString added = appendedBy([&] { (Logger::sharedLogger()->*c.op)(QStringLiteral("message")); });
        const std::string console = testing::internal::GetCapturedStderr();
        if (c.consolePrefix) {
            EXPECT_NE(console.find(std::string(c.consolePrefix) + "message"), std::string::npos) << console;
        } else {
            EXPECT_TRUE(console.empty()) << console;
        }
        EXPECT_EQ(added.isEmpty(), !c.appends);
        if (c.appends) {
            EXPECT_TRUE(added.endsWith(QStringLiteral("] message\n")));
        }
    }
}

TEST(Logger, MessageWithNewlinesStaysOneEntry)
{
    const QString added = appendedBy([] { Logger::sharedLogger()->infoNoConsole(QStringLiteral("a\nb")); });
    EXPECT_TRUE(kEntry.match(added).hasMatch());
    EXPECT_TRUE(added.endsWith(QStringLiteral("] a\nb\n")));
}

// The engine's lines come with their own line end: the saved log and the
// console show each as one line, with no blank line after it.
TEST(Logger, AMessageThatEndsItsLineGetsNoSecondLineEnd)
{
    const struct {
        QString message;
        QString entryEnd;
        qsizetype consoleLines;
    } cases[] = {
        {QStringLiteral("[000:123] engine line\n"), QStringLiteral("] [000:123] engine line\n"), 1},
        {QStringLiteral("line from a CRLF peer\r\n"), QStringLiteral("] line from a CRLF peer\n"), 1},
        {QStringLiteral("first\nsecond\n"), QStringLiteral("] first\nsecond\n"), 2},
        // Only the one line end the message brings is its own.
        {QStringLiteral("ends with a blank line\n\n"), QStringLiteral("] ends with a blank line\n\n"), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        testing::internal::CaptureStderr();
        const QString added = appendedBy([&] { Logger::sharedLogger()->info(c.message); });
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(added.endsWith(c.entryEnd)) << added.toStdString();
        EXPECT_FALSE(added.endsWith(c.entryEnd + QLatin1Char('\n'))) << added.toStdString();
        EXPECT_EQ(QString::fromStdString(console).count(QLatin1Char('\n')), c.consoleLines) << console;
    }
}

// A condition that comes back at every attempt reaches the console once, and
// again only after it went away; the log text keeps every report.
TEST(Logger, ARepeatedReportIsFirstOnlyOnceUntilForgotten)
{
    Logger* logger = Logger::sharedLogger();
    const QString key = QStringLiteral("test condition");
    EXPECT_TRUE(logger->isFirstReport(key));
    EXPECT_FALSE(logger->isFirstReport(key));
    bool fromThread = true;
    std::thread([&] { fromThread = logger->isFirstReport(key); }).join();
    EXPECT_FALSE(fromThread);
    EXPECT_TRUE(logger->isFirstReport(QStringLiteral("another condition")));
    logger->forgetReport(key);
    EXPECT_TRUE(logger->isFirstReport(key));
}

// Qt's own warnings, which it would print bare on standard error, carry the
// log's stamp and level and land in the saved log.
TEST(Logger, QtMessagesGoThroughTheLogAtTheirLevel)
{
    Logger::installQtMessageHandler();
    struct Case {
        void (*raise)();
        const char* consoleLine;
        const char* entry;
    };
    const Case cases[] = {
        {[] { qWarning("QSystemTrayIcon::setVisible: No Icon set"); }, "WARNING: QSystemTrayIcon::setVisible: No Icon set\n",
         "] QSystemTrayIcon::setVisible: No Icon set\n"},
        {[] { qCritical("critical words"); }, "ERROR: critical words\n", "] critical words\n"},
        {[] { qInfo("informed"); }, "INFO: informed\n", "] informed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.consoleLine);
        testing::internal::CaptureStderr();
        const QString added = appendedBy(c.raise);
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(kEntry.match(added).hasMatch()) << added.toStdString();
        EXPECT_TRUE(added.endsWith(QString::fromLatin1(c.entry))) << added.toStdString();
        // One line, stamped: "<date> <time> <program>[<pid>] LEVEL: message".
        EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[\d+\] )"))
                        .match(QString::fromStdString(console)).hasMatch()) << console;
        EXPECT_NE(console.find(c.consoleLine), std::string::npos) << console;
        EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    }
    qInstallMessageHandler(nullptr);
}

TEST(Logger, ConcurrentAppendsNeverInterleave)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    const QString added = appendedBy([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                const QString line = QString(200, QChar(u'a' + t));
                for (int i = 0; i < kPerThread; ++i)
                    Logger::sharedLogger()->infoNoConsole(line);
            });
        for (auto& th : threads)
            th.join();
    });
    const QStringList lines = added.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), kThreads * kPerThread);
    const QRegularExpression whole(QStringLiteral(R"(^\[[^\]]+\] ([a-d])\1{199}$)"));
    for (const QString& line : lines)
        ASSERT_TRUE(whole.match(line).hasMatch()) << line.toStdString();
}

// A long session: the log keeps the newest whole entries within its budget
// and says, in one marker entry at the top, how many older ones went.
TEST(Logger, KeepsTheNewestEntriesWithinItsBudget)
{
    Logger* logger = Logger::sharedLogger();
    EXPECT_EQ(logger->budgetBytes(), Logger::defaultBudgetBytes);
    constexpr qsizetype kBudget = 64 * 1024;
    logger->setBudgetBytesForTesting(kBudget);
    constexpr int kEntries = 10000;
    for (int i = 0; i < kEntries; ++i)
        logger->infoNoConsole(QStringLiteral("relayed chunk %1").arg(i));

    const QString text = logger->logText();
    QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GT(lines.size(), 2);
    const QRegularExpression marker(
        QStringLiteral(R"(^\[[^\]]+\] --- (\d+) older log entries were dropped to keep the log within 64 KB ---$)"));
    const QRegularExpressionMatch m = marker.match(lines.takeFirst());
    ASSERT_TRUE(m.hasMatch()) << text.left(200).toStdString();
    // Everything but the marker fits the budget.
    EXPECT_LE((text.size() - text.indexOf(QLatin1Char('\n')) - 1) * qsizetype(sizeof(QChar)), kBudget);
    // The kept entries are whole, in order, the newest last, and none is
    // missing; everything older (this process's earlier entries too) was counted.
    const qint64 dropped = m.captured(1).toLongLong();
    const qint64 firstKept = kEntries - lines.size();
    EXPECT_GE(dropped, firstKept);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(kEntry.match(lines[i]).hasMatch()) << lines[i].toStdString();
        ASSERT_TRUE(lines[i].endsWith(QStringLiteral("] relayed chunk %1").arg(firstKept + i))) << lines[i].toStdString();
    }

    // A message larger than the budget cannot push out everything else.
    logger->infoNoConsole(QString(kBudget, QLatin1Char('x')));
    const QString after = logger->logText();
    EXPECT_TRUE(after.contains(QStringLiteral("] relayed chunk %1\n").arg(kEntries - 1)));
    EXPECT_TRUE(after.contains(QStringLiteral(" more characters not kept]\n")));
    EXPECT_LE(after.size() * qsizetype(sizeof(QChar)), kBudget + 256);
}

TEST(Logger, OneInstanceOnly)
{
    static_assert(!std::is_default_constructible_v<Logger>);
    static_assert(!std::is_copy_constructible_v<Logger>);
    EXPECT_EQ(Logger::sharedLogger(), Logger::sharedLogger());
    Logger* fromThread = nullptr;
    std::thread([&] { fromThread = Logger::sharedLogger(); }).join();
    EXPECT_EQ(fromThread, Logger::sharedLogger());
}

}  // namespace

#pragma once

// The loopback web server of the web API tests (web_stub.py): started on a free
// port it picks itself, HTTPS with a certificate of the test CA (or plain HTTP),
// every request it gets recorded and readable as JSON.

#include "ChildProcess.h"
#include "TestCA.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace corvane::test {

class WebStub {
public:
    enum class Certificate { Trusted, Untrusted, WrongHost, PlainHttp };

    explicit WebStub(Certificate certificate = Certificate::Trusted)
    {
        const TestCA& ca = TestCA::instance();
        logPath = dir.filePath(QStringLiteral("requests.jsonl")).toStdString();
        std::vector<std::string> argv{"python3", std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/tests/app/web_stub.py",
            logPath};
        switch (certificate) {
        case Certificate::Trusted: argv.insert(argv.end(), {ca.serverCert, ca.serverKey}); break;
        case Certificate::Untrusted: argv.insert(argv.end(), {ca.untrustedCert, ca.untrustedKey}); break;
        case Certificate::WrongHost: argv.insert(argv.end(), {ca.wrongHostCert, ca.wrongHostKey}); break;
        case Certificate::PlainHttp: break;
        }
        scheme = certificate == Certificate::PlainHttp ? "http" : "https";
        process = std::make_unique<ChildProcess>(argv);
        process->start();
        const bool up = waitUntil(
            [&] {
                const std::string out = process->outputText();
                const auto at = out.find("listening ");
                if (at == std::string::npos || out.find('\n', at) == std::string::npos)
                    return false;
                port = std::stoi(out.substr(at + 10));
                return true;
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(up) << process->outputText();
    }

    // "https://127.0.0.1:PORT/" followed by path.
    QString url(const QString& path = QString()) const
    {
        return QStringLiteral("%1://127.0.0.1:%2/").arg(QString::fromStdString(scheme)).arg(port) + path;
    }

    // The requests received so far, in order.
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> out;
        QFile file(QString::fromStdString(logPath));
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        }
        return out;
    }

    QTemporaryDir dir;
    std::string logPath;
    std::string scheme;
    int port = 0;
    std::unique_ptr<ChildProcess> process;
};

} // namespace corvane::test

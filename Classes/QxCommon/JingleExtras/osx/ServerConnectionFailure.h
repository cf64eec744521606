#pragma once

#include "ServerFailure.h"

#include <QString>

// Why the engine could not reach its XMPP server or would not trust it, as the
// facade hands it to the host, and what the user reads about it: one sentence
// or two that name the server and say what to do next.
struct ServerConnectionFailure {
    // The engine's own kinds: the host adds only the words.
    using Kind = ServerFailure::Kind;

    Kind kind = ServerFailure::kNone;
    // The server name tried, or the one that could not be found; for
    // NoService the SRV name.
    QString host;
    int port = 0;
    // The IP address tried; empty when none was.
    QString address;
    // The system's or the library's own words.
    QString detail;
    // The account's domain: the name the certificate must carry.
    QString domain;
    // The engine's connection method text ("JingleConnectionHTTPS"...).
    QString method;
    // Direct TLS, and the domain publishes SRV records for STARTTLS only.
    bool onlyStartTlsRecords = false;

    bool isNone() const { return kind == ServerFailure::kNone; }
    // "" for none.
    QString text() const;

    bool operator==(const ServerConnectionFailure&) const = default;
};

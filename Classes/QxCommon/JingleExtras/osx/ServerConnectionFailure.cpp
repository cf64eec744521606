/*
 * Builds the one or two sentences a user reads about a ServerConnectionFailure. A case for each
 * failure kind picks the wording and fills in the server, port and detail. Two endings may then be
 * added: one about the domain's SRV records, and one advising the chat port. The server is shown
 * by its quoted host name, with the tried address in parentheses only when that address is known
 * and differs from the name. kNone yields an empty string, and kXmpp yields the detail alone.
 */
#include "ServerConnectionFailure.h"

namespace {

// Wraps text in straight double quotes, so example.org reads "example.org" inside the sentence.
QString quoted(const QString& text)
{
    return QStringLiteral("\"%1\"").arg(text);
}

} // namespace

QString ServerConnectionFailure::text() const
{
    // The address only where it says more than the name.
    const QString server = address.isEmpty() || address == host ? quoted(host)
                                                                 : QStringLiteral("%1 (%2)").arg(quoted(host), address);
    // The port is shown as plain decimal, with no range check: the default of 0 would read "port
    // 0".
    const QString onPort = QString::number(port);
    // An exact, case-sensitive match. Any other method text, an empty one included, counts as not
    // direct TLS.
    const bool directTls = method == QLatin1String("JingleConnectionHTTPS");
    // Direct TLS against a server that only takes STARTTLS: the one method
    // that works with every ordinary XMPP server is the chat port's.
    bool adviseChatPort = directTls && onlyStartTlsRecords;
    QString text;
    switch (kind) {
    case ServerFailure::kNone:
        return QString();
    case ServerFailure::kNameNotFound:
        text = QStringLiteral("The server name %1 could not be found.").arg(quoted(host));
        // The hint about the part after "@" is given only when the name that failed is the
        // account's own domain, not some other server name.
        if (host == domain)
            text += QStringLiteral(" Check the part of the account name after \"@\".");
        break;
    case ServerFailure::kNameLookupFailed:
        text = QStringLiteral("The server name %1 could not be looked up (%2). Check the network connection and its "
                              "DNS servers.")
                   .arg(quoted(host), detail);
        break;
    // Here host holds the SRV name, so it goes into the parentheses bare rather than quoted.
    case ServerFailure::kNoService:
        text = QStringLiteral("The domain %1 says in its DNS records (%2) that it offers no XMPP service for this "
                              "Connection method.")
                   .arg(quoted(domain), host);
        // The generic advice is left out when the chat-port advice will be added after the switch,
        // so the user is not told two different things to choose.
        if (!adviseChatPort)
            text += QStringLiteral(" Choose another Connection method in Advanced Settings.");
        break;
    case ServerFailure::kRefused:
        text = QStringLiteral("The server %1 refused the connection on port %2: nothing takes connections there. "
                              "Check that the XMPP server is running, and that the part of the account name after "
                              "\"@\" and the Connection method in Advanced Settings (which sets the port) are right.")
                   .arg(server, onPort);
        break;
    case ServerFailure::kTimedOut:
        text = QStringLiteral("The server %1 did not answer on port %2 in time. Check the network connection (a "
                              "firewall may drop the connection), and that the XMPP server is running.")
                   .arg(server, onPort);
        break;
    case ServerFailure::kNoAnswer:
        text = QStringLiteral("The server %1 took the connection on port %2 but did not answer the sign-in before "
                              "the login time-out. Check that the XMPP server is working and that the Connection "
                              "method in Advanced Settings (which sets the port) is right; if they are, the server "
                              "may be busy: the next attempt may get through.")
                   .arg(server, onPort);
        break;
    case ServerFailure::kConnectFailed:
        text = QStringLiteral("Could not connect to the server %1 on port %2: %3. Check the network connection.")
                   .arg(server, onPort, detail);
        break;
    case ServerFailure::kClosed:
        text = QStringLiteral("The server %1 closed the connection on port %2. Check that the Connection method in "
                              "Advanced Settings is one the server takes; if it is, the server may be busy: the next "
                              "attempt may get through.")
                   .arg(server, onPort);
        break;
    case ServerFailure::kNotTls:
        // Under direct TLS, a server that answers without TLS is taken to speak STARTTLS, so
        // chat-port advice is turned on even when the SRV records said nothing.
        if (directTls) {
            text = QStringLiteral("The server %1 did not answer with TLS on port %2, so it takes no direct TLS there; "
                                  "an ordinary XMPP server expects STARTTLS.")
                       .arg(server, onPort);
            adviseChatPort = true;
        } else {
            text = QStringLiteral("The server %1 did not go on with TLS on port %2 after agreeing to STARTTLS. Its "
                                  "administrator needs to check its TLS set-up.")
                       .arg(server, onPort);
        }
        break;
    case ServerFailure::kTlsFailed:
        text = QStringLiteral("The TLS handshake with the server %1 on port %2 failed (%3). Check the Connection "
                              "method in Advanced Settings; if it is right, the server's administrator needs to "
                              "check its TLS set-up.")
                   .arg(server, onPort, detail);
        break;
    case ServerFailure::kUntrustedCertificate:
        text = QStringLiteral("The certificate of the server %1 is not signed by an authority this computer trusts. "
                              "Add the authority's certificate to the system's trust store, or, for a test server, "
                              "point SSL_CERT_FILE at it.")
                   .arg(server);
        break;
    // %2 appears twice in the string; QString::arg fills every occurrence, so both get the quoted
    // domain.
    case ServerFailure::kCertificateForAnotherName:
        text = QStringLiteral("The certificate of the server %1 is issued to another name than %2, the domain of the "
                              "account. The server needs a certificate for %2; check the part of the account name "
                              "after \"@\".")
                   .arg(server, quoted(domain));
        break;
    case ServerFailure::kCertificateRejected:
        text = QStringLiteral("The certificate of the server %1 was rejected (%2). Check the computer's date and "
                              "time; if they are right, the server's administrator needs to renew or fix its "
                              "certificate.")
                   .arg(server, detail);
        break;
    // The detail is the whole message and is returned before the endings, so neither ending is
    // ever added to it.
    case ServerFailure::kXmpp:
        return detail;
    }
    // This tests the SRV fact itself rather than adviseChatPort, because kNotTls can set that flag
    // without any SRV fact. Example: a direct-TLS kRefused with onlyStartTlsRecords gets the
    // refusal, then this sentence, then the chat-port advice.
    if (directTls && onlyStartTlsRecords)
        text += QStringLiteral(" %1 publishes SRV records only for STARTTLS (_xmpp-client), none for direct TLS "
                               "(_xmpps-client).")
                    .arg(quoted(domain));
    // Added last, so the advice closes the message.
    if (adviseChatPort)
        text += QStringLiteral(" Choose the Connection method \"Chat port (XMPP, 5222)\" in Advanced Settings.");
    return text;
}

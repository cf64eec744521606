// ServerFailure: why a sign-in attempt could not reach its XMPP server, or
// would not trust it, as the engine learnt it: the kind, so that the host can
// say what to do about it, and the names and numbers it concerns.
#ifndef JINGLEEXTRAS_SERVERFAILURE_H_
#define JINGLEEXTRAS_SERVERFAILURE_H_

#include <string>

struct ServerFailure {
  enum Kind {
    kNone,
    // DNS says the name does not exist (NXDOMAIN), or it lies under "invalid".
    kNameNotFound,
    // DNS gave no usable answer about the name (no DNS server answered...).
    kNameLookupFailed,
    // The domain's SRV records say it offers no such service (target ".").
    kNoService,
    // Nothing takes connections on the port.
    kRefused,
    // The connection attempt got no answer in time.
    kTimedOut,
    // The server took the connection and had not answered the sign-in when
    // the host's login time-out ended it.
    kNoAnswer,
    // Any other connect error; detail has the system's words.
    kConnectFailed,
    // The server ended the connection before the XMPP stream came up, or later.
    kClosed,
    // What came back to the TLS hello was no TLS: a plain-text protocol.
    kNotTls,
    // Any other TLS handshake failure; detail has the library's words.
    kTlsFailed,
    // The certificate's chain leads to no root this computer trusts.
    kUntrustedCertificate,
    // The certificate is issued to another name than the account's domain.
    kCertificateForAnotherName,
    // The certificate failed verification otherwise (expired...).
    kCertificateRejected,
    // The XMPP stream or the sign-in on it failed; detail has the client's words.
    kXmpp,
  };

  Kind kind = kNone;
  // The server name tried, or the one that could not be found.
  std::string host;
  int port = 0;
  // The IP address tried; "" when none was.
  std::string address;
  // The system's or the library's own words.
  std::string detail;
  // The account's domain, whose name the certificate must carry.
  std::string domain;
  // The connection method text of the attempt ("JingleConnectionHTTPS"...).
  std::string method;
  // Direct TLS: the domain publishes SRV records for STARTTLS (_xmpp-client)
  // and none for direct TLS (_xmpps-client).
  bool only_starttls_records = false;

  bool operator==(const ServerFailure&) const = default;
};

#endif  // JINGLEEXTRAS_SERVERFAILURE_H_

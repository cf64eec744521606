// The XMPP names of the core: namespaces (NS_*), qualified names (QN_*) and
// attribute values (STR_*). Constant aggregates, usable from static
// initialisers of other files.
#ifndef TALK_XMPP_CONSTANTS_H_
#define TALK_XMPP_CONSTANTS_H_

#include "talk/xmpp/qname.h"

namespace buzz {

// Attribute names without a prefix sit in no namespace, so the attribute QNames below pair their
// local name with NS_EMPTY.
inline constexpr char NS_EMPTY[] = "";
// Bound to the xml prefix by XML itself; QN_XML_LANG uses it for xml:lang.
inline constexpr char NS_XML[] = "http://www.w3.org/XML/1998/namespace";
// Namespace of namespace declarations: QN_XMLNS_CLIENT, QN_XMLNS_SERVER and QN_XMLNS_STREAM name
// the attributes that declare those prefixes.
inline constexpr char NS_XMLNS[] = "http://www.w3.org/2000/xmlns/";
// Default namespace of a client stream's stanzas; message, presence, iq and their children are
// named in it.
inline constexpr char NS_CLIENT[] = "jabber:client";
inline constexpr char NS_SERVER[] = "jabber:server";
// The stream element, its features and its error element live here, while NS_XSTREAM holds the
// conditions and text inside that error.
inline constexpr char NS_STREAM[] = "http://etherx.jabber.org/streams";
inline constexpr char NS_XSTREAM[] = "urn:ietf:params:xml:ns:xmpp-streams";
// This and the next three drive stream negotiation: TLS upgrade, SASL login, resource binding and
// session start.
inline constexpr char NS_TLS[] = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr char NS_SASL[] = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr char NS_BIND[] = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr char NS_SESSION[] = "urn:ietf:params:xml:ns:xmpp-session";
// Conditions inside a stanza's error element, apart from the stream-level conditions.
inline constexpr char NS_STANZA[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
// PingTask uses this for its keep-alive query.
inline constexpr char NS_PING[] = "urn:xmpp:ping";
// JingleInfoTask uses this for the relay and STUN query.
inline constexpr char NS_JINGLE_INFO[] = "google:jingleinfo";
inline constexpr char NS_DISCO_INFO[] = "http://jabber.org/protocol/disco#info";
inline constexpr char NS_DISCO_ITEMS[] = "http://jabber.org/protocol/disco#items";
inline constexpr char NS_NICKNAME[] = "http://jabber.org/protocol/nick";
inline constexpr char NS_CAPS[] = "http://jabber.org/protocol/caps";

// This and the next three are values of an iq's type attribute.
inline constexpr char STR_GET[] = "get";
inline constexpr char STR_SET[] = "set";
inline constexpr char STR_RESULT[] = "result";
inline constexpr char STR_ERROR[] = "error";
// A presence type.
inline constexpr char STR_UNAVAILABLE[] = "unavailable";
// Message types.
inline constexpr char STR_CHAT[] = "chat";
inline constexpr char STR_NORMAL[] = "normal";
// Error types, naming the action the sender of an error asks for.
inline constexpr char STR_CANCEL[] = "cancel";
inline constexpr char STR_MODIFY[] = "modify";
// Text of the stream prefix, the xml declaration name and the xmlns attribute name.
inline constexpr char STR_STREAM[] = "stream";
inline constexpr char STR_XML[] = "xml";
inline constexpr char STR_XMLNS[] = "xmlns";
// A SASL mechanism name.
inline constexpr char STR_PLAIN[] = "PLAIN";
// Value of the stream header's version attribute.
inline constexpr char STR_VERSION_1_0[] = "1.0";

// The unprefixed default-namespace declaration, kept in the empty namespace, unlike the prefixed
// declarations in NS_XMLNS.
inline constexpr StaticQName QN_XMLNS = {NS_EMPTY, "xmlns"};
inline constexpr StaticQName QN_ID = {NS_EMPTY, "id"};
inline constexpr StaticQName QN_TYPE = {NS_EMPTY, "type"};
inline constexpr StaticQName QN_TO = {NS_EMPTY, "to"};
inline constexpr StaticQName QN_FROM = {NS_EMPTY, "from"};
inline constexpr StaticQName QN_NAME = {NS_EMPTY, "name"};
inline constexpr StaticQName QN_VERSION = {NS_EMPTY, "version"};
inline constexpr StaticQName QN_VALUE = {NS_EMPTY, "value"};
inline constexpr StaticQName QN_NODE = {NS_EMPTY, "node"};
inline constexpr StaticQName QN_CODE = {NS_EMPTY, "code"};
// An attribute, unlike QN_SASL_MECHANISM, the element of the same local name in the SASL
// namespace.
inline constexpr StaticQName QN_MECHANISM = {NS_EMPTY, "mechanism"};
inline constexpr StaticQName QN_XML_LANG = {NS_XML, "lang"};
inline constexpr StaticQName QN_XMLNS_CLIENT = {NS_XMLNS, "client"};
inline constexpr StaticQName QN_XMLNS_SERVER = {NS_XMLNS, "server"};
inline constexpr StaticQName QN_XMLNS_STREAM = {NS_XMLNS, "stream"};
// Elements in the stream namespace.
inline constexpr StaticQName QN_STREAM_STREAM = {NS_STREAM, "stream"};
inline constexpr StaticQName QN_STREAM_FEATURES = {NS_STREAM, "features"};
inline constexpr StaticQName QN_STREAM_ERROR = {NS_STREAM, "error"};
// Children of a stream error; QN_STANZA_TEXT is the stanza-error counterpart.
inline constexpr StaticQName QN_XSTREAM_TEXT = {NS_XSTREAM, "text"};
inline constexpr StaticQName QN_XSTREAM_CONFLICT = {NS_XSTREAM, "conflict"};
inline constexpr StaticQName QN_XSTREAM_NOT_WELL_FORMED = {NS_XSTREAM, "not-well-formed"};
inline constexpr StaticQName QN_XSTREAM_POLICY_VIOLATION = {NS_XSTREAM, "policy-violation"};
inline constexpr StaticQName QN_XSTREAM_UNSUPPORTED_VERSION = {NS_XSTREAM, "unsupported-version"};
// Negotiation elements, each pairing its namespace with the element's local name.
inline constexpr StaticQName QN_TLS_STARTTLS = {NS_TLS, "starttls"};
inline constexpr StaticQName QN_TLS_REQUIRED = {NS_TLS, "required"};
inline constexpr StaticQName QN_TLS_PROCEED = {NS_TLS, "proceed"};
inline constexpr StaticQName QN_TLS_FAILURE = {NS_TLS, "failure"};
inline constexpr StaticQName QN_SASL_MECHANISMS = {NS_SASL, "mechanisms"};
inline constexpr StaticQName QN_SASL_MECHANISM = {NS_SASL, "mechanism"};
inline constexpr StaticQName QN_SASL_AUTH = {NS_SASL, "auth"};
inline constexpr StaticQName QN_SASL_CHALLENGE = {NS_SASL, "challenge"};
inline constexpr StaticQName QN_SASL_RESPONSE = {NS_SASL, "response"};
inline constexpr StaticQName QN_SASL_ABORT = {NS_SASL, "abort"};
inline constexpr StaticQName QN_SASL_SUCCESS = {NS_SASL, "success"};
inline constexpr StaticQName QN_SASL_FAILURE = {NS_SASL, "failure"};
inline constexpr StaticQName QN_BIND_BIND = {NS_BIND, "bind"};
inline constexpr StaticQName QN_BIND_RESOURCE = {NS_BIND, "resource"};
inline constexpr StaticQName QN_BIND_JID = {NS_BIND, "jid"};
inline constexpr StaticQName QN_SESSION_SESSION = {NS_SESSION, "session"};
inline constexpr StaticQName QN_SESSION_OPTIONAL = {NS_SESSION, "optional"};
// Stanzas and their children take the client namespace from the stream's default declaration.
inline constexpr StaticQName QN_MESSAGE = {NS_CLIENT, "message"};
inline constexpr StaticQName QN_BODY = {NS_CLIENT, "body"};
inline constexpr StaticQName QN_PRESENCE = {NS_CLIENT, "presence"};
inline constexpr StaticQName QN_STATUS = {NS_CLIENT, "status"};
inline constexpr StaticQName QN_SHOW = {NS_CLIENT, "show"};
inline constexpr StaticQName QN_PRIORITY = {NS_CLIENT, "priority"};
inline constexpr StaticQName QN_IQ = {NS_CLIENT, "iq"};
inline constexpr StaticQName QN_ERROR = {NS_CLIENT, "error"};
// Stanza error conditions.
inline constexpr StaticQName QN_STANZA_BAD_REQUEST = {NS_STANZA, "bad-request"};
inline constexpr StaticQName QN_STANZA_FEATURE_NOT_IMPLEMENTED = {NS_STANZA, "feature-not-implemented"};
inline constexpr StaticQName QN_STANZA_SERVICE_UNAVAILABLE = {NS_STANZA, "service-unavailable"};
inline constexpr StaticQName QN_STANZA_TEXT = {NS_STANZA, "text"};
inline constexpr StaticQName QN_PING = {NS_PING, "ping"};
// Elements of the jingleinfo query as JingleInfoTask reads them: query, stun, relay, server and
// token.
inline constexpr StaticQName QN_JINGLE_INFO_QUERY = {NS_JINGLE_INFO, "query"};
inline constexpr StaticQName QN_JINGLE_INFO_STUN = {NS_JINGLE_INFO, "stun"};
inline constexpr StaticQName QN_JINGLE_INFO_RELAY = {NS_JINGLE_INFO, "relay"};
inline constexpr StaticQName QN_JINGLE_INFO_SERVER = {NS_JINGLE_INFO, "server"};
inline constexpr StaticQName QN_JINGLE_INFO_TOKEN = {NS_JINGLE_INFO, "token"};
// Attributes of a server element, hence in the empty namespace; JingleInfoTask reads host and udp.
inline constexpr StaticQName QN_JINGLE_INFO_HOST = {NS_EMPTY, "host"};
inline constexpr StaticQName QN_JINGLE_INFO_UDP = {NS_EMPTY, "udp"};
inline constexpr StaticQName QN_JINGLE_INFO_TCP = {NS_EMPTY, "tcp"};
inline constexpr StaticQName QN_JINGLE_INFO_TCPSSL = {NS_EMPTY, "tcpssl"};
// Both discovery queries share the local name "query" and differ only in namespace.
inline constexpr StaticQName QN_DISCO_INFO_QUERY = {NS_DISCO_INFO, "query"};
inline constexpr StaticQName QN_DISCO_ITEMS_QUERY = {NS_DISCO_ITEMS, "query"};
inline constexpr StaticQName QN_NICKNAME = {NS_NICKNAME, "nick"};
// The entity capabilities element.
inline constexpr StaticQName QN_CAPS_C = {NS_CAPS, "c"};

}  // namespace buzz

#endif  // TALK_XMPP_CONSTANTS_H_

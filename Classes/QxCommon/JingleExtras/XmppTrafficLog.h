// The filtered record of the XMPP traffic for the engine's log. Each direction
// re-parses its bytes with expat and writes one line ("In: ", "Out: ") at the
// end of every element opened at depth 4 or less. Elements that name another
// account lose their attributes and text; the authentication exchange is always
// masked, so the password never reaches the log.
//
// Lives on the engine thread: the XMPP client's log signals fire there.
#ifndef JINGLEEXTRAS_XMPPTRAFFICLOG_H_
#define JINGLEEXTRAS_XMPPTRAFFICLOG_H_

#include <expat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "talk/xmpp/jid.h"

class XmppTrafficLog {
 public:
  // Receives each finished log text; called on the thread that feeds bytes.
  using LineSink = std::function<void(const std::string&)>;

  explicit XmppTrafficLog(LineSink sink);
  ~XmppTrafficLog();
  XmppTrafficLog(const XmppTrafficLog&) = delete;
  XmppTrafficLog& operator=(const XmppTrafficLog&) = delete;

  // Each sign-in, before the client exists: empty buffers, depths 0, a parser per
  // direction (made or reset for a new document), and the account whose own
  // resources (full JIDs "<account's bare JID>/Corvane...") are logged in full.
  void Reset(const buzz::Jid& account);
  // Each sign-out, after the client is gone: both parsers are freed.
  void Release();

  // The client's input and output log signals: plain stream bytes.
  void LogInput(const char* data, int length);
  void LogOutput(const char* data, int length);

  void LogXMLStartElement(XML_Parser parser, const char* name, const char** attributes);
  void LogXMLCharacterData(XML_Parser parser, const char* text, int length);
  void LogXMLEndElement(XML_Parser parser, const char* name);

 private:
  struct Direction {
    const char* prefix;     // "In: " / "Out: "
    const char* rawPrefix;  // "In* " / "Out* " when there is no parser
    XML_Parser parser = nullptr;
    std::string buffer;
    int32_t depth = 0;
    int32_t removalDepth = 0;  // 0: not removing; else 1 + the depth the removal began at
  };

  Direction& DirectionOf(XML_Parser parser) { return parser == in_.parser ? in_ : out_; }
  void Feed(Direction& dir, const char* data, int length);
  void StartDocument(Direction& dir);
  bool IsForeign(const char* name, const char** attributes) const;
  bool IsOwnResource(const char* value) const;

  LineSink sink_;
  buzz::Jid account_;  // bare
  Direction in_{"In: ", "In* "};
  Direction out_{"Out: ", "Out* "};
};

#endif  // JINGLEEXTRAS_XMPPTRAFFICLOG_H_

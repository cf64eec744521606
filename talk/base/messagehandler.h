// Receiver of queued messages.
#ifndef TALK_BASE_MESSAGEHANDLER_H_
#define TALK_BASE_MESSAGEHANDLER_H_

namespace talk_base {

struct Message;

// A handler's messages run on the thread of the queue they were posted to.
// Destroying a handler removes its messages from every queue, so none reaches
// it afterwards. Destroy a handler on the thread that runs its messages (or
// when none of them can be running): a message already taken off the queue
// on another thread cannot be recalled.
class MessageHandler {
 public:
  MessageHandler() = default;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
  virtual ~MessageHandler();

  // The handler owns msg->pdata and deletes it.
  virtual void OnMessage(Message* msg) = 0;
};

}  // namespace talk_base

#endif  // TALK_BASE_MESSAGEHANDLER_H_

// A thread that runs a message queue and socket events on its own GLib
// main context.
#ifndef TALK_BASE_THREAD_H_
#define TALK_BASE_THREAD_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "talk/base/messagequeue.h"

namespace talk_base {

class SocketServer;
class Thread;

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run(Thread* thread) = 0;
};

// Each OS thread has a "current" library thread: the one its library code
// posts to. A started Thread is current on its own OS thread; other OS
// threads may be pointed at it with SetCurrent.
class ThreadManager {
 public:
  static Thread* CurrentThread();
  static void SetCurrent(Thread* thread);
  // Makes a Thread for the calling OS thread when it has no current thread
  // and returns the current one. Its context runs only in ProcessMessages.
  static Thread* WrapCurrentThread();
  // Deletes the calling OS thread's wrapper made by WrapCurrentThread.
  static void UnwrapCurrentThread();
};

// The Thread object may be used from any thread; what it runs (messages,
// socket events, sources attached to context()) runs on its OS thread.
class Thread : public MessageQueue {
 public:
  Thread();
  // Stops and joins the OS thread, then deletes what is still queued.
  ~Thread() override;

  static Thread* Current() { return ThreadManager::CurrentThread(); }

  // True on the OS thread that runs this thread's context: the started
  // thread, or the OS thread that a wrapper was made for.
  bool IsCurrent() const;
  // IsCurrent(), or no OS thread runs this thread's context yet (objects
  // may be set up from elsewhere before Start). For debug checks.
  bool IsCurrentOrIdle() const;

  // Starts the OS thread; it runs runnable, or the message loop when null.
  bool Start(Runnable* runnable = nullptr);
  // Ends the loop and waits for the OS thread (not from the thread itself).
  void Stop();
  void Join();
  // The message loop: runs the context until Quit.
  virtual void Run();
  bool started() const { return thread_.joinable(); }

  // The thread's socket server; its sockets' events run on this thread.
  SocketServer* socketserver() { return ss_.get(); }

  const std::string& name() const { return name_; }
  // Set before Start; also names the OS thread.
  void SetName(const std::string& name) { name_ = name; }

 private:
  friend class ThreadManager;
  void ThreadBody(Runnable* runnable);

  std::unique_ptr<SocketServer> ss_;
  std::thread thread_;
  std::atomic<std::thread::id> owner_{};
  std::string name_;
  bool wrapped_ = false;
};

}  // namespace talk_base

#endif  // TALK_BASE_THREAD_H_

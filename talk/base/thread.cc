#include "talk/base/thread.h"

#include <pthread.h>

#include "talk/base/common.h"
#include "talk/base/physicalsocketserver.h"

namespace talk_base {

namespace {
thread_local Thread* t_current = nullptr;
thread_local Thread* t_wrapper = nullptr;
}  // namespace

Thread* ThreadManager::CurrentThread() { return t_current; }

void ThreadManager::SetCurrent(Thread* thread) { t_current = thread; }

Thread* ThreadManager::WrapCurrentThread() {
  if (t_current == nullptr) {
    Thread* t = new Thread();
    t->wrapped_ = true;
    t->owner_.store(std::this_thread::get_id());
    t_wrapper = t;
    t_current = t;
  }
  return t_current;
}

void ThreadManager::UnwrapCurrentThread() {
  if (t_wrapper) {
    if (t_current == t_wrapper) t_current = nullptr;
    delete t_wrapper;
    t_wrapper = nullptr;
  }
}

Thread::Thread() : ss_(new PhysicalSocketServer(this)) {}

Thread::~Thread() {
  Stop();
  // While this is still a whole Thread: pending disposals may own sockets
  // of our server or ask which thread they are on.
  Clear(nullptr);
  // Sockets made by our server must be gone by now; the server is only a
  // factory bound to our context.
  ss_.reset();
  if (t_current == this) t_current = nullptr;
}

bool Thread::IsCurrent() const { return owner_.load() == std::this_thread::get_id(); }

bool Thread::IsCurrentOrIdle() const {
  std::thread::id owner = owner_.load();
  return owner == std::thread::id() || owner == std::this_thread::get_id();
}

bool Thread::Start(Runnable* runnable) {
  if (started() || wrapped_) return false;
  Restart();
  thread_ = std::thread(&Thread::ThreadBody, this, runnable);
  return true;
}

void Thread::ThreadBody(Runnable* runnable) {
  owner_.store(std::this_thread::get_id());
  if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  ThreadManager::SetCurrent(this);
  // GIO and libnice calls made here default to this thread's context.
  g_main_context_push_thread_default(context());
  if (runnable) {
    runnable->Run(this);
  } else {
    Run();
  }
  g_main_context_pop_thread_default(context());
  ThreadManager::SetCurrent(nullptr);
}

void Thread::Run() {
  while (!IsQuitting()) g_main_context_iteration(context(), TRUE);
}

void Thread::Stop() {
  Quit();
  Join();
}

void Thread::Join() {
  if (thread_.joinable()) {
    ASSERT(!IsCurrent());
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
      return;
    }
    thread_.join();
    owner_.store(std::thread::id());
  }
}

}  // namespace talk_base

// Signals and slots for the library layer.
//
// A signal calls member functions of objects derived from has_slots<>. Either
// end may be destroyed first: the survivor forgets the connection. A slot may
// disconnect or destroy any object, including the emitting signal's owner,
// while the signal is being emitted.
//
// Threading policies: single_threaded takes no lock; multi_threaded_local
// (the default) guards each object with its own recursive mutex, and
// multi_threaded_global with one process-wide recursive mutex. No lock is
// held while a slot runs, so slots may connect, disconnect and emit anything
// in any order; two threads emitting one signal run its slots at the same
// time. A disconnect waits for the calls that other threads are making into
// the slots it removes, so that the receiver may go once it returns. Two
// kinds of call could only end after the disconnect, and it does not wait for
// them: those further up the caller's own stack, and those of a thread that
// is itself waiting, in a disconnect, for a call the caller's thread is
// making (two running slots that cut each other's receivers, or a ring of
// them). Either goes on once the caller's slot has returned, so a slot must
// not destroy a receiver it cut while such a call may be inside it. A slot
// that waits for another thread in any other way (a lock, a join) while that
// thread disconnects it still deadlocks. Policies may be mixed: any signal
// connects to any has_slots. A receiver that another thread may be calling
// must call disconnect_all() first in its own destructor: the has_slots base
// is destroyed after the rest of the object.
#ifndef TALK_BASE_SIGSLOT_H_
#define TALK_BASE_SIGSLOT_H_

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#ifndef SIGSLOT_DEFAULT_MT_POLICY
#define SIGSLOT_DEFAULT_MT_POLICY multi_threaded_local
#endif

namespace sigslot {

class single_threaded {
 public:
  void lock() {}
  void unlock() {}
};

class multi_threaded_local {
 public:
  multi_threaded_local() = default;
  multi_threaded_local(const multi_threaded_local&) {}
  multi_threaded_local& operator=(const multi_threaded_local&) { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class multi_threaded_global {
 public:
  void lock() { mutex().lock(); }
  void unlock() { mutex().unlock(); }

 private:
  static std::recursive_mutex& mutex() {
    static std::recursive_mutex m;
    return m;
  }
};

template <class mt_policy>
class lock_block {
 public:
  explicit lock_block(mt_policy* mtx) : mutex_(mtx) { mutex_->lock(); }
  ~lock_block() { mutex_->unlock(); }
  lock_block(const lock_block&) = delete;
  lock_block& operator=(const lock_block&) = delete;

 private:
  mt_policy* mutex_;
};

class has_slots_interface;

class _signal_base_interface {
 public:
  virtual void slot_disconnect(has_slots_interface* pslot) = 0;

 protected:
  virtual ~_signal_base_interface() = default;
};

// The disconnects, of every signal, that wait for other threads' slot calls
// to end. A disconnect does not wait for a thread that already waits,
// directly or through others, for a call of the disconnecting thread: the
// two would wait for each other for good.
class _disconnect_waits {
 public:
  struct waiter {
    const void* state;  // the signal whose calls it waits for
    std::thread::id thread;
    has_slots_interface* dest;  // the receiver removed; nullptr for all
    // The threads whose calls it still waits for. Changed with both the
    // registry's mutex and the signal's lock held, read with either.
    std::vector<std::thread::id> awaited;
  };

  static _disconnect_waits& instance() {
    // Never destroyed: a thread may still be waiting while the program ends.
    static _disconnect_waits* const waits = new _disconnect_waits;
    return *waits;
  }

  // Whether from waits, directly or through other waiting threads, for a
  // call that to is making. mutex held.
  bool waits_for_locked(std::thread::id from, std::thread::id to) const {
    std::vector<std::thread::id> todo{from};
    std::vector<std::thread::id> seen;
    while (!todo.empty()) {
      const std::thread::id t = todo.back();
      todo.pop_back();
      if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
      seen.push_back(t);
      for (const waiter* w : waiters) {
        if (w->thread != t) continue;
        for (const std::thread::id& u : w->awaited) {
          if (u == to) return true;
          todo.push_back(u);
        }
      }
    }
    return false;
  }

  // Taken with a signal's lock held, never the other way round.
  std::mutex mutex;
  std::vector<waiter*> waiters;
};

class has_slots_interface {
 public:
  virtual void signal_connect(_signal_base_interface* sender) = 0;
  virtual void signal_disconnect(_signal_base_interface* sender) = 0;
  virtual void disconnect_all() = 0;

 protected:
  virtual ~has_slots_interface() = default;
};

template <class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
class has_slots : public has_slots_interface {
 public:
  has_slots() = default;
  // Copying would duplicate connections behind the signals' backs.
  has_slots(const has_slots&) = delete;
  has_slots& operator=(const has_slots&) = delete;
  ~has_slots() override { disconnect_all(); }

  void signal_connect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(&mutex_);
    senders_.insert(sender);
  }
  void signal_disconnect(_signal_base_interface* sender) override {
    lock_block<mt_policy> lock(&mutex_);
    senders_.erase(sender);
  }
  void disconnect_all() override {
    std::set<_signal_base_interface*> senders;
    {
      lock_block<mt_policy> lock(&mutex_);
      senders.swap(senders_);
    }
    // Without our lock held: the signal takes its own lock.
    for (_signal_base_interface* s : senders) s->slot_disconnect(this);
  }

 private:
  mt_policy mutex_;
  std::set<_signal_base_interface*> senders_;
};

template <class mt_policy, class... Args>
class signal_with_thread_policy : public _signal_base_interface {
 public:
  signal_with_thread_policy() : state_(std::make_shared<State>()) {}
  signal_with_thread_policy(const signal_with_thread_policy&) = delete;
  signal_with_thread_policy& operator=(const signal_with_thread_policy&) = delete;
  ~signal_with_thread_policy() override { disconnect_all(); }

  template <class desttype>
  void connect(desttype* pclass, void (desttype::*pmemfun)(Args...)) {
    has_slots_interface* dest = pclass;
    {
      lock_block<mt_policy> lock(state_.get());
      state_->conns.push_back(
          Connection{dest, [pclass, pmemfun](Args... args) { (pclass->*pmemfun)(args...); }, true});
    }
    dest->signal_connect(this);
  }

  // Removes every connection to pclass.
  void disconnect(has_slots_interface* pclass) {
    bool found = false;
    {
      lock_block<mt_policy> lock(state_.get());
      found = remove_locked(pclass);
    }
    if (found) pclass->signal_disconnect(this);
  }

  void disconnect_all() {
    std::vector<has_slots_interface*> dests;
    {
      lock_block<mt_policy> lock(state_.get());
      for (Connection& c : state_->conns) {
        if (c.live && std::find(dests.begin(), dests.end(), c.dest) == dests.end())
          dests.push_back(c.dest);
        c.live = false;
      }
      wait_for_other_callers_locked(nullptr);
      prune_locked();
    }
    for (has_slots_interface* d : dests) d->signal_disconnect(this);
  }

  bool is_empty() {
    lock_block<mt_policy> lock(state_.get());
    for (const Connection& c : state_->conns)
      if (c.live) return false;
    return true;
  }

  void emit(Args... args) {
    // The state outlives this call even when a slot destroys the signal.
    std::shared_ptr<State> state = state_;
    const std::thread::id self = std::this_thread::get_id();
    lock_block<mt_policy> lock(state.get());
    ++state->emitting;
    // Connections made during the emission wait for the next one. Entries
    // stay in the list while any emission runs, so the iterator survives the
    // unlocked call.
    size_t n = state->conns.size();
    auto it = state->conns.begin();
    for (size_t i = 0; i < n; ++i, ++it) {
      if (!it->live) continue;
      Call call(state.get(), &*it, self);
      it->call(args...);
    }
    --state->emitting;
    if (state->emitting == 0) {
      state->conns.remove_if([](const Connection& c) { return !c.live; });
    }
  }
  void operator()(Args... args) { emit(args...); }

  void slot_disconnect(has_slots_interface* pslot) override {
    lock_block<mt_policy> lock(state_.get());
    remove_locked(pslot);
  }

 private:
  struct Connection {
    has_slots_interface* dest;
    std::function<void(Args...)> call;
    bool live;
    // The threads inside this slot now, once per call in progress.
    std::vector<std::thread::id> callers = {};
  };
  struct State : mt_policy {
    std::list<Connection> conns;
    int emitting = 0;
    // Disconnects waiting for other threads' calls to end.
    int waiting = 0;
    std::condition_variable_any called;
  };

  // One slot call made without the lock, which is taken back afterwards even
  // when the slot throws.
  class Call {
   public:
    Call(State* state, Connection* conn, std::thread::id self) : state_(state), conn_(conn), self_(self) {
      conn_->callers.push_back(self_);
      state_->unlock();
    }
    ~Call() {
      state_->lock();
      conn_->callers.erase(std::find(conn_->callers.begin(), conn_->callers.end(), self_));
      if (state_->waiting > 0) {
        forget_ended_call_locked(state_, self_);
        state_->called.notify_all();
      }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    State* state_;
    Connection* conn_;
    std::thread::id self_;
  };

  bool remove_locked(has_slots_interface* dest) {
    bool found = false;
    for (Connection& c : state_->conns) {
      if (c.live && c.dest == dest) {
        c.live = false;
        found = true;
      }
    }
    if (found) wait_for_other_callers_locked(dest);
    prune_locked();
    return found;
  }
  static bool removed(const Connection& c, has_slots_interface* dest) {
    return !c.live && (!dest || c.dest == dest);
  }
  // Whether thread is inside a removed slot of dest (of any receiver for
  // nullptr).
  static bool calling_removed_locked(const State* state, std::thread::id thread, has_slots_interface* dest) {
    for (const Connection& c : state->conns)
      if (removed(c, dest) && std::find(c.callers.begin(), c.callers.end(), thread) != c.callers.end())
        return true;
    return false;
  }
  // A call of thread has ended: the disconnects of state that wait for its
  // calls stop waiting for it once it has none left in what they removed.
  static void forget_ended_call_locked(const State* state, std::thread::id thread) {
    _disconnect_waits& waits = _disconnect_waits::instance();
    std::lock_guard<std::mutex> lock(waits.mutex);
    for (_disconnect_waits::waiter* w : waits.waiters) {
      if (w->state != state) continue;
      auto it = std::find(w->awaited.begin(), w->awaited.end(), thread);
      if (it != w->awaited.end() && !calling_removed_locked(state, thread, w->dest)) w->awaited.erase(it);
    }
  }
  // Once a disconnect returns, the receiver may be destroyed: calls that other
  // threads are making into the removed slots (of dest, or of every receiver
  // for nullptr) must end first. A call on this thread is the caller's own
  // frame and goes on after the disconnect; so does the call of a thread that
  // is itself held up, in a disconnect, until a call of this thread ends.
  void wait_for_other_callers_locked(has_slots_interface* dest) {
    State* state = state_.get();
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::thread::id> others;
    for (const Connection& c : state->conns) {
      if (!removed(c, dest)) continue;
      for (const std::thread::id& t : c.callers)
        if (t != self && std::find(others.begin(), others.end(), t) == others.end()) others.push_back(t);
    }
    if (others.empty()) return;
    _disconnect_waits& waits = _disconnect_waits::instance();
    _disconnect_waits::waiter me{state, self, dest, {}};
    {
      std::lock_guard<std::mutex> lock(waits.mutex);
      for (const std::thread::id& t : others)
        if (!waits.waits_for_locked(t, self)) me.awaited.push_back(t);
      if (me.awaited.empty()) return;
      waits.waiters.push_back(&me);
    }
    // Each awaited thread leaves me.awaited when its last call into what was
    // removed ends (forget_ended_call_locked).
    ++state->waiting;
    while (!me.awaited.empty()) state->called.wait(*state);
    --state->waiting;
    std::lock_guard<std::mutex> lock(waits.mutex);
    waits.waiters.erase(std::find(waits.waiters.begin(), waits.waiters.end(), &me));
  }
  // Entries are only erased outside an emission, which may be walking them.
  void prune_locked() {
    if (state_->emitting == 0)
      state_->conns.remove_if([](const Connection& c) { return !c.live; });
  }

  std::shared_ptr<State> state_;
};

template <class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal0 = signal_with_thread_policy<mt_policy>;
template <class A1, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal1 = signal_with_thread_policy<mt_policy, A1>;
template <class A1, class A2, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal2 = signal_with_thread_policy<mt_policy, A1, A2>;
template <class A1, class A2, class A3, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal3 = signal_with_thread_policy<mt_policy, A1, A2, A3>;
template <class A1, class A2, class A3, class A4, class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal4 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4>;
template <class A1, class A2, class A3, class A4, class A5,
          class mt_policy = SIGSLOT_DEFAULT_MT_POLICY>
using signal5 = signal_with_thread_policy<mt_policy, A1, A2, A3, A4, A5>;

}  // namespace sigslot

#endif  // TALK_BASE_SIGSLOT_H_

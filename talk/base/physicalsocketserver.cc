/*
 * Provides non-blocking TCP stream sockets whose events are dispatched by a GLib main context.
 * Each socket owns a custom GSource attached to its server's context. UpdateWatch adds, changes or
 * removes the descriptor on that source to match state_, read_enabled_ and write_wanted_, and
 * Dispatch routes poll results to OnEvent, which raises the connect, read, write and close
 * signals. The read event is one-shot: after it fires it stays off until the application calls
 * Recv or Accept. A Connect to an unresolved hostname runs getaddrinfo on a detached thread, which
 * posts the answer back through an idle source on the socket's context; a shared, mutex-guarded
 * Resolve record lets Close cut that link.
 */
#include "talk/base/physicalsocketserver.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/socketowner.h"
#include "talk/base/thread.h"

namespace talk_base {

namespace {

class PhysicalSocket;

// GLib allocates the source with sizeof(FdSource) and the code casts between the two, so base must
// stay the first member; socket is nulled in the destructor so that a late Dispatch does nothing.
struct FdSource {
  GSource base;
  PhysicalSocket* socket;
};

// A name lookup in flight; the worker thread and the socket share it.
struct Resolve {
  std::mutex mutex;
  PhysicalSocket* socket = nullptr;  // under mutex; cleared when the socket goes
  std::string hostname;
  int family = AF_INET;
  bool ok = false;                   // written under mutex by the worker
  sockaddr_storage result{};         // likewise
};

// RFC 6761 6.4: names under "invalid" never resolve, and resolvers should
// say so at once instead of asking the network.
bool IsInvalidName(const std::string& name) { return IsNameInZone(name, "invalid"); }

// A listening socket sits in CS_CONNECTING with listening_ set; OnEvent tests listening_ first, so
// that state never runs the connect-completion logic.
class PhysicalSocket : public AsyncSocket {
 public:
  // An fd of 0 or more comes from Accept: the socket starts connected with its read watch armed.
  // Otherwise the descriptor is made later by EnsureFd, on Bind or Connect.
  PhysicalSocket(PhysicalSocketServer* ss, int family, int fd = -1)
      : ss_(ss), family_(family), alive_(std::make_shared<bool>(true)) {
    source_ = g_source_new(&funcs_, sizeof(FdSource));
    reinterpret_cast<FdSource*>(source_)->socket = this;
    g_source_set_name(source_, "talk_base::PhysicalSocket");
    g_source_attach(source_, ss_->context());
    if (fd >= 0) {
      fd_ = fd;
      state_ = CS_CONNECTED;
      read_enabled_ = true;
      UpdateWatch();
    }
  }

  // Cleared first so that an OnEvent frame further up the stack, whose signal slot deleted this
  // socket, sees it and returns without touching members.
  ~PhysicalSocket() override {
    *alive_ = false;
    Close();
    reinterpret_cast<FdSource*>(source_)->socket = nullptr;
    g_source_destroy(source_);
    g_source_unref(source_);
  }

  SocketAddress GetLocalAddress() const override {
    SocketAddress addr;
    if (fd_ >= 0) {
      sockaddr_storage ss;
      socklen_t len = sizeof(ss);
      if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        addr.FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
    }
    return addr;
  }

  SocketAddress GetRemoteAddress() const override {
    if (fd_ >= 0 && state_ == CS_CONNECTED) {
      sockaddr_storage ss;
      socklen_t len = sizeof(ss);
      SocketAddress addr;
      if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
          addr.FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len))
        return addr;
    }
    // While a lookup is pending, this is still the unresolved address that was passed to Connect.
    return remote_;
  }

  int Bind(const SocketAddress& addr) override {
    CheckThread();
    if (addr.IsUnresolved()) return Fail(EINVAL);
    // Fails with EAFNOSUPPORT when addr's family differs from the family this socket has already
    // fixed.
    if (!EnsureFd(addr.family())) return SOCKET_ERROR;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage sa;
    socklen_t len = addr.ToSockAddrStorage(&sa);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) return Fail(errno);
    return 0;
  }

  int Connect(const SocketAddress& addr) override {
    CheckThread();
    // Only a closed, non-listening socket may connect: a connected one gets EISCONN, a connecting
    // one EALREADY.
    if (state_ != CS_CLOSED || listening_) return Fail(state_ == CS_CONNECTED ? EISCONN : EALREADY);
    remote_ = addr;
    // Returns 0 at once; the connect or close event follows from OnResolved.
    if (addr.IsUnresolved()) {
      state_ = CS_CONNECTING;
      StartResolve(addr.hostname());
      return 0;
    }
    return DoConnect(addr);
  }

  int Send(const void* pv, size_t cb) override {
    CheckThread();
    if (fd_ < 0 || state_ != CS_CONNECTED) return Fail(ENOTCONN);
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, pv, cb, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        write_wanted_ = true;
        UpdateWatch();
        return Fail(EWOULDBLOCK);
      }
      return Fail(errno);
    }
    // A partial send arms the write watch: for cb = 1000 and n = 600, 600 is returned and
    // SignalWriteEvent fires once there is room again.
    if (static_cast<size_t>(n) < cb) {
      write_wanted_ = true;
      UpdateWatch();
    }
    return static_cast<int>(n);
  }

  int Recv(void* pv, size_t cb) override {
    CheckThread();
    if (fd_ < 0 || state_ != CS_CONNECTED) return Fail(ENOTCONN);
    // This is the only way Recv returns 0, because end of stream is reported as EWOULDBLOCK.
    if (cb == 0) return 0;
    ssize_t n = ::recv(fd_, pv, cb, 0);
    // Reading again re-arms the read event.
    if (!read_enabled_) {
      read_enabled_ = true;
      UpdateWatch();
    }
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      // The end of the stream: the watch reports it as a close event.
      return Fail(EWOULDBLOCK);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Fail(EWOULDBLOCK);
    return Fail(errno);
  }

  int Listen(int backlog) override {
    CheckThread();
    if (fd_ < 0) return Fail(EINVAL);
    if (::listen(fd_, backlog) != 0) return Fail(errno);
    listening_ = true;
    state_ = CS_CONNECTING;
    read_enabled_ = true;
    UpdateWatch();
    return 0;
  }

  AsyncSocket* Accept(SocketAddress* paddr) override {
    CheckThread();
    if (!listening_) {
      Fail(EINVAL);
      return nullptr;
    }
    // Re-armed before accept4, so every Accept call, even one that fails with EWOULDBLOCK, turns
    // the one-shot read event back on.
    read_enabled_ = true;
    UpdateWatch();
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      Fail(errno == EAGAIN ? EWOULDBLOCK : errno);
      return nullptr;
    }
    if (paddr) paddr->FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
    // accept4 already made the descriptor non-blocking and close-on-exec; the new socket shares
    // this server and belongs to the caller.
    return new PhysicalSocket(ss_, ss.ss_family, fd);
  }

  int Close() override {
    // With socket cleared under the mutex, the idle callback skips OnResolved; a running worker
    // still holds its own reference, so the record outlives this.
    if (resolve_) {
      std::lock_guard<std::mutex> lock(resolve_->mutex);
      resolve_->socket = nullptr;
    }
    resolve_.reset();
    RemoveFd();
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    state_ = CS_CLOSED;
    listening_ = false;
    read_enabled_ = false;
    write_wanted_ = false;
    return 0;
  }

  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  ConnState GetState() const override { return state_; }

  int GetOption(Option opt, int* value) override {
    int level, name;
    if (!OptionName(opt, &level, &name)) return Fail(EINVAL);
    // Before a descriptor exists, only values previously given to SetOption can be read back; any
    // other option gives EINVAL.
    if (fd_ < 0) {
      auto it = early_options_.find(opt);
      if (it == early_options_.end()) return Fail(EINVAL);
      *value = it->second;
      return 0;
    }
    socklen_t len = sizeof(*value);
    return getsockopt(fd_, level, name, value, &len) == 0 ? 0 : Fail(errno);
  }

  bool GetPeerUid(unsigned* uid) const override {
    if (fd_ < 0 || !uid) return false;
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    // A zero pid is taken to mean no credentials were supplied, which leads to the table lookup
    // below.
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) && cred.pid != 0) {
      *uid = cred.uid;
      return true;
    }
    // TCP carries no credentials: a loopback peer's socket is ours to look
    // up in the kernel's table, where its owner is recorded.
    return TcpPeerUid(fd_, uid);
  }

  int SetOption(Option opt, int value) override {
    int level, name;
    if (!OptionName(opt, &level, &name)) return Fail(EINVAL);
    if (fd_ < 0) {
      // The descriptor comes with the connect or the bind; apply it then.
      early_options_[opt] = value;
      return 0;
    }
    return setsockopt(fd_, level, name, &value, sizeof(value)) == 0 ? 0 : Fail(errno);
  }

  void OnResolved(const std::shared_ptr<Resolve>& r) {
    // Ignores a result that belongs to an older lookup, or that arrives after the socket stopped
    // connecting.
    if (r != resolve_ || state_ != CS_CONNECTING) return;
    resolve_.reset();
    if (!r->ok) {
      LOG(LS_WARNING) << "Could not resolve " << r->hostname;
      CloseWithError(EHOSTUNREACH);
      return;
    }
    SocketAddress addr = remote_;
    addr.SetResolvedIP(reinterpret_cast<sockaddr*>(&r->result));
    remote_ = addr;
    state_ = CS_CLOSED;
    // DoConnect reports a connect under way as SOCKET_ERROR with EINPROGRESS, and the IsBlocking()
    // test lets that case wait for the watch; any other failure closes the socket and raises a
    // close event.
    if (DoConnect(addr) < 0 && !IsBlocking()) CloseWithError(error_);
  }

  void OnEvent(GIOCondition revents) {
    // A local copy, so that after a slot deletes this socket *alive can still be checked safely.
    std::shared_ptr<bool> alive = alive_;
    if (fd_ < 0) return;
    if (listening_) {
      // Errors and hang-ups also raise the read event, so that the application's Accept can report
      // the failure; Accept re-enables the watch.
      if (revents & (G_IO_IN | G_IO_ERR | G_IO_HUP)) {
        read_enabled_ = false;
        UpdateWatch();
        SignalReadEvent(this);
      }
      return;
    }
    if (state_ == CS_CONNECTING) {
      // SO_ERROR carries the outcome of a non-blocking connect; an error or hang-up with no
      // recorded error is treated as ECONNREFUSED.
      int err = PendingError();
      if (err == 0 && (revents & (G_IO_ERR | G_IO_HUP))) err = ECONNREFUSED;
      if (err != 0) {
        CloseWithError(err);
        return;
      }
      if (revents & G_IO_OUT) {
        state_ = CS_CONNECTED;
        read_enabled_ = true;
        write_wanted_ = false;
        UpdateWatch();
        SignalConnectEvent(this);
      }
      return;
    }
    if (state_ != CS_CONNECTED) return;
    if (revents & G_IO_ERR) {
      int err = PendingError();
      CloseWithError(err ? err : ECONNRESET);
      return;
    }
    if (revents & (G_IO_IN | G_IO_HUP)) {
      char c;
      // Peeking one byte tells end of stream (0) apart from pending data without consuming
      // anything; 0 is reported as a close with error 0.
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
      if (n == 0) {
        CloseWithError(0);
        return;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        CloseWithError(errno);
        return;
      }
      if (n > 0) {
        if (read_enabled_) {
          read_enabled_ = false;
          UpdateWatch();
          SignalReadEvent(this);
          // The read slot may have deleted this socket.
          if (!*alive) return;
        } else if (revents & G_IO_HUP) {
          // Fully shut down with unread data: stay quiet until the reader
          // comes back, or the hang-up would fire without end.
          write_wanted_ = false;
          UpdateWatch();
          return;
        }
      }
    }
    // fd_ and state_ are tested again because the read slot may have closed the socket.
    if ((revents & G_IO_OUT) && write_wanted_ && fd_ >= 0 && state_ == CS_CONNECTED) {
      write_wanted_ = false;
      UpdateWatch();
      SignalWriteEvent(this);
    }
  }

 private:
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    FdSource* s = reinterpret_cast<FdSource*>(source);
    if (s->socket) s->socket->DispatchFd();
    return G_SOURCE_CONTINUE;
  }

  void DispatchFd() {
    // A null tag means the descriptor is no longer on the source, so there is nothing to query.
    if (!tag_) return;
    OnEvent(g_source_query_unix_fd(source_, tag_));
  }

  void CheckThread() const {
    // An idle owner thread is also accepted, which lets a socket be created on another thread
    // before use.
    ASSERT(ss_->thread() == nullptr || ss_->thread()->IsCurrentOrIdle());
  }

  int Fail(int err) {
    error_ = err;
    return SOCKET_ERROR;
  }

  int PendingError() {
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err;
  }

  static bool OptionName(Option opt, int* level, int* name) {
    switch (opt) {
      case OPT_RCVBUF: *level = SOL_SOCKET; *name = SO_RCVBUF; return true;
      case OPT_SNDBUF: *level = SOL_SOCKET; *name = SO_SNDBUF; return true;
      case OPT_NODELAY: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
      default: return false;
    }
  }

  bool EnsureFd(int family) {
    // Family 0 means IPv4. The first family seen is fixed for good, so a socket created as
    // AF_INET6 that is asked to connect to an IPv4 address fails with EAFNOSUPPORT.
    if (family == 0) family = AF_INET;
    if (family_ == 0) family_ = family;
    if (fd_ >= 0) return true;
    if (family != family_) {
      Fail(EAFNOSUPPORT);
      return false;
    }
    fd_ = ::socket(family_, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      Fail(errno);
      return false;
    }
    // Applies the options saved by SetOption before the descriptor existed; failures here are not
    // reported.
    for (const auto& [opt, value] : early_options_) {
      int level, name;
      if (OptionName(opt, &level, &name)) setsockopt(fd_, level, name, &value, sizeof(value));
    }
    return true;
  }

  int DoConnect(const SocketAddress& addr) {
    if (!EnsureFd(addr.family())) return SOCKET_ERROR;
    sockaddr_storage sa;
    socklen_t len = addr.ToSockAddrStorage(&sa);
    int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), len);
    // EINPROGRESS is the usual result of a non-blocking connect.
    if (r != 0 && errno != EINPROGRESS) return Fail(errno);
    // Even an immediate success is reported through the watch, so the
    // connect event never comes from inside Connect().
    state_ = CS_CONNECTING;
    UpdateWatch();
    if (r == 0) return 0;
    return Fail(EINPROGRESS);
  }

  void StartResolve(const std::string& hostname) {
    auto r = std::make_shared<Resolve>();
    r->socket = this;
    r->hostname = hostname;
    // Only an IPv6 socket asks for IPv6 addresses; sockets of family 0 or AF_INET ask for IPv4.
    r->family = family_ == AF_INET6 ? AF_INET6 : AF_INET;
    resolve_ = r;
    GMainContext* ctx = g_main_context_ref(ss_->context());
    // Made here, so that the socket's thread reads only what it wrote itself
    // or what the resolving thread left under the mutex: GLib's own hand-over
    // of the idle source is invisible to a race checker.
    auto* carried = new std::shared_ptr<Resolve>(r);
    // The captured r keeps the record alive after the socket closes, and the ctx reference keeps
    // the context alive until the idle source is attached.
    auto work = [r, ctx, carried]() {
      bool ok = false;
      sockaddr_storage result{};
      if (!IsInvalidName(r->hostname)) {
        addrinfo hints{};
        hints.ai_family = r->family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(r->hostname.c_str(), nullptr, &hints, &res) == 0 && res) {
          // Only the first address returned is used.
          std::memcpy(&result, res->ai_addr, res->ai_addrlen);
          ok = true;
        }
        if (res) freeaddrinfo(res);
      }
      {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->result = result;
        r->ok = ok;
      }
      // Back to the socket's thread.
      GSource* idle = g_idle_source_new();
      g_source_set_callback(
          idle,
          [](gpointer data) -> gboolean {
            auto& res = *static_cast<std::shared_ptr<Resolve>*>(data);
            PhysicalSocket* s;
            {
              std::lock_guard<std::mutex> lock(res->mutex);
              s = res->socket;
            }
            if (s) s->OnResolved(res);
            return G_SOURCE_REMOVE;
          },
          carried, [](gpointer data) { delete static_cast<std::shared_ptr<Resolve>*>(data); });
      // The callback runs on the context's thread; the destroy notify deletes carried whether or
      // not the callback ever runs.
      g_source_attach(idle, ctx);
      g_source_unref(idle);
      g_main_context_unref(ctx);
    };
    // Names under "invalid" are answered on this thread, but the result still arrives through the
    // idle source, so Connect returns before the close event.
    if (IsInvalidName(hostname)) {
      work();
    } else {
      std::thread(work).detach();
    }
  }

  // Removes only the watch; the descriptor stays open until Close or the destructor. An err of 0
  // marks an orderly end of stream.
  void CloseWithError(int err) {
    RemoveFd();
    state_ = CS_CLOSED;
    read_enabled_ = false;
    write_wanted_ = false;
    error_ = err;
    SignalCloseEvent(this, err);
  }

  // A connecting socket watches only G_IO_OUT, because completion of a non-blocking connect shows
  // up as writability.
  GIOCondition WantedEvents() const {
    int ev = 0;
    if (fd_ < 0) return GIOCondition(0);
    if (listening_) {
      if (read_enabled_) ev |= G_IO_IN;
    } else if (state_ == CS_CONNECTING) {
      ev |= G_IO_OUT;
    } else if (state_ == CS_CONNECTED) {
      if (read_enabled_) ev |= G_IO_IN;
      if (write_wanted_) ev |= G_IO_OUT;
    }
    return GIOCondition(ev);
  }

  // An fd with nothing wanted leaves the source altogether: poll reports
  // hang-ups and errors even when not asked, which would spin.
  void UpdateWatch() {
    GIOCondition ev = WantedEvents();
    if (ev == 0) {
      RemoveFd();
    } else if (tag_) {
      g_source_modify_unix_fd(source_, tag_, ev);
    } else {
      tag_ = g_source_add_unix_fd(source_, fd_, ev);
    }
  }

  void RemoveFd() {
    if (tag_) {
      g_source_remove_unix_fd(source_, tag_);
      tag_ = nullptr;
    }
  }

  // Only dispatch is set; with no prepare or check function, the source becomes ready only through
  // its unix descriptors.
  static GSourceFuncs funcs_;

  PhysicalSocketServer* ss_;
  int family_;
  int fd_ = -1;
  std::map<Option, int> early_options_;  // set before the descriptor existed
  ConnState state_ = CS_CLOSED;
  int error_ = 0;
  bool listening_ = false;
  bool read_enabled_ = false;
  bool write_wanted_ = false;
  SocketAddress remote_;
  GSource* source_ = nullptr;
  gpointer tag_ = nullptr;
  std::shared_ptr<Resolve> resolve_;
  std::shared_ptr<bool> alive_;
};

GSourceFuncs PhysicalSocket::funcs_ = {nullptr, nullptr, &PhysicalSocket::Dispatch,
                                       nullptr, nullptr, nullptr};

}  // namespace

PhysicalSocketServer::PhysicalSocketServer(Thread* thread) : thread_(thread) {}

GMainContext* PhysicalSocketServer::context() const { return thread_->context(); }

AsyncSocket* PhysicalSocketServer::CreateAsyncSocket(int type) {
  // Family 0 leaves the choice to the first Bind or Connect.
  return CreateAsyncSocket(0, type);
}

AsyncSocket* PhysicalSocketServer::CreateAsyncSocket(int family, int type) {
  // Only stream sockets of family 0, AF_INET or AF_INET6 are made; any other request returns
  // nullptr.
  if (type != SOCK_STREAM) return nullptr;
  if (family != 0 && family != AF_INET && family != AF_INET6) return nullptr;
  return new PhysicalSocket(this, family);
}

}  // namespace talk_base

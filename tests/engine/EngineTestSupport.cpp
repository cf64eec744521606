/*
 * Test helpers for the engine. A delegate stores each state report, log line and server failure
 * under one mutex and wakes waiters through one condition variable. Message handlers turn a posted
 * talk_base message into a promise, which gives a barrier, a way to run code on a thread and a way
 * to hold a thread still. A loopback server's acceptor thread hands each accepted socket to the
 * script on a worker thread. Its stop pipe is written once in the destructor and never read, so it
 * stays readable and ends both the acceptor's poll and any connection read in progress.
 */
#include "EngineTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <future>

#include "talk/base/messagehandler.h"
#include "talk/base/thread.h"

namespace corvane::test {

void RecordingDelegate::OnLoginStateChange()
{
    // The engine is read here, on the engine thread, before the lock is taken; attach must have
    // been called before the first report, since engine_ starts null.
    StateReport r{engine_->GetLoginState(), engine_->GetLoginTarget(), engine_->GetError()};
    std::function<void(const StateReport&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(r);
        // The hook is copied under the lock and called after it is released: mutex_ is not
        // recursive, so a hook that reads reports() or logs() would otherwise deadlock.
        hook = hook_;
    }
    // Waiters are woken before the hook runs, so a test waiting for this report does not wait for
    // the hook.
    cv_.notify_all();
    if (hook)
        hook(r);
}

void RecordingDelegate::OnLog(std::string text)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.push_back(std::move(text));
    }
    cv_.notify_all();
}

void RecordingDelegate::OnServerFailure(ServerFailure failure)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // reportsBefore is the count of state reports so far: with three reports recorded a
        // failure gets 3, so reports()[0..2] came before it.
        failures_.push_back({std::move(failure), reports_.size()});
    }
    cv_.notify_all();
}

std::vector<FailureReport> RecordingDelegate::failures()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

std::optional<FailureReport> RecordingDelegate::waitForFailure(std::chrono::milliseconds deadline, size_t index)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before any wait, so a failure already recorded returns at once;
    // index 1 waits for the second failure.
    if (!cv_.wait_for(lock, deadline, [&] { return failures_.size() > index; }))
        return std::nullopt;
    return failures_[index];
}

std::vector<StateReport> RecordingDelegate::reports()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

std::vector<std::string> RecordingDelegate::logs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
}

bool RecordingDelegate::waitFor(const std::function<bool(const std::vector<StateReport>&)>& pred,
                                std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // pred runs with mutex_ held, so it must not call the delegate's own accessors; it is checked
    // first, so a zero deadline just tests the current reports.
    return cv_.wait_for(lock, deadline, [&] { return pred(reports_); });
}

bool RecordingDelegate::waitForState(int state, int error, std::chrono::milliseconds deadline, size_t from)
{
    return waitFor(
        [&](const std::vector<StateReport>& rs) {
            // Starting at from lets a test take reports().size() before an action and match only
            // what came after; a negative error matches any error.
            for (size_t i = from; i < rs.size(); ++i)
                if (rs[i].state == state && (error < 0 || rs[i].error == error))
                    return true;
            return false;
        },
        deadline);
}

bool RecordingDelegate::waitForLog(const std::string& needle, std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] {
        // Each wake-up rescans every log line, so a line that came before the call also satisfies
        // it.
        for (const auto& l : logs_)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    });
}

namespace {
class PromiseMessage : public talk_base::MessageHandler {
public:
    void OnMessage(talk_base::Message*) override { done.set_value(); }
    std::promise<void> done;
};
} // namespace

bool engineBarrier(JingleEngine& engine, int delayMs, std::chrono::milliseconds deadline)
{
    PromiseMessage m;
    auto future = m.done.get_future();
    // Messages on the thread run in order of their due time, so once this one, due delayMs from
    // now, has run, every message due earlier has run too; false means the deadline passed first.
    engine.GetJingleThread()->PostDelayed(delayMs, &m);
    return future.wait_for(deadline) == std::future_status::ready;
}

namespace {
class FunctionMessage : public talk_base::MessageHandler {
public:
    explicit FunctionMessage(std::function<void()> f)
        : f(std::move(f)) {}
    void OnMessage(talk_base::Message*) override
    {
        f();
        done.set_value();
    }
    std::function<void()> f;
    std::promise<void> done;
};
} // namespace

void runOnThread(talk_base::Thread& thread, std::function<void()> f)
{
    FunctionMessage m(std::move(f));
    auto future = m.done.get_future();
    thread.Post(&m);
    // Waiting without a deadline keeps m alive on this stack until the thread has run it; posting
    // to the calling thread itself would never return.
    future.wait();
}

// The promises are declared before the futures, so each future's initializer takes its future from
// a promise that is already constructed.
class ThreadHold::Message : public talk_base::MessageHandler {
public:
    void OnMessage(talk_base::Message*) override
    {
        in.set_value();
        // Blocks the thread inside the handler until the destructor fulfils release, so everything
        // posted after the hold waits behind it.
        released.wait();
        out.set_value();
    }
    std::promise<void> in;
    std::promise<void> release;
    std::promise<void> out;
    std::future<void> entered = in.get_future();
    std::future<void> released = release.get_future();
    std::future<void> left = out.get_future();
};

ThreadHold::ThreadHold(talk_base::Thread& thread)
    : message_(std::make_unique<Message>())
{
    // The hold begins only when the thread reaches this message, after everything posted before
    // it; held() tells when that has happened.
    thread.Post(message_.get());
}

ThreadHold::~ThreadHold()
{
    // The destructor waits on left so the Message is not freed while the thread is still inside
    // OnMessage.
    message_->release.set_value();
    // The message is in the thread's queue: the thread gets to it in any case, and must have
    // left it before it goes.
    message_->left.wait();
}

bool ThreadHold::held(std::chrono::milliseconds deadline)
{
    return message_->entered.wait_for(deadline) == std::future_status::ready;
}

void configureEngine(JingleEngine& engine, const std::string& user, const std::string& password,
                     const std::string& method)
{
    // Sets the account, application and connection keys and marks the engine as server; method is
    // passed through as the connection type.
    engine.SetValueForKey(user.c_str(), "JingleKVUsername");
    engine.SetValueForKey(password.c_str(), "JingleKVPassword");
    engine.SetValueForKey("CorvaneConnect", "JingleKVAppName");
    engine.SetValueForKey("LINUX", "JingleKVOSTyype");
    engine.SetValueForKey("0123ABCD", "JingleKVResourceID");
    engine.SetValueForKey(method.c_str(), "JingleKVConnectionType");
    engine.SetValueForKey("true", "JingleKVIsServer");
}

std::string streamOpen()
{
    return "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
           "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost' version='1.0'>";
}

std::string serverHeader(const std::string& features)
{
    return streamOpen() + "<stream:features>" + features + "</stream:features>";
}

ScriptedServer::ScriptedServer(Script script, uint16_t port)
    : script_(std::move(script))
{
    // The stop pipe's read end is polled by the acceptor and by every connection read.
    if (::pipe(stopPipe_) != 0)
        throw std::runtime_error("pipe failed");
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    socklen_t len = sizeof(addr);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 8) != 0
        || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("scripted server: cannot listen on 127.0.0.1:" + std::to_string(port));
    // getsockname has filled addr back in, so with port 0 this is the port the system chose.
    port_ = ntohs(addr.sin_port);
    // The acceptor starts only after port_ is set, and it is the only thread that appends to
    // workers_.
    acceptor_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer()
{
    (void)!::write(stopPipe_[1], "x", 1);
    // The acceptor is joined before the workers, so workers_ no longer grows while it is walked.
    acceptor_.join();
    for (auto& w : workers_)
        w.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void ScriptedServer::run()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // The stop pipe wins over a pending connection: once it is readable, no further connection
        // is accepted.
        if (fds[1].revents)
            return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            // The counter is bumped under mutex_ although it is atomic, so a waiter that has just
            // checked the predicate cannot miss the notify.
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        cv_.notify_all();
        workers_.emplace_back([this, fd] {
            {
                // The Connection is scoped so its socket and TLS state are released before the
                // script is counted as done.
                Connection c(fd, this);
                script_(c);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++scriptsDone_;
            }
            cv_.notify_all();
        });
    }
}

bool ScriptedServer::waitForConnections(int n, std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return connections_.load() >= n; });
}

bool ScriptedServer::waitForScriptsDone(int n, std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return scriptsDone_.load() >= n; });
}

std::string ScriptedServer::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void ScriptedServer::record(const char* data, size_t len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(data, len);
}

ScriptedServer::Connection::~Connection()
{
    close();
}

void ScriptedServer::Connection::close()
{
    // The SSL object goes before its context, then the socket; fields are reset so the
    // destructor's call after an explicit close() does nothing twice.
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int ScriptedServer::Connection::readSome(char* buf, int len, std::chrono::milliseconds deadline)
{
    if (fd_ < 0)
        return -1;
    // Decrypted bytes already buffered by OpenSSL do not make the socket readable, so they are
    // returned before polling.
    if (ssl_ && SSL_pending(ssl_) > 0)
        return SSL_read(ssl_, buf, len);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_->stopPipe_[0], POLLIN, 0}};
    // A timeout, a poll error or the server's stop pipe all give -1, so a script blocked here ends
    // when the server is destroyed.
    if (::poll(fds, 2, static_cast<int>(deadline.count())) <= 0 || fds[1].revents)
        return -1;
    int n = ssl_ ? SSL_read(ssl_, buf, len) : static_cast<int>(::read(fd_, buf, len));
    if (n > 0)
        server_->record(buf, static_cast<size_t>(n));
    return n;
}

bool ScriptedServer::Connection::readUntil(const std::string& marker, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Only the new bytes, and the marker's length before them, can hold it: a
    // peer sending megabytes would otherwise be scanned from the start each read.
    size_t from = 0;
    for (;;) {
        size_t at = pending_.find(marker, from);
        if (at != std::string::npos) {
            // The marker and everything before it are consumed; bytes after it stay in pending_
            // for the next call.
            pending_.erase(0, at + marker.size());
            return true;
        }
        // Example: with a four-byte marker and ten unmatched bytes the next search starts at 7, so
        // a marker split across two reads is still found.
        from = pending_.size() >= marker.size() ? pending_.size() - marker.size() + 1 : 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        char buf[4096];
        int n = readSome(buf, sizeof(buf), left);
        // Zero is the peer's close and a negative value an error or timeout; either ends the wait
        // with false.
        if (n <= 0)
            return false;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool ScriptedServer::Connection::send(const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        // Short writes are looped over; MSG_NOSIGNAL makes a write to a closed peer return false
        // instead of raising SIGPIPE.
        int n = ssl_ ? SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off))
                     : static_cast<int>(::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL));
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool ScriptedServer::Connection::acceptTls(const std::string& cert, const std::string& key)
{
    // A missing or unreadable certificate or key throws rather than counting as a TLS failure.
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("scripted server: cannot load " + cert);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // A client that stalls mid-handshake must not hang the test.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Bytes read before the handshake belong to the plain stream; none are expected.
    bool ok = SSL_accept(ssl_) == 1;
    // The outcome is already in ok; clearing OpenSSL's per-thread error queue keeps a failed
    // handshake's errors out of later OpenSSL calls on this thread.
    ERR_clear_error();
    (ok ? server_->tlsSuccesses_ : server_->tlsFailures_)++;
    // After a failed handshake ssl_ is null again, so later reads and sends use the plain socket;
    // the context stays until close().
    if (!ok) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    return ok;
}

void ScriptedServer::Connection::drain(std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        char buf[4096];
        // Bytes read here still go to received(); the loop ends at the peer's close, an error, the
        // stop pipe or the deadline.
        if (readSome(buf, sizeof(buf), left) <= 0)
            return;
    }
}

} // namespace corvane::test

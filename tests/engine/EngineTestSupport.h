// Shared pieces of the engine's sign-in tests and benchmark: a delegate that
// records every report for waiting with deadlines, a barrier on the engine
// thread's delayed queue, and a raw scripted TCP/TLS server on loopback.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "JingleEngine.h"

namespace talk_base {
class Thread;
}

namespace corvane::test {

struct StateReport {
    int state;
    int target;
    int error;
};

// A failure report with the state reports that had come before it.
struct FailureReport {
    ServerFailure failure;
    size_t reportsBefore;
};

// Thread-safe: reports come on the engine thread, log lines on any thread.
class RecordingDelegate : public JingleEngineDelegate {
public:
    void attach(JingleEngine* engine) { engine_ = engine; }
    // Runs on the engine thread inside each state report (may call SetLoginTarget).
    void onReport(std::function<void(const StateReport&)> hook)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    void OnLoginStateChange() override;
    void OnRemoteStatusChange(buzz::Status) override {}
    void OnWolRequest(buzz::Wol) override {}
    void OnAppListUpdate(buzz::AvailableList) override {}
    void OnExecuteRequest(buzz::ExecuteRequest) override {}
    void OnCurrentAppUpdate(buzz::CurrentApplication) override {}
    void OnTunnelAccepted(std::string, int) override {}
    void OnTunnelClosed(int) override {}
    void OnJingleListenerStopped() override {}
    void OnLocalListening(int, int) override {}
    void OnLog(std::string text) override;
    void OnServerFailure(ServerFailure failure) override;

    std::vector<StateReport> reports();
    std::vector<std::string> logs();
    std::vector<FailureReport> failures();
    // The failure report at index (0: the first), once it has come.
    std::optional<FailureReport> waitForFailure(std::chrono::milliseconds deadline, size_t index = 0);
    // True once pred holds for the reports (checked at each new event).
    bool waitFor(const std::function<bool(const std::vector<StateReport>&)>& pred, std::chrono::milliseconds deadline);
    // A report with this state (and error, when >= 0) at index >= from.
    bool waitForState(int state, int error, std::chrono::milliseconds deadline, size_t from = 0);
    bool waitForLog(const std::string& needle, std::chrono::milliseconds deadline);

private:
    JingleEngine* engine_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<StateReport> reports_;
    std::vector<std::string> logs_;
    std::vector<FailureReport> failures_;
    std::function<void(const StateReport&)> hook_;
};

// Returns once a message posted now with the given delay has run on the
// engine thread: everything due before it (a pending reconnect) has run too.
bool engineBarrier(JingleEngine& engine, int delayMs, std::chrono::milliseconds deadline);

// Runs f on thread (started, not the caller's) and returns once it has run.
void runOnThread(talk_base::Thread& thread, std::function<void()> f);

// Keeps thread (started, not the caller's) busy from construction to destruction: what is
// posted to it meanwhile, such as the sign-in a request posts, runs only after. What the
// caller reads in between is then the request's own doing, never the thread's next step.
class ThreadHold {
public:
    explicit ThreadHold(talk_base::Thread& thread);
    // Lets the thread go on, and returns once it has left the hold.
    ~ThreadHold();
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;
    // True once the thread is in the hold (everything posted before has run).
    bool held(std::chrono::milliseconds deadline);

private:
    class Message;
    std::unique_ptr<Message> message_;
};

// Hands the engine its settings for one account on 127.0.0.1.
void configureEngine(JingleEngine& engine, const std::string& user, const std::string& password,
                     const std::string& method);

// A loopback server that runs a script on each accepted connection, on its own thread.
class ScriptedServer {
public:
    class Connection {
    public:
        Connection(int fd, ScriptedServer* server)
            : fd_(fd), server_(server) {}
        ~Connection();
        // Everything up to and including marker; false on close, error or deadline.
        bool readUntil(const std::string& marker, std::chrono::milliseconds deadline = std::chrono::seconds(20));
        bool send(const std::string& data);
        // Server side of a TLS handshake with the given certificate; false when it fails.
        bool acceptTls(const std::string& cert, const std::string& key);
        // Reads until the peer closes or the deadline passes.
        void drain(std::chrono::milliseconds deadline);
        void close();

    private:
        int readSome(char* buf, int len, std::chrono::milliseconds deadline);
        int fd_;
        ScriptedServer* server_;
        SSL_CTX* ctx_ = nullptr;
        SSL* ssl_ = nullptr;
        std::string pending_;
    };
    using Script = std::function<void(Connection&)>;

    // port 0: one the system picks. Throws when the port cannot be bound.
    explicit ScriptedServer(Script script, uint16_t port = 0);
    ~ScriptedServer();
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    bool waitForConnections(int n, std::chrono::milliseconds deadline);
    bool waitForScriptsDone(int n, std::chrono::milliseconds deadline);
    // Every byte read from every connection (plain, or decrypted after acceptTls).
    std::string received();
    // Results of acceptTls calls.
    int tlsFailures() const { return tlsFailures_.load(); }
    int tlsSuccesses() const { return tlsSuccesses_.load(); }

private:
    void run();
    void record(const char* data, size_t len);

    Script script_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> scriptsDone_{0};
    std::atomic<int> tlsFailures_{0};
    std::atomic<int> tlsSuccesses_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string received_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// The server side's stream header, alone or with its features.
std::string streamOpen();
std::string serverHeader(const std::string& features);

} // namespace corvane::test

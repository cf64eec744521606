// A JingleEngineDelegate that keeps the tunnel callbacks as text lines
// ("incoming ID JID", "accepted ID JID", "closed ID", "listening ID PORT")
// and lets a test wait for them. Callbacks come on the engine thread.
#ifndef TESTS_ENGINE_TUNNELRECORDER_H_
#define TESTS_ENGINE_TUNNELRECORDER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "JingleEngine.h"

namespace connector_test {

class TunnelRecorder : public JingleEngineDelegate {
 public:
  // onLine, when set, sees every line as it is added.
  explicit TunnelRecorder(std::function<void(const std::string&)> onLine = {}) : onLine_(std::move(onLine)) {}

  void OnLoginStateChange() override {}
  void OnRemoteStatusChange(buzz::Status) override {}
  void OnWolRequest(buzz::Wol) override {}
  void OnAppListUpdate(buzz::AvailableList) override {}
  void OnExecuteRequest(buzz::ExecuteRequest) override {}
  void OnCurrentAppUpdate(buzz::CurrentApplication) override {}
  void OnIncomingTunnel(std::string jid, int id) override { Add("incoming " + std::to_string(id) + " " + jid); }
  void OnTunnelAccepted(std::string jid, int id) override { Add("accepted " + std::to_string(id) + " " + jid); }
  void OnTunnelClosed(int id) override { Add("closed " + std::to_string(id)); }
  void OnJingleListenerStopped() override {}
  void OnLocalListening(int port, int id) override {
    Add("listening " + std::to_string(id) + " " + std::to_string(port));
  }
  void OnLog(std::string) override {}

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t size() { return lines().size(); }

  // Waits until pred holds over the lines, at most ms milliseconds.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(lines_); });
  }
  bool waitForLine(const std::string& prefix, int ms) {
    return waitFor(
        [&](const std::vector<std::string>& ls) {
          for (const auto& l : ls) {
            if (l.rfind(prefix, 0) == 0) return true;
          }
          return false;
        },
        ms);
  }

 protected:
  void Add(std::string line) {
    if (onLine_) onLine_(line);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }

 private:
  std::function<void(const std::string&)> onLine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace connector_test

#endif  // TESTS_ENGINE_TUNNELRECORDER_H_

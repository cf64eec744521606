// One signed-in JingleEngine whose tunnel reports are kept as text lines
// ("incoming ID JID", "accepted ID JID", "closed ID", "listening ID PORT").
// Shared by the end-to-end test and its peer program.
#ifndef TESTS_E2E_TUNNELENGINE_H_
#define TESTS_E2E_TUNNELENGINE_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "JingleEngine.h"

namespace e2e {

class TunnelEngine : public JingleEngineDelegate {
 public:
  // user is the full account JID; CORVANE_XMPP_HOST/PORT point at the server.
  TunnelEngine(const std::string& user, const std::string& password, const std::string& resourceId,
               bool isServer, std::function<void(const std::string&)> onEvent = {})
      : onEvent_(std::move(onEvent)) {
    engine_ = std::make_unique<JingleEngine>(this);
    engine_->SetValueForKey(user.c_str(), "JingleKVUsername");
    engine_->SetValueForKey(password.c_str(), "JingleKVPassword");
    engine_->SetValueForKey("CorvaneConnect", "JingleKVAppName");
    engine_->SetValueForKey("LINUX", "JingleKVOSTyype");
    engine_->SetValueForKey(resourceId.c_str(), "JingleKVResourceID");
    engine_->SetValueForKey("JingleConnectionXMPP", "JingleKVConnectionType");
    engine_->SetValueForKey(isServer ? "true" : "false", "JingleKVIsServer");
    engine_->SetValueForKey(isServer ? "false" : "true", "JingleKVIsClient");
  }
  ~TunnelEngine() override { engine_.reset(); }

  JingleEngine& engine() { return *engine_; }

  // Waits until pred holds over the lines, at most ms milliseconds.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(lines_); });
  }
  bool waitForLine(const std::string& prefix, int ms, std::string* found = nullptr) {
    return waitFor(
        [&](const std::vector<std::string>& ls) {
          for (const auto& l : ls) {
            if (l.rfind(prefix, 0) == 0) {
              if (found) *found = l;
              return true;
            }
          }
          return false;
        },
        ms);
  }
  bool signIn(int ms) {
    engine_->SetLoginTarget(JingleLoginTargetStaySignedIn);
    return waitForLine("state 1", ms);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Only the tunnel lines.
  std::vector<std::string> tunnelLines() {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.rfind("state", 0) != 0 && l.rfind("log", 0) != 0) out.push_back(l);
    }
    return out;
  }
  std::string logText() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  void OnLoginStateChange() override {
    Add("state " + std::to_string(engine_->GetLoginState()) + " " + std::to_string(engine_->GetError()));
  }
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
  void OnLog(std::string text) override {
    std::lock_guard<std::mutex> lock(mu_);
    log_ += text;
    if (log_.size() > (1u << 20)) log_.erase(0, log_.size() - (1u << 19));
  }

 private:
  void Add(std::string line) {
    if (onEvent_) onEvent_(line);
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }

  std::function<void(const std::string&)> onEvent_;
  std::unique_ptr<JingleEngine> engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string log_;
};

}  // namespace e2e

#endif  // TESTS_E2E_TUNNELENGINE_H_

// One JingleEngine with a TunnelRecorder as its delegate. Shared by the
// end-to-end test, its peer program and the demo.
#ifndef TESTS_E2E_TUNNELENGINE_H_
#define TESTS_E2E_TUNNELENGINE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "JingleEngine.h"
#include "TunnelRecorder.h"

namespace e2e {

// Adds the login states as "state STATE ERROR" lines and the application
// lists received, and keeps the log.
class TunnelEngine : public connector_test::TunnelRecorder {
 public:
  // user is the full account JID; CORVANE_XMPP_HOST/PORT point at the server.
  TunnelEngine(const std::string& user, const std::string& password, const std::string& resourceId,
               bool isServer, std::function<void(const std::string&)> onLine = {})
      : TunnelRecorder(std::move(onLine)) {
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
  // The engine thread may still report while the engine winds down (a
  // sign-out already under way), and the reports read engine_: it stays set
  // until the engine, and with it its thread, is gone.
  ~TunnelEngine() override {
    delete engine_.get();
    (void)engine_.release();
  }

  JingleEngine& engine() { return *engine_; }

  bool signIn(int ms) {
    engine_->SetLoginTarget(JingleLoginTargetStaySignedIn);
    return waitForLine("state 1", ms);
  }
  // Only the tunnel lines.
  std::vector<std::string> tunnelLines() {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.rfind("state", 0) != 0) out.push_back(l);
    }
    return out;
  }
  std::string logText() {
    std::lock_guard<std::mutex> lock(logMu_);
    return log_;
  }

  void OnLoginStateChange() override {
    Add("state " + std::to_string(engine_->GetLoginState()) + " " + std::to_string(engine_->GetError()));
  }
  // "applist FROM COUNT", then "app DISPLAYNAME|APPID" per entry in wire order.
  void OnAppListUpdate(buzz::AvailableList list) override {
    std::string out = "applist " + list.jid.Str() + " " + std::to_string(list.availableApps.size());
    for (const auto& app : list.availableApps) out += "\napp " + app.displayName + "|" + app.appId;
    Add(out);
  }
  void OnLog(std::string text) override {
    std::lock_guard<std::mutex> lock(logMu_);
    log_ += text;
    if (log_.size() > (1u << 20)) log_.erase(0, log_.size() - (1u << 19));
  }

 private:
  std::unique_ptr<JingleEngine> engine_;
  std::mutex logMu_;
  std::string log_;
};

}  // namespace e2e

#endif  // TESTS_E2E_TUNNELENGINE_H_

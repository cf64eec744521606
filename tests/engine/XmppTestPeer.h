// Plain XMPP clients that stand for the account's other devices in the engine and client
// tests, and the inbox their records arrive in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StanzaTasks.h"
#include "talk/base/cryptstring.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

namespace corvane::test {

// Waits for records that arrive on another thread.
class Inbox {
public:
    template <typename F>
    void add(F&& f)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            f();
        }
        cv_.notify_all();
    }
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, pred);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// Sign-in settings for user@localhost/resource with TLS, dialling server:port.
inline buzz::XmppClientSettings peerSettings(const std::string& user, const std::string& resource,
                                             const std::string& password, const std::string& server,
                                             uint16_t port)
{
    buzz::XmppClientSettings settings;
    settings.set_user(user);
    settings.set_host("localhost");
    settings.set_resource(resource);
    talk_base::InsecureCryptStringImpl secret;
    secret.password() = password;
    settings.set_pass(talk_base::CryptString(secret));
    settings.set_use_tls(buzz::TLS_ENABLED);
    settings.set_server(talk_base::SocketAddress(server, port));
    return settings;
}

// The account's phone (alice/phone): a plain client, created and destroyed on its own library
// thread, that announces itself as the engine does and hears statuses and requests.
class Phone : public XmppPumpNotify, public sigslot::has_slots<> {
public:
    Phone(uint16_t port, const std::string& password)
    {
        pump_ = std::make_unique<XmppPump>(this);
        pump_->DoLogin(peerSettings("alice", "phone", password, "127.0.0.1", port),
                       new XmppSocket(buzz::TLS_ENABLED), nullptr);
    }
    ~Phone() override { pump_->DoDisconnect(); }

    void OnStateChange(buzz::XmppEngine::State state) override
    {
        if (state != buzz::XmppEngine::STATE_OPEN)
            return;
        tasks_ = buzz::StanzaTasks::Create(pump_->client());
        tasks_.status_in->SignalStatusUpdate.connect(this, &Phone::OnStatus);
        tasks_.execute_request_in->SignalExecuteRequest.connect(this, &Phone::OnExecute);
        tasks_.StartAll();
        buzz::Status me;
        me.available = me.isClient = true;
        me.encryptionEnabled = true;
        buzz::StartStatusOut(pump_->client(), me);
        inbox.add([&] { jid = pump_->client()->jid(); });
    }
    buzz::XmppClient* client() { return pump_->client(); }

    Inbox inbox;
    buzz::Jid jid;
    std::vector<buzz::Status> statuses;
    std::vector<std::string> requests;

private:
    void OnStatus(const buzz::Status& s) { inbox.add([&] { statuses.push_back(s); }); }
    void OnExecute(const buzz::ExecuteRequest& r) { inbox.add([&] { requests.push_back(r.requestText); }); }

    std::unique_ptr<XmppPump> pump_;
    buzz::StanzaTasks tasks_;
};

} // namespace corvane::test

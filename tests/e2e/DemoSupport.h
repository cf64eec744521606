// What the tunnel demo and the agent demo share: the loopback-only setting with a local prosody,
// the viewer engine's process, and reading the VNC server's answers through the tunnel.
#ifndef TESTS_E2E_DEMOSUPPORT_H_
#define TESTS_E2E_DEMOSUPPORT_H_

#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "ProsodyServer.h"
#include "TestCA.h"
#include "TunnelEngine.h"

namespace e2e {

inline uint32_t BigEndian(const std::string& s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

inline std::string Need(std::optional<std::string> got, const char* what) {
  if (!got) throw std::runtime_error(std::string("no ") + what + " from the VNC server through the tunnel");
  return *got;
}

// ICE and XMPP on 127.0.0.1 only, and a prosody with the one account; the engines this process
// starts afterwards find it through the environment.
inline std::unique_ptr<corvane::test::ProsodyServer> StartDemoProsody(const std::string& user,
                                                                      const std::string& password) {
  setenv("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  setenv("CORVANE_ICE_NO_SERVERS", "1", 1);
  setenv("CORVANE_XMPP_HOST", "127.0.0.1", 1);
  corvane::test::TestCA::instance();  // prosody's certificate and SSL_CERT_FILE

  corvane::test::ProsodyOptions options;
  options.accounts = {{user, password}};
  auto prosody = std::make_unique<corvane::test::ProsodyServer>(options);
  prosody->start();
  setenv("CORVANE_XMPP_PORT", std::to_string(prosody->c2sPort()).c_str(), 1);
  std::cout << "prosody on 127.0.0.1:" << prosody->c2sPort() << std::endl;
  return prosody;
}

// The viewer process: one engine that signs in, tunnels its first local client to hostJid and
// prints its tunnel lines, until SIGTERM or SIGINT. encrypted: it announces that it encrypts.
inline int RunDemoViewer(const std::string& user, const std::string& password, const std::string& hostJid,
                         bool encrypted) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::mutex outMu;
  TunnelEngine viewer(user, password, "VIEWER01", false, [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(outMu);
    std::cout << line << std::endl;
  });
  if (encrypted) viewer.engine().SetValueForKey("true", "JingleKVEncryptionEnabled");
  if (!viewer.signIn(30000)) {
    std::cerr << "viewer: sign-in failed" << std::endl;
    return 1;
  }
  viewer.engine().ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(hostJid, 1);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace e2e

#endif  // TESTS_E2E_DEMOSUPPORT_H_

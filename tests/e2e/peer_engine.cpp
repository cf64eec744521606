// The viewer side of the end-to-end tunnel tests, one engine in its own
// process: signs in, arms an outgoing connector to the host's JID and
// prints every report on its own line until SIGTERM or SIGINT.
//   corvane_e2e_peer_engine USER PASSWORD RESOURCE_ID HOST_JID
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "TestProgram.h"
#include "TunnelEngine.h"

namespace {
const char kUsage[] =
    "usage: %s USER PASSWORD RESOURCE_ID HOST_JID\n"
    "Signs in as USER with RESOURCE_ID, opens a tunnel to HOST_JID and prints\n"
    "every report of the engine on its own line until SIGTERM or SIGINT.\n"
    "  -h, --help   print this help and exit\n";
}  // namespace

int main(int argc, char** argv) {
  if (int code = corvane::test::checkProgramArguments(argc, argv, kUsage, 4); code >= 0) return code;
  sigset_t stop = corvane::test::blockStopSignals();
  std::mutex outMu;
  e2e::TunnelEngine peer(argv[1], argv[2], argv[3], false, [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(outMu);
    std::cout << line << std::endl;
  });
  if (!peer.signIn(30000)) {
    std::cerr << "peer: sign-in failed\n" << peer.logText() << std::endl;
    return 1;
  }
  peer.engine().ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(argv[4], 1);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

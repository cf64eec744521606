// Tunnel demo: a local prosody and Xvnc, a host engine armed to the VNC
// server and a viewer engine (this program again, in its own process) that
// tunnels a local client to the host. Prints what the VNC server said
// through the tunnel, stops everything and exits 0; non-zero with a message
// on any failure. Nothing leaves 127.0.0.1.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ChildProcess.h"
#include "DemoSupport.h"
#include "ProsodyServer.h"
#include "TcpClient.h"
#include "TestCA.h"
#include "TunnelEngine.h"
#include "Wait.h"
#include "XvncServer.h"

namespace {

using namespace std::chrono_literals;

const char kUser[] = "demo";
const char kPassword[] = "demo-Pw-1x";
const char kDesktop[] = "corvane-demo";

// Runs the host side in this process and the viewer in a child process, throwing runtime_error on
// any failure, which main turns into exit 1. The locals (prosody, Xvnc, host engine, viewer) are
// destroyed in reverse order of declaration, whether the function returns or throws.
int RunDemo(const char* self) {
  const auto prosody = e2e::StartDemoProsody(kUser, kPassword);

  // Security None lets the client below take the path with no authentication, and the desktop name
  // and 800x600 size are what the ServerInit printout at the end should show.
  corvane::test::XvncServer vnc(corvane::test::XvncServer::Security::None, {}, kDesktop, 800, 600);
  vnc.start();
  std::cout << "Xvnc " << vnc.displayName() << " on 127.0.0.1:" << vnc.rfbPort() << std::endl;

  // The viewer signs in to the same account: main passes it user and uses the same kPassword for
  // it.
  const std::string user = std::string(kUser) + "@" + prosody->domain();
  e2e::TunnelEngine host(user, kPassword, "HOST0001", true);
  if (!host.signIn(30000)) throw std::runtime_error("host engine: sign-in failed");
  // The full JID with its resource, which the viewer dials.
  const std::string hostJid = host.engine().GetJID().Str();
  std::cout << "host signed in as " << hostJid << std::endl;
  // Incoming tunnels for delegate ID 1 are connected to the VNC port, and the "closed 1" line
  // awaited below refers to the same ID.
  host.engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", vnc.rfbPort(), 1);

  // The child runs this same binary with --viewer, and main routes those arguments to
  // RunDemoViewer.
  corvane::test::ChildProcess viewer({self, "--viewer", user, hostJid});
  viewer.start();
  uint16_t port = 0;
  // The viewer prints "listening 1 PORT". Twelve is the length of "listening 1 ", so the substring
  // starts at the digits, and stoi stops at the first non-digit: "listening 1 40123\n" gives
  // 40123.
  if (!corvane::test::waitUntil(
          [&] {
            const std::string out = viewer.outputText();
            const auto at = out.find("listening 1 ");
            if (at == std::string::npos) return false;
            port = static_cast<uint16_t>(std::stoi(out.substr(at + 12)));
            return true;
          },
          60s)) {
    throw std::runtime_error("viewer engine never listened:\n" + viewer.outputText());
  }
  // The viewer reports port 0 when it could not bind the loopback.
  if (port == 0) throw std::runtime_error("viewer engine could not listen on the loopback");
  std::cout << "viewer listens on 127.0.0.1:" << port << std::endl;

  corvane::test::TcpClient client;
  if (!client.connect(port)) throw std::runtime_error("cannot connect to the viewer's port");
  // RFC 6143: version, security None, ClientInit, ServerInit.
  const std::string version = e2e::Need(client.readExactly(12, 60s), "protocol version");
  // The 12-byte greeting ends in a newline, which substr(0, 11) drops. The reply asks for 3.8
  // whatever the server offered.
  std::cout << "VNC server protocol: " << version.substr(0, 11) << std::endl;
  client.sendAll("RFB 003.008\n");
  // In 3.8 the server sends a count byte and then that many security type bytes, where type 1 is
  // None. The cast to unsigned char keeps counts above 127 from turning negative.
  const std::string count = e2e::Need(client.readExactly(1, 30s), "security types");
  const std::string types = e2e::Need(client.readExactly(static_cast<unsigned char>(count[0]), 30s), "security types");
  if (types.find('\x01') == std::string::npos) throw std::runtime_error("the VNC server does not offer security None");
  client.sendAll(std::string(1, '\x01'));
  const std::string result = e2e::Need(client.readExactly(4, 30s), "security result");
  // SecurityResult is a 4-byte big-endian word, and 0 means accepted.
  if (e2e::BigEndian(result, 0, 4) != 0) throw std::runtime_error("the VNC server refused security None");
  client.sendAll(std::string(1, '\x01'));  // shared
  // The fixed part of ServerInit is 24 bytes: width and height at offsets 0 and 2 (two bytes
  // each), pixel format, then the name length at offset 20. The name follows.
  const std::string init = e2e::Need(client.readExactly(24, 30s), "server init");
  const uint32_t nameLength = e2e::BigEndian(init, 20, 4);
  const std::string name = e2e::Need(client.readExactly(nameLength, 30s), "desktop name");
  std::cout << "desktop \"" << name << "\", " << e2e::BigEndian(init, 0, 2) << "x" << e2e::BigEndian(init, 2, 2) << std::endl;

  client.close();
  // Closing the client should make the tunnel close, and the host then reports "closed 1". Waiting
  // for that line proves the close crossed the tunnel.
  if (!host.waitForLine("closed 1", 30000)) throw std::runtime_error("the host never saw the tunnel close");
  std::cout << "tunnel closed; stopping" << std::endl;
  viewer.terminate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a socket the other end has closed returns an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const char* usage =
      "usage: corvane_tunnel_demo [--help]\n"
      "Starts prosody and Xvnc on 127.0.0.1, signs a host engine and a viewer engine\n"
      "in, opens a Jingle tunnel from the viewer to the host's VNC server and prints\n"
      "what the server sends through it. Exits 0 when the greeting and the desktop\n"
      "came through.\n"
      "  -h, --help   print this help and exit\n";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << usage;
    return 0;
  }
  // The demo starts its viewer as a second copy of itself with --viewer.
  if (argc == 4 && std::string(argv[1]) == "--viewer")
    return e2e::RunDemoViewer(argv[2], kPassword, argv[3], /*encrypted=*/false);
  // Usage errors exit 2, while demo failures exit 1.
  if (argc != 1) {
    std::cerr << "corvane_tunnel_demo: unknown argument " << argv[1] << "\n" << usage;
    return 2;
  }
  try {
    // /proc/self/exe lets the viewer child start this same binary, however the demo was invoked.
    return RunDemo("/proc/self/exe");
  } catch (const std::exception& e) {
    std::cerr << "corvane_tunnel_demo: " << e.what() << std::endl;
    return 1;
  }
}

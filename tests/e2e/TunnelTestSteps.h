// Steps the end-to-end tunnel tests share, whichever server carries the signalling: the viewer
// engine's process and its local port, bulk data through the tunnel and its digest.
#ifndef TESTS_E2E_TUNNELTESTSTEPS_H_
#define TESTS_E2E_TUNNELTESTSTEPS_H_

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TcpClient.h"
#include "Wait.h"

namespace e2e {

inline std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Bytes that do not repeat within a chunk, so that a reordered or dropped chunk shows.
inline std::string PatternData(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + (i >> 16)) & 0xff);
  return data;
}

struct EchoedData {
  bool sentAll = false;
  std::string back;  // what came back, shorter when the stream stalled or closed
};

// Writes data through client while reading back as much, as an echo server returns it.
inline EchoedData EchoThrough(corvane::test::TcpClient& client, const std::string& data) {
  using namespace std::chrono_literals;
  EchoedData out;
  std::thread writer([&] { out.sentAll = client.sendAll(data); });
  out.back.reserve(data.size());
  while (out.back.size() < data.size()) {
    auto chunk = client.readExactly(std::min<size_t>(1u << 20, data.size() - out.back.size()), 120s);
    if (!chunk) break;
    out.back += *chunk;
  }
  writer.join();
  return out;
}

// Starts the viewer engine (corvane_e2e_peer_engine) as user, dialling hostJid.
inline std::unique_ptr<corvane::test::ChildProcess> StartViewer(const std::string& user, const std::string& password,
                                                                const std::string& hostJid) {
  auto viewer = std::make_unique<corvane::test::ChildProcess>(
      std::vector<std::string>{CORVANE_E2E_PEER, user, password, "VIEW0001", hostJid});
  viewer->start();
  return viewer;
}

// The local port the viewer listens on for its client; 0 (and a failure) when it never said.
inline uint16_t ViewerPort(corvane::test::ChildProcess& viewer) {
  using namespace std::chrono_literals;
  uint16_t port = 0;
  EXPECT_TRUE(corvane::test::waitUntil(
      [&] {
        const std::string out = viewer.outputText();
        const auto at = out.find("listening 1 ");
        if (at == std::string::npos) return false;
        port = static_cast<uint16_t>(std::stoi(out.substr(at + 12)));
        return true;
      },
      60s))
      << viewer.outputText();
  return port;
}

}  // namespace e2e

#endif  // TESTS_E2E_TUNNELTESTSTEPS_H_

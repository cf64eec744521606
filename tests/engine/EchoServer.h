// A loopback echo server on its own thread, the local target of tunnel tests.
#ifndef TESTS_ENGINE_ECHOSERVER_H_
#define TESTS_ENGINE_ECHOSERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace connector_test {

// Echoes every connection on 127.0.0.1, one at a time, on its own thread.
// With closeAfter set it closes a connection once it has echoed that many bytes.
class EchoServer {
 public:
  explicit EchoServer(size_t closeAfter = 0) : closeAfter_(closeAfter) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 5) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wake_) != 0) {
      throw std::runtime_error("echo server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int ended() const { return ended_; }
  // The client ports of the accepted connections.
  std::vector<int> peerPorts() {
    std::lock_guard<std::mutex> lock(mu_);
    return peerPorts_;
  }

 private:
  // Waits for fd or the wake pipe; false when woken to stop.
  bool WaitFor(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return !(p[1].revents & POLLIN);
  }
  void Run() {
    while (WaitFor(listen_)) {
      sockaddr_in peer{};
      socklen_t len = sizeof(peer);
      const int fd = ::accept(listen_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        peerPorts_.push_back(ntohs(peer.sin_port));
      }
      ++accepted_;
      size_t echoed = 0;
      char buf[65536];
      bool stop = false;
      while (!(stop = !WaitFor(fd))) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
          const ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
        echoed += off;
        if (closeAfter_ && echoed >= closeAfter_) {
          // Send our FIN, then read until the peer's: closing with unread
          // bytes would send a reset, which can discard what we echoed.
          ::shutdown(fd, SHUT_WR);
          while ((stop = !WaitFor(fd)) == false && ::recv(fd, buf, sizeof(buf), 0) > 0) {
          }
          break;
        }
      }
      ::close(fd);
      ++ended_;
      if (stop) return;
    }
  }

  size_t closeAfter_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0}, ended_{0};
  std::mutex mu_;
  std::vector<int> peerPorts_;
  std::thread thread_;
};

}  // namespace connector_test

#endif  // TESTS_ENGINE_ECHOSERVER_H_

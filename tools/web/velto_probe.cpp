// The probe on a plain blocking socket with a deadline: it runs on a serving thread of its
// own request, which may wait.
#include "velto_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velto::web {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string probeVelto(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return "cannot resolve " + host + ": " + ::gai_strerror(rc);
  }
  std::string failure = "no address of " + host;
  for (addrinfo* a = found; a; a = a->ai_next) {
    Fd sock{::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
    if (sock.fd < 0) continue;
    int rc = ::connect(sock.fd, a->ai_addr, a->ai_addrlen);
    pollfd p{sock.fd, POLLOUT, 0};
    if (rc != 0 && errno != EINPROGRESS) {
      failure = std::string("cannot connect: ") + std::strerror(errno);
      continue;
    }
    if (rc != 0) {
      if (::poll(&p, 1, remainingMs(deadline)) != 1) {
        failure = "no connection within the timeout";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        failure = std::string("cannot connect: ") + std::strerror(err);
        continue;
      }
    }
    const std::string request = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      failure = "cannot send the probe";
      continue;
    }
    char head[8];
    size_t got = 0;
    while (got < sizeof head) {
      p = {sock.fd, POLLIN, 0};
      if (::poll(&p, 1, remainingMs(deadline)) != 1) break;
      const ssize_t n = ::recv(sock.fd, head + got, sizeof head - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::freeaddrinfo(found);
    if (got >= 7 && std::memcmp(head, "HTTP/1.", 7) == 0) return {};
    return "no HTTP answer within the timeout";
  }
  ::freeaddrinfo(found);
  return failure;
}

}  // namespace velto::web

/*
 * Runs real servers on loopback to check how they listen, run, stop and recover when accepting
 * fails. Each test listens on a port the kernel picks and reads the number back before a client
 * connects. The descriptor test lowers a limit of the whole process, so it must restore it before
 * anything else needs a descriptor.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/log_capture.h"

namespace velto::http {
namespace {

namespace vt = velto::testing;
using namespace std::chrono_literals;

Router addressRouter() {
  Router router;
  router.handle("/addr", [](ResponseWriter& res, Request& req) { res.write(req.remoteAddr()); });
  return router;
}

TEST(Server, ListenFailsOnAPortThatIsTaken) {
  const Router router;
  // Port 0 lets the kernel choose, so port() is read only after listen() has succeeded.
  Server first(router, ServerOptions{.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(first.listen().isOk());
  ASSERT_NE(first.port(), 0);
  Server second(router, ServerOptions{.host = "127.0.0.1", .port = first.port()});
  const base::Status status = second.listen();
  EXPECT_FALSE(status.isOk());
  EXPECT_NE(status.message().find("bind"), std::string::npos) << status.message();
}

TEST(Server, EveryInterfaceServesIPv4ClientsAsIPv4) {
  const Router router = addressRouter();
  Server server(router, ServerOptions{.host = "", .port = 0, .threads = 1});
  ASSERT_TRUE(server.listen().isOk());
  server.start();
  const std::string addr = vt::get(server.port(), "/addr").body;
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  server.stop();
}

TEST(Server, RunServesOnTheCallingThreadUntilStopped) {
  const Router router = addressRouter();
  Server server(router, ServerOptions{.host = "127.0.0.1", .port = 0, .threads = 2});
  ASSERT_TRUE(server.listen().isOk());
  // run() blocks until stop(), so it needs a thread of its own here.
  auto running = std::async(std::launch::async, [&] { (void)server.run(); });
  EXPECT_EQ(vt::get(server.port(), "/addr").status, 200);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  server.stop();
  EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
}

TEST(Server, AcceptFailureForLackOfDescriptorsIsLoggedAndRetried) {
#if defined(__SANITIZE_ADDRESS__)
  // While no descriptor is free, the sanitizers' runtime cannot open the pipe it checks
  // memory with, and reports false errors; the plain build runs this test.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  vt::LogCapture log;
  const Router router = addressRouter();
  vt::LocalServer server(router, /*threads=*/1);
  // Created before the limit drops, because the client needs a descriptor too.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);

  // With the descriptor limit at the lowest free descriptor, the server cannot accept.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // open() returns the lowest free number, and the limit is one above the highest number allowed.
  // If it returns 9, a limit of 9 permits 0 to 8, which are all taken.
  const int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen backlog, so this succeeds although the
  // server cannot accept yet.
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.lines().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Restored before the result of connect() is checked, so that a failure there does not leave the
  // process without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);

  // The next attempt takes the waiting connection.
  const std::string_view request = "GET /addr HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[4096];
  pollfd p{client, POLLIN, 0};
  // The request asks for a close, so recv() returning 0 marks the end of the reply; each wait is
  // bounded at 10 seconds.
  while (::poll(&p, 1, 10000) > 0) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;

  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  const std::regex first(
      "http: Accept error: accept tcp 127\\.0\\.0\\.1:[0-9]+: .+; retrying in 5ms\n");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  // Whether a second attempt failed before the limit was restored depends on timing; if it did,
  // the delay has doubled from 5 to 10 ms.
  if (lines.size() > 1) {
    EXPECT_TRUE(lines[1].ends_with("; retrying in 10ms\n")) << lines[1];
  }
}

}  // namespace
}  // namespace velto::http

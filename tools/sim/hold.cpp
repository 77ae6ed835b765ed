// Opens and holds idle connections, each after one answered request.
#include "hold.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "http_client.h"

namespace velto::sim {
namespace asio = boost::asio;
namespace {

// Opens connections through a fixed number of coroutines that share one HoldState on an io_context
// run by a single thread, so the counters and the list need no lock. runHold runs the context
// until every opener has finished, then runs it again with only a timer while the connections sit
// idle, and closes them last.
constexpr int kTries = 5;

struct HoldState {
  const Options& options;
  asio::ip::tcp::endpoint server;
  std::vector<std::unique_ptr<HttpConnection>> open;
  int next = 0;
  int failed = 0;
};

asio::awaitable<void> opener(HoldState& s) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(s.options.timeout * 1000));
  while (s.next < s.options.hold) {
    // No co_await stands between the loop test and this increment, so two openers can't take the
    // same index.
    const int index = s.next++;
    auto conn = std::make_unique<HttpConnection>(ex, s.server, timeout,
                                                 sourceFor(s.options, static_cast<size_t>(index)));
    std::string path = s.options.holdPath;
    if (const size_t at = path.find("%d"); at != std::string::npos)
      path.replace(at, 2, std::to_string(index + 1));
    bool ok = false;
    for (int attempt = 0; attempt < kTries && !ok; ++attempt) {
      Reply r = co_await conn->request(boost::beast::http::verb::get, path);
      // A 200 that ends keep-alive leaves the connection closed by request(), with nothing to
      // hold, so it counts as a failed try.
      ok = r.error == ErrorKind::kNone && r.status == 200 && conn->isOpen();
      if (!ok) {
        boost::system::error_code ec;
        // The five waits are 100, 200, 400, 800 and 1600 ms.
        pause.expires_after(std::chrono::milliseconds(100 << attempt));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    if (ok) {
      s.open.push_back(std::move(conn));
    } else {
      ++s.failed;
    }
  }
}

}  // namespace

int runHold(const Options& options, asio::ip::tcp::endpoint server) {
  asio::io_context ioc;
  HoldState state{options, server, {}, 0, 0};
  for (int i = 0; i < options.holdParallel; ++i)
    asio::co_spawn(ioc, opener(state), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  ioc.run();
  std::printf("established %zu\n", state.open.size());
  if (state.failed > 0) std::printf("failed %d\n", state.failed);
  std::fflush(stdout);

  // The first run() stopped the context when its work ran out; without restart() the second would
  // return at once.
  ioc.restart();
  asio::steady_timer hold(ioc, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(options.holdSeconds)));
  hold.async_wait([](boost::system::error_code) {});
  ioc.run();
  for (auto& c : state.open) c->close();
  std::printf("released %zu\n", state.open.size());
  return state.failed == 0 ? 0 : 1;
}

}  // namespace velto::sim

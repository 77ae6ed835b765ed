// The HTTP/1.0 and HTTP/1.1 server. Connections are served asynchronously by a few threads,
// which also run the light request handlers; when all of them are blocked in handlers, another
// thread is added (up to a ceiling), so a handler that blocks holds up only its own
// connection. Heavy requests run in a worker pool of their own at a lower priority. An idle
// connection, and a slow peer's body or reply, holds no thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "http/router.h"
#include "http/serving_threads.h"

namespace velto::http {

struct ServerOptions {
  std::string host{};  // empty: every interface, IPv6 and IPv4 where the host has them
  uint16_t port = 0;   // 0: an ephemeral port (tests)
  // Serving threads that always run; 0: one per core, at least two. More are added while
  // all of them are blocked in handlers, up to `maxThreads` in all.
  int threads = 0;
  size_t maxThreads = ServingThreads::kMaxThreads;
  // Threads of the worker pool that runs heavy requests; 0: one per core, at least two.
  size_t workers = 0;
};

class Server {
 public:
  // `router` must outlive the server.
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener. Fails when the address cannot be bound.
  base::Status listen();
  // The bound port, after listen().
  uint16_t port() const;
  // Serves on background threads (tests); stop() ends it.
  void start();
  // Serves on the calling thread and the other lanes' threads until accepting fails for good;
  // gives that failure.
  base::Status run();
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::http

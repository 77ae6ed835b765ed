// The listener, the accept loop and the serving lanes behind Server.
#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "base/log.h"
#include "http/accept_retry.h"
#include "http/serving_threads.h"
#include "http/session.h"
#include "http/socket.h"
#include "http/worker_pool.h"

namespace velto::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Server::Impl {
 public:
  Impl(const Router& router, ServerOptions options)
      : options_(std::move(options)),
        threads_(ServingThreads::Options{.lanes = laneCount(options_),
                                         .maxThreads = options_.maxThreads}),
        acceptor_(asio::make_strand(threads_.context(0))),
        retryTimer_(acceptor_.get_executor()),
        pool_(options_.workers),
        context_{router, threads_, registry_, pool_} {}

  ~Impl() {
    stop();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  base::Status listen();
  uint16_t port() const { return port_; }
  void start();
  base::Status run();
  void stop();

 private:
  void accept();
  void onAccept(const boost::system::error_code& ec, Socket socket);
  static size_t laneCount(const ServerOptions& options);
  // Opens and binds the acceptor, naming the failed step; leaves it closed on failure.
  boost::system::error_code bindTo(const tcp::endpoint& endpoint, bool dualStack,
                                   std::string& step);
  base::Status failure(const boost::system::error_code& ec, const std::string& step) const;

  ServerOptions options_;
  // Declared so that they are destroyed in a safe order: the threads are joined first (stop()
  // in the destructor), the lanes' contexts then drop the sessions, which unregister from the
  // registry.
  SessionRegistry registry_;
  ServingThreads threads_;
  tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;            // used on the acceptor's strand only
  std::chrono::milliseconds retryDelay_{0};  // used on the acceptor's strand only
  // After the lanes, so that it is stopped and destroyed first: its work posts to them.
  WorkerPool pool_;
  uint16_t port_ = 0;
  base::Status acceptFailure_;  // set on the acceptor's strand, read once run() returns
  std::atomic<bool> stopped_{false};
  SessionContext context_;
};

base::Status Server::Impl::failure(const boost::system::error_code& ec,
                                   const std::string& step) const {
  return base::Status(ec.value(), 0,
                      "listen tcp " + options_.host + ":" + std::to_string(options_.port) + ": " +
                          step + ": " + ec.message());
}

boost::system::error_code Server::Impl::bindTo(const tcp::endpoint& endpoint, bool dualStack,
                                               std::string& step) {
  boost::system::error_code ec;
  step = "socket";
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec && dualStack) {
    step = "setsockopt";
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    step = "bind";
    acceptor_.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

base::Status Server::Impl::listen() {
  boost::system::error_code ec;
  std::string step;
  if (options_.host.empty()) {
    // Dual stack where the host has IPv6; plain IPv4 otherwise.
    ec = bindTo(tcp::endpoint(asio::ip::address_v6::any(), options_.port), true, step);
    if (ec && ec != asio::error::address_in_use && ec != asio::error::access_denied) {
      ec = bindTo(tcp::endpoint(asio::ip::address_v4::any(), options_.port), false, step);
    }
  } else {
    tcp::endpoint endpoint;
    const asio::ip::address address = asio::ip::make_address(options_.host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(address, options_.port);
    } else {
      tcp::resolver resolver(threads_.context(0));
      const auto results = resolver.resolve(options_.host, std::to_string(options_.port), ec);
      if (ec || results.empty()) return failure(ec, "lookup");
      endpoint = results.begin()->endpoint();
    }
    ec = bindTo(endpoint, false, step);
  }
  if (ec) return failure(ec, step);
  port_ = acceptor_.local_endpoint(ec).port();
  return base::Status::ok();
}

void Server::Impl::accept() {
  acceptor_.async_accept(threads_.nextContext(),
                         [this](const boost::system::error_code& ec, Socket socket) {
                           onAccept(ec, std::move(socket));
                         });
}

void Server::Impl::onAccept(const boost::system::error_code& ec, Socket socket) {
  if (stopped_) return;
  if (ec) {
    if (!isTemporaryAcceptError(ec)) {
      acceptFailure_ = failure(ec, "accept");
      threads_.interrupt();  // serving has failed for good; run() returns
      return;
    }
    retryDelay_ = nextAcceptDelay(retryDelay_);
    boost::system::error_code ignored;
    const std::string local = Session::formatPeer(acceptor_.local_endpoint(ignored));
    base::logLine("http: Accept error: accept tcp " + local + ": " + ec.message() +
                  "; retrying in " + formatDelay(retryDelay_));
    retryTimer_.expires_after(retryDelay_);
    retryTimer_.async_wait([this](const boost::system::error_code& waitError) {
      if (!waitError && !stopped_) accept();
    });
    return;
  }
  retryDelay_ = std::chrono::milliseconds(0);
  // Replies are written whole; waiting to coalesce them with later bytes only adds latency.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), context_)->start();
  accept();
}

size_t Server::Impl::laneCount(const ServerOptions& options) {
  if (options.threads > 0) return static_cast<size_t>(options.threads);
  // At least two, so that one handler waiting on the store delays nobody while the
  // watchdog has not yet added a thread.
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

void Server::Impl::start() {
  asio::post(acceptor_.get_executor(), [this] { accept(); });
  threads_.start();
}

base::Status Server::Impl::run() {
  asio::post(acceptor_.get_executor(), [this] { accept(); });
  threads_.runHere();
  threads_.stop();  // the accept loop failed: the other lanes end as well
  pool_.stop();
  if (acceptFailure_.isOk()) return failure(asio::error::operation_aborted, "accept");
  return std::move(acceptFailure_);
}

void Server::Impl::stop() {
  if (!stopped_.exchange(true)) {
    registry_.abortAll();
    registry_.dropParked();
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      retryTimer_.cancel();
    });
  }
  threads_.stop();  // stops every lane, then joins their threads
  pool_.stop();     // after the handlers it runs; what they post to the lanes is dropped
}

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() = default;

base::Status Server::listen() { return impl_->listen(); }
uint16_t Server::port() const { return impl_->port(); }
void Server::start() { impl_->start(); }
base::Status Server::run() { return impl_->run(); }
void Server::stop() { impl_->stop(); }

}  // namespace velto::http

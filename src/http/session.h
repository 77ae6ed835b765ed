// One accepted connection. Its reads run asynchronously on the serving threads: the head,
// then the body (whole when the route's handler reads it, else as far as it could be
// drained). The handler then runs on the thread that read the request, or in the worker pool
// when the request is heavy (runsInPool). A reply that its handler holds back (sendAfter)
// waits, holding no thread, until it is released. What the peer does not take of the reply at
// once is sent asynchronously after the handler, so a slow peer holds no thread either way. An
// idle connection waits for its next request with a one-byte read, so that it keeps no buffer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "http/reply_queue.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/serving_threads.h"
#include "http/socket.h"
#include "http/worker_pool.h"

namespace velto::http {

class Session;

// The live connections of one server, so that stopping it can cut them off, and the
// sessions whose request a gate holds back. Thread-safe.
class SessionRegistry {
 public:
  void add(Session* session);
  void remove(Session* session);
  // Shuts every live connection down; blocked reads and writes on them end at once.
  void abortAll();

  // Keeps `resume`, which holds `session` and sends it back to its lane, while a gate holds
  // the session's request; gives the function that runs it once. The registry, not the
  // gate's owner, keeps it, so that stopping the server drops the session while its lane
  // still exists; the given function may outlive the server and then does nothing.
  std::function<void()> park(Session* session, std::function<void()> resume);
  // Drops every parked session; later calls of their functions do nothing.
  void dropParked();

 private:
  struct Parked {
    std::mutex mutex;
    bool closed = false;                                        // guarded by mutex
    std::unordered_map<Session*, std::function<void()>> sessions;  // guarded by mutex
  };
  std::mutex mutex_;
  std::unordered_set<Session*> sessions_;  // guarded by mutex_
  const std::shared_ptr<Parked> parked_ = std::make_shared<Parked>();
};

// What every session of a server shares; all of it outlives the sessions.
struct SessionContext {
  const Router& router;
  ServingThreads& threads;
  SessionRegistry& registry;
  WorkerPool& pool;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The session's handlers run one at a time without a strand: one operation is pending at
  // a time, but for the lingering close, which has a strand of its own.
  Session(Socket socket, SessionContext context);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // From any thread: shuts the socket down in both directions.
  void abort();

  // The peer as "ip:port", "[v6]:port" for IPv6; a v4-mapped peer is shown as IPv4.
  static std::string formatPeer(const boost::asio::ip::tcp::endpoint& peer);

 private:
  void waitForRequest();
  // Reads until the buffer holds a whole head (or more than the limit allows).
  void readHead();
  // The head is the first `size` bytes of the buffer.
  void onHead(size_t size);
  // Reads the body before its handler runs, so that a slow sender holds no thread.
  void readBodyAhead();
  bool wantsMoreBody() const;
  // Runs serve() now, or once the route's gate lets the request through.
  void admit();
  // Runs the handler here or in the worker pool, then sends the reply.
  void serve();
  bool serveOne();
  // Sends the reply now, or once the handler's hold releases it. `onLane`: called on the
  // session's lane rather than in the worker pool.
  void replyWhenReleased(bool onLane);
  // Sends what waits in reply_, then finishes the request.
  void sendReply();
  void finishRequest();
  void replyAndClose(std::string_view reply);
  void lingerClose();
  void discardInput();
  void closeSocket();

  Socket socket_;
  SessionContext context_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  size_t headScanned_ = 0;  // bytes of the buffer searched for the end of the head
  const Gate* gate_ = nullptr;  // of the current request's route, if it has one
  const RouteOptions* route_ = nullptr;  // of the current request, if its path has a route
  // What the peer has not yet taken of the current reply; null when it took everything.
  std::unique_ptr<ReplyQueue> reply_;
  bool reuse_ = false;  // the connection carries another request after the current one
  // What the handler's reply waits for (ResponseWriter::sendAfter), until it is started.
  std::function<void(ResponseWriter::Release)> hold_;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  std::optional<Strand> lingerStrand_;  // the timer's and the last reads' handlers
  std::optional<boost::asio::steady_timer> lingerTimer_;
  std::string remoteAddr_;
  char firstByte_ = 0;     // of the next request, read while idle
  std::mutex closeMutex_;  // socket_.close() against abort() from a stopping thread
};

}  // namespace velto::http

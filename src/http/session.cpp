// The per-connection loop: wait for a request, read its head and body, serve it on the same
// thread or in the worker pool, send the rest of the reply, then wait for the next one or close.
#include "http/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/log.h"
#include "http/dispatch.h"
#include "http/head_admission.h"
#include "http/incoming_request.h"
#include "http/outgoing_response.h"
#include "http/reply_framing.h"
#include "http/request_head.h"
#include "http/status_text.h"

namespace velto::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The buffer may hold a full head plus read-ahead of body bytes.
constexpr size_t kBufferLimit = kHeaderLimit + 64 * 1024;
// After the last reply, input is read and dropped for at most this long before the socket
// closes, so that unread client data does not reset the connection under the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Fixed, do not change.
constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of "
    "the query may be stripped when parsed";

}  // namespace

void SessionRegistry::add(Session* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.insert(session);
}

void SessionRegistry::remove(Session* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(session);
}

void SessionRegistry::abortAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Session* session : sessions_) session->abort();
}

std::function<void()> SessionRegistry::park(Session* session, std::function<void()> resume) {
  {
    std::lock_guard<std::mutex> lock(parked_->mutex);
    if (parked_->closed) return [] {};
    parked_->sessions.emplace(session, std::move(resume));
  }
  return [parked = parked_, session] {
    std::lock_guard<std::mutex> lock(parked->mutex);
    auto it = parked->sessions.find(session);
    if (parked->closed || it == parked->sessions.end()) return;
    // Posts to the lane, which runs nothing here; the posted handler keeps the session alive.
    it->second();
    parked->sessions.erase(it);
  };
}

void SessionRegistry::dropParked() {
  std::unordered_map<Session*, std::function<void()>> gone;
  {
    std::lock_guard<std::mutex> lock(parked_->mutex);
    parked_->closed = true;
    gone.swap(parked_->sessions);
  }
  // Destroyed here, outside the lock: a session unregisters itself as it goes.
}

Session::Session(Socket socket, SessionContext context)
    : socket_(std::move(socket)), context_(context), buffer_(kBufferLimit) {
  context_.registry.add(this);
}

Session::~Session() { context_.registry.remove(this); }

std::string Session::formatPeer(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string port = std::to_string(peer.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

void Session::start() {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (ec) return closeSocket();
  remoteAddr_ = formatPeer(peer);
  waitForRequest();
}

void Session::abort() {
  std::lock_guard<std::mutex> lock(closeMutex_);
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void Session::waitForRequest() {
  if (buffer_.size() > 0) return readHead();  // a pipelined request is already here
  buffer_.clear();
  buffer_.shrink_to_fit();
  // A read op rather than a readiness wait: Asio re-arms the descriptor with a system call
  // for every wait, while a pending read rides on its standing registration.
  socket_.async_read_some(asio::buffer(&firstByte_, 1),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                            if (ec) return self->closeSocket();
                            // Room for what the header read takes at once (512 bytes), so
                            // that it need not grow the buffer straight away.
                            self->buffer_.commit(asio::buffer_copy(
                                self->buffer_.prepare(512), asio::buffer(&self->firstByte_, 1)));
                            self->readHead();
                          });
}

void Session::readHead() {
  const auto view = [this] {
    return std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  };
  if (const size_t empty = leadingEmptyLines(view()); empty > 0) {
    buffer_.consume(empty);
    headScanned_ = 0;
  }
  const std::string_view data = view();
  const size_t end = findHeadEnd(data, headScanned_);
  switch (judgeHeadSize(data.size(), end)) {
    case HeadSize::kTooLarge:
      return replyAndClose(kHeaderTooLargeReply);
    case HeadSize::kWhole:
      return onHead(end);
    case HeadSize::kIncomplete:
      break;
  }
  headScanned_ = data.size();
  // Reads grow with the head, so that a large one takes few of them.
  const size_t want = std::clamp<size_t>(data.size(), 4096, 64 * 1024);
  socket_.async_read_some(
      buffer_.prepare(std::min(want, buffer_.max_size() - buffer_.size())),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        if (ec) return self->closeSocket();  // the client left before its head was whole
        self->buffer_.commit(n);
        self->readHead();
      });
}

void Session::onHead(size_t size) {
  headScanned_ = 0;
  const std::string_view head(static_cast<const char*>(buffer_.data().data()), size);
  parser_.emplace();
  std::string path;
  const HeadVerdict verdict = admitHead(head, *parser_, path);
  buffer_.consume(size);  // the body's bytes, if any came, stay for the parser
  switch (verdict) {
    case HeadVerdict::kAccept:
      break;
    case HeadVerdict::kVersionUnsupported:
      return replyAndClose(kVersionNotSupportedReply);
    case HeadVerdict::kNotImplemented:
      return replyAndClose(kNotImplementedReply);
    case HeadVerdict::kBadRequest:
      return replyAndClose(kBadRequestReply);
  }
  route_ = context_.router.findOptions(path);
  gate_ = context_.router.findGate(path);
  readBodyAhead();
}

bool Session::wantsMoreBody() const {
  // "*" has a bound of its own, and no handler. A client that waits for "100 Continue" sends
  // nothing before its handler reads.
  if (parser_->is_done() || parser_->target() == "*" ||
      (parser_->version() >= 11 &&
       hasToken(parser_->field("Expect").value_or(""), "100-continue"))) {
    return false;
  }
  if (route_ != nullptr && route_->readsBody) return true;
  // Other bodies only as far as they would be drained anyway when left unread: reading them
  // first changes nothing that a client sees.
  const auto remaining = parser_->content_length_remaining();
  return judgeDrain(kMaxDrain, parser_->body().received,
                    remaining ? std::optional<uint64_t>(*remaining) : std::nullopt) ==
         DrainVerdict::kDrain;
}

void Session::readBodyAhead() {
  if (!wantsMoreBody()) return admit();
  beast::http::async_read_some(socket_, buffer_, *parser_,
                               [self = shared_from_this()](const beast::error_code& ec, size_t) {
                                 // A failed read fails again, at once, when the handler reads.
                                 if (ec) return self->admit();
                                 self->readBodyAhead();
                               });
}

void Session::admit() {
  if (gate_ == nullptr || gate_->open()) return serve();
  // Held back, the connection has no operation pending; the registry keeps it, and it comes
  // back on its own lane.
  auto self = shared_from_this();
  std::function<void()> resume = context_.registry.park(this, [self] {
    asio::post(self->socket_.get_executor(), [self] { self->serve(); });
  });
  if (gate_->wait(resume)) resume();
}

void Session::serve() {
  if (runsInPool(route_, parser_->body().received)) {
    // The session has no operation pending meanwhile; the reply goes out from its lane.
    context_.pool.post([self = shared_from_this()] {
      self->reuse_ = self->serveOne();
      self->replyWhenReleased(false);
    });
    return;
  }
  {
    ServingThreads::Busy busy(context_.threads);
    reuse_ = serveOne();
  }
  replyWhenReleased(true);
}

void Session::replyWhenReleased(bool onLane) {
  std::function<void(ResponseWriter::Release)> start = std::move(hold_);
  hold_ = nullptr;
  if (!start && onLane) return sendReply();
  auto self = shared_from_this();
  if (!start) {
    asio::post(socket_.get_executor(), [self] { self->sendReply(); });
    return;
  }
  // Held, the connection has no operation pending and no thread waits for it; the registry
  // keeps it, so that stopping the server drops it, and it comes back on its own lane.
  start(context_.registry.park(this, [self] {
    asio::post(self->socket_.get_executor(), [self] { self->sendReply(); });
  }));
}

void Session::sendReply() {
  if (!reply_ || reply_->empty()) {
    reply_.reset();
    return finishRequest();
  }
  const std::string_view piece = reply_->front();
  if (piece.empty()) {  // the queue's file could not be read back
    reply_.reset();
    return closeSocket();
  }
  socket_.async_write_some(asio::buffer(piece.data(), piece.size()),
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       size_t n) {
                             if (ec) {
                               self->reply_.reset();
                               return self->closeSocket();
                             }
                             self->reply_->consume(n);
                             self->sendReply();
                           });
}

void Session::finishRequest() {
  parser_.reset();
  route_ = nullptr;
  gate_ = nullptr;
  if (reuse_) {
    waitForRequest();
  } else {
    lingerClose();
  }
}

// Runs the handler and completes its reply. Gives true when the connection can carry the
// next request.
bool Session::serveOne() {
  // Decoded again rather than kept: an idle connection keeps no per-request text.
  const RequestTarget target = *splitTarget(parser_->target());
  const std::string path = decodePath(target.path).value_or(std::string());
  IncomingRequest request(socket_, buffer_, *parser_, target, path, remoteAddr_);
  OutgoingResponse response(socket_, request, reply_);
  std::optional<std::string> panic;
  try {
    if (request.hasUnknownExpectation()) {
      response.header().set("Connection", "close");
      response.writeHeader(417);
    } else {
      dispatch(context_.router, response, request);
    }
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  if (request.rawQuery().find(';') != std::string_view::npos) base::logLine(kSemicolonWarning);
  if (panic) {
    // The reply stays unfinished: a streamed body is cut before its last chunk.
    base::logLine("http: panic serving " + remoteAddr_ + ": " + *panic + "\n\tin handler for " +
                  std::string(request.method()) + " " + std::string(request.target()) + "\n");
    return false;
  }
  response.finish();
  hold_ = response.takeHold();
  return response.keepAlive() && request.bodyComplete();
}

void Session::replyAndClose(std::string_view reply) {
  asio::async_write(socket_, asio::buffer(reply.data(), reply.size()),
                    [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      if (ec) return self->closeSocket();
                      self->lingerClose();
                    });
}

void Session::lingerClose() {
  parser_.reset();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeSocket();
  // From here a read and a timer are pending at once; their handlers share a strand.
  lingerStrand_.emplace(socket_.get_executor());
  lingerTimer_.emplace(*lingerStrand_);
  lingerTimer_->expires_after(kLingerTime);
  lingerTimer_->async_wait(
      [self = shared_from_this()](const boost::system::error_code&) { self->closeSocket(); });
  // A refused head may have grown the buffer to a mebibyte; the last reads need 4 KiB.
  buffer_.clear();
  buffer_.shrink_to_fit();
  discardInput();
}

void Session::discardInput() {
  socket_.async_read_some(
      buffer_.prepare(4096),
      asio::bind_executor(*lingerStrand_,
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                            if (ec) return self->closeSocket();
                            self->discardInput();
                          }));
}

void Session::closeSocket() {
  if (lingerTimer_) lingerTimer_->cancel();
  std::lock_guard<std::mutex> lock(closeMutex_);
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace velto::http

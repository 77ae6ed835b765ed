// Request access for handlers, and the synchronous body reads behind readBody and draining.
#include "http/incoming_request.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <utility>

#include "http/status_text.h"

namespace velto::http {
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Body reads go faster with a larger buffer than the one that waits for headers; the session
// shrinks it again after the request.
constexpr size_t kBodyReadBuffer = 64 * 1024;

// A peer that closes during the body or before any of it gives one common text; other errors keep
// their own message.
std::string readErrorText(const beast::error_code& ec) {
  if (ec == beast::http::error::partial_message || ec == beast::http::error::end_of_stream) {
    return "unexpected EOF";
  }
  return ec.message();
}

}  // namespace

// The last initialiser calls version() and header(), which read parser_; this works because
// parser_ is declared before expectsContinue_. A request whose parser is already done has no body
// to wait for, so it expects no interim reply.
IncomingRequest::IncomingRequest(Socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                 RequestTarget target, std::string_view path,
                                 std::string_view remoteAddr)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      target_(target),
      path_(path),
      remoteAddr_(remoteAddr),
      expectsContinue_(version() >= 11 && !parser.is_done() &&
                       hasToken(header("Expect").value_or(""), "100-continue")) {}

std::string_view IncomingRequest::method() const { return parser_.method(); }

std::string_view IncomingRequest::target() const { return parser_.target(); }

const QueryValues& IncomingRequest::query() const {
  // The result is kept, so later calls return the same object and the reference stays good as long
  // as the request does.
  if (!query_) query_ = parseQuery(target_.query);
  return *query_;
}

std::optional<std::string_view> IncomingRequest::header(std::string_view name) const {
  return parser_.field(name);
}

unsigned IncomingRequest::version() const { return parser_.version(); }

bool IncomingRequest::hasUnknownExpectation() const {
  const std::string_view expect = header("Expect").value_or("");
  return !expect.empty() && !hasToken(expect, "100-continue");
}

bool IncomingRequest::connectionHas(std::string_view token) const {
  // A request may carry several Connection fields, so all of them are searched for the token.
  for (const auto& [name, value] : parser_.fields()) {
    if (equalsIgnoreCase(name, "Connection") && hasToken(value, token)) {
      return true;
    }
  }
  return false;
}

bool IncomingRequest::wantsClose() const {
  // HTTP/1.0 closes unless keep-alive is asked for, while HTTP/1.1 stays open unless close is. On
  // either version "close" wins when both tokens are present.
  if (version() < 11) return connectionHas("close") || !connectionHas("keep-alive");
  return connectionHas("close");
}

bool IncomingRequest::wantsHttp10KeepAlive() const {
  return version() == 10 && connectionHas("keep-alive");
}

std::optional<std::string> IncomingRequest::readBody(std::string* error) {
  // A failure is final: later calls repeat its text and do not touch the socket again. It also
  // takes precedence over the closed-body text.
  if (closed_ || failed_) {
    if (error) *error = failed_ ? failure_ : "http: invalid Read on closed Body";
    return std::nullopt;
  }
  if (!parser_.is_done()) {
    beast::error_code ec;
    // The client may hold the body back until it sees this reply, so it must precede the read. The
    // flag is set before the write, so it is attempted once at most. A body that has already
    // arrived whole skips this block.
    if (expectsContinue_ && !continueSent_) {
      continueSent_ = true;
      asio::write(socket_, asio::buffer(kContinueReply.data(), kContinueReply.size()), ec);
    }
    if (!ec) {
      buffer_.reserve(kBodyReadBuffer);
      beast::http::read(socket_, buffer_, parser_, ec);
    }
    if (ec) {
      failed_ = true;
      failure_ = readErrorText(ec);
      if (error) *error = failure_;
      return std::nullopt;
    }
  }
  // Marking all received bytes as taken brings bodyReceived() to zero, so bodyLeft() then reports
  // nothing left. The exchange empties the sink, which is why a second call gives empty text.
  taken_ = parser_.body().received;
  return std::exchange(parser_.body().data, std::string());
}

BodyLeft IncomingRequest::bodyLeft() const {
  // A body read ahead whole but not taken by the handler counts as left unread: whether the
  // connection goes on depends on its size, however fast it came.
  if (bodyComplete()) return bodyReceived() > 0 ? BodyLeft::kUnread : BodyLeft::kNone;
  // Tested before failed_, so an incomplete body that was announced with 100-continue gives this
  // result even after a failed read.
  if (expectsContinue_) return BodyLeft::kAwaitingContinue;
  return failed_ ? BodyLeft::kBroken : BodyLeft::kUnread;
}

std::optional<uint64_t> IncomingRequest::bodyRemaining() const {
  if (parser_.is_done()) return 0;
  const auto remaining = parser_.content_length_remaining();
  // Without a declared length, as with a chunked body, there is no number to give.
  return remaining ? std::optional<uint64_t>(*remaining) : std::nullopt;
}

IncomingRequest::Drain IncomingRequest::drainBody(uint64_t maxDrain) {
  if (failed_) return Drain::kFailed;
  BodySink& sink = parser_.body();
  // Bytes that came before the drain (read ahead by the session) count as drained.
  const auto verdict = [&] { return judgeDrain(maxDrain, bodyReceived(), bodyRemaining()); };
  // Judged before any read, so a declared length over the limit is refused without waiting for its
  // bytes.
  if (verdict() == DrainVerdict::kTooLarge) return Drain::kTooBig;
  if (parser_.is_done()) return Drain::kDone;
  sink.discard = true;
  sink.data = std::string();
  buffer_.reserve(kBodyReadBuffer);
  // Reading piecewise lets the limit be checked between reads. A chunked body declares no length,
  // so its excess shows only as bytes arrive; one full read would take it all in first.
  while (!parser_.is_done()) {
    beast::error_code ec;
    beast::http::read_some(socket_, buffer_, parser_, ec);
    if (ec) {
      failed_ = true;
      failure_ = readErrorText(ec);
      return Drain::kFailed;
    }
    if (verdict() == DrainVerdict::kTooLarge) return Drain::kTooBig;
  }
  return Drain::kDone;
}

}  // namespace velto::http

// Reply writing: the headers the server adds, and the framing that frameReply decides (the
// drain of an unread request body, Content-Length or chunking, persistence) carried out.
#include "http/outgoing_response.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <span>
#include <stdexcept>

#include "base/clock.h"
#include "base/log.h"
#include "http/sniff.h"
#include "http/status_text.h"

namespace velto::http {
namespace asio = boost::asio;

namespace {

// Leaves out spaces, colons and control bytes, any of which would break the "name: value" form of
// a header line.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field whose name is not a token is left out; line breaks in a value become spaces so
// that a value can never start another field.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty()) return;
  // The whole name is checked before anything is appended, so a field that is left out leaves no
  // partial line behind.
  for (char c : name) {
    if (!isTokenChar(c)) return;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  out.append(name).append(": ");
  // A value "a\r\nX: b" goes out as "a  X: b", still one field.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

}  // namespace

// The queue belongs to the caller and is held by reference, so bytes the socket has not taken yet
// outlive this object. It may be null until the first leftover needs it.
OutgoingResponse::OutgoingResponse(Socket& socket, IncomingRequest& request,
                                   std::unique_ptr<ReplyQueue>& queue)
    : socket_(socket), queue_(queue), request_(request) {}

void OutgoingResponse::writeHeader(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  // Zero stands for unset, so later calls are ignored, though their status must still be in range.
  if (status_ == 0) status_ = status;
}

// Works in two phases: bytes gather in pending_ until they exceed the buffer limit, which forces
// the header out, and after that they are streamed in larger pieces. A body that stays within the
// limit is left for finish(), which knows its full length.
void OutgoingResponse::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (data.empty() || failed_ || !bodyAllowedForStatus(status_)) return;
  if (!headerSent_) {
    if (pending_.size() + data.size() <= kBufferedBodyLimit) {
      pending_.append(data);
      return;
    }
    // The sample joins the buffered bytes and the start of the new data, so the type is detected
    // from the beginning of the body, however small the first writes were.
    std::string sample = pending_;
    sample.append(data.substr(0, kSniffLength));
    // This only builds head_; the emit() that follows sends it together with the first body bytes.
    sendHeader(false, sample);
    emit(pending_, data, false);
    pending_.clear();
    return;
  }
  if (bodyless_) return;
  // Small writes are collected so that each does not become a chunk and a system call of its own.
  if (pending_.size() + data.size() < kStreamChunk) {
    pending_.append(data);
    return;
  }
  emit(pending_, data, false);
  pending_.clear();
}

void OutgoingResponse::sendAfter(std::function<void(Release release)> start) {
  hold_ = std::move(start);
}

void OutgoingResponse::finish() {
  if (status_ == 0) status_ = 200;
  // The handler is done here, so pending_ holds the whole body and its size can serve as the
  // length.
  if (!headerSent_) sendHeader(true, pending_);
  // Called even with nothing pending: a header that has just been built still has to go out, and a
  // chunked body needs its closing chunk.
  emit(pending_, {}, true);
  pending_.clear();
  // A reply shorter than its announced length leaves the client waiting for the rest.
  if (length_ && !bodyless_ && bodySent_ != *length_) closeAfter_ = true;
}

FramingInput OutgoingResponse::framingInput(bool handlerDone) const {
  FramingInput in;
  in.version = request_.version();
  in.head = request_.isHead();
  in.optionsStar = request_.method() == "OPTIONS" && request_.target() == "*";
  in.clientClose = request_.wantsClose();
  in.clientKeepAlive = request_.wantsHttp10KeepAlive();
  in.transferCoded = request_.header("Transfer-Encoding").has_value();
  in.body = request_.bodyLeft();
  in.bodyRemaining = request_.bodyRemaining();
  in.bodyReceived = request_.bodyReceived();
  in.status = status_;
  in.contentLength = headers_.get("Content-Length");
  in.transferEncodingSet = headers_.has("Transfer-Encoding");
  const auto connection = headers_.get("Connection");
  in.connectionSet = connection.has_value();
  in.connectionClose = hasToken(connection.value_or(""), "close");
  in.handlerDone = handlerDone;
  in.buffered = pending_.size();
  return in;
}

// Settles everything about the reply in one go: framing, drain, type, connection and the header
// text. Both callers set a status first. Nothing is sent to the socket here except what the drain
// may need to read from it.
void OutgoingResponse::sendHeader(bool handlerDone, std::string_view sniffSample) {
  headerSent_ = true;
  FramingInput in = framingInput(handlerDone);
  Framing framing = frameReply(in);
  if (framing.drain) {
    // What the handler left of the request body must be off the wire before the connection
    // can carry the next request.
    switch (request_.drainBody(framing.maxDrain)) {
      case IncomingRequest::Drain::kDone:
        in.body = BodyLeft::kNone;
        break;
      case IncomingRequest::Drain::kTooBig:
        in.body = BodyLeft::kTooLarge;
        break;
      case IncomingRequest::Drain::kFailed:
        in.body = BodyLeft::kBroken;
        break;
    }
    // The first decision only told whether to drain. How the drain ended can change whether the
    // connection is kept, so the framing is decided again from the new body state.
    framing = frameReply(in);
  }
  // From here readBody() fails, so the handler cannot take request bytes once the reply's framing
  // has been settled.
  request_.closeBody();

  // The edits below apply to a copy, so the handler's own fields stay as it set them.
  Headers h = headers_;
  if (framing.invalidLength) {
    base::logLine("http: invalid Content-Length of \"" + std::string(*in.contentLength) + "\"");
  }
  if (framing.dropLength) h.remove("Content-Length");
  std::string_view type;
  if (bodyAllowedForStatus(status_)) {
    // Encoded bytes do not show the type of the content inside, so no type is guessed for them,
    // nor for an empty sample or when the handler chose a type.
    const bool encoded = !h.get("Content-Encoding").value_or("").empty();
    if (!h.has("Content-Type") && !encoded && !in.transferEncodingSet && !sniffSample.empty()) {
      type = detectContentType(sniffSample);
    }
  } else if (status_ == 304) {
    h.remove("Content-Type");
  }
  // The handler's value is dropped on every reply, and the field is written below only when the
  // body really is chunked, so the header matches the bytes that follow.
  h.remove("Transfer-Encoding");
  std::string_view connection;
  switch (framing.connection) {
    case ConnectionField::kAsSet:
      break;
    case ConnectionField::kAddKeepAlive:
      connection = "keep-alive";
      break;
    case ConnectionField::kClose:
      h.remove("Connection");
      connection = "close";
      break;
    case ConnectionField::kRemove:
      h.remove("Connection");
      break;
  }
  length_ = framing.length;
  chunked_ = framing.chunked;
  bodyless_ = framing.bodyless;
  closeAfter_ = framing.close;

  head_ = statusLine(request_.version(), status_);
  for (const auto& [name, value] : h.fields()) appendField(head_, name, value);
  if (!h.has("Date")) appendField(head_, "Date", base::getCurrentDateHeader());
  if (framing.addLength) appendField(head_, "Content-Length", std::to_string(*length_));
  if (!type.empty()) appendField(head_, "Content-Type", type);
  if (!connection.empty()) appendField(head_, "Connection", connection);
  if (chunked_) appendField(head_, "Transfer-Encoding", "chunked");
  head_.append("\r\n");
}

// Sends head, chunk framing and both body parts in one call. At most six pieces arise: head, chunk
// size, a, b, line end and closing chunk. The arrays here and in send() have exactly that size, so
// another piece means enlarging both.
void OutgoingResponse::emit(std::string_view a, std::string_view b, bool last) {
  if (failed_) return;
  if (bodyless_) {
    a = b = {};
  } else if (!chunked_ && length_) {
    // Bytes beyond the announced length are dropped.
    uint64_t room = *length_ > bodySent_ ? *length_ - bodySent_ : 0;
    // With 10 bytes announced and 6 sent, room is 4: a part `a` of 3 bytes goes whole and `b` is
    // cut to 1.
    a = a.substr(0, std::min<uint64_t>(a.size(), room));
    room -= a.size();
    b = b.substr(0, std::min<uint64_t>(b.size(), room));
  }
  const size_t size = a.size() + b.size();
  char chunkHead[24];
  std::array<std::string_view, 6> pieces;
  size_t n = 0;
  if (!head_.empty()) pieces[n++] = head_;
  // A chunk of size zero would end the body early, so an empty call writes no chunk; only `last`
  // writes the closing one.
  if (chunked_ && size > 0) {
    // Sizes are hexadecimal: 4096 bytes give "1000". A 64-bit size needs 16 digits, so the line
    // break still fits in the 24 bytes.
    auto [end, ec] = std::to_chars(chunkHead, chunkHead + 20, size, 16);
    *end++ = '\r';
    *end++ = '\n';
    pieces[n++] = std::string_view(chunkHead, static_cast<size_t>(end - chunkHead));
  }
  if (!a.empty()) pieces[n++] = a;
  if (!b.empty()) pieces[n++] = b;
  if (chunked_ && size > 0) pieces[n++] = "\r\n";
  if (chunked_ && last) pieces[n++] = "0\r\n\r\n";
  if (n == 0) return;
  send(std::span<const std::string_view>(pieces.data(), n));
  // Cleared so that the header goes out once. bodySent_ counts body bytes handed over, including
  // those still queued.
  head_ = std::string();
  bodySent_ += size;
}

void OutgoingResponse::send(std::span<const std::string_view> pieces) {
  size_t first = 0;    // the first piece not wholly sent
  size_t offset = 0;   // bytes of it sent
  if (!hold_ && (!queue_ || queue_->empty())) {
    while (first < pieces.size()) {
      std::array<iovec, 6> iov;
      size_t count = 0;
      for (size_t i = first; i < pieces.size(); ++i) {
        const std::string_view piece = i == first ? pieces[i].substr(offset) : pieces[i];
        iov[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
      }
      msghdr message{};
      message.msg_iov = iov.data();
      message.msg_iovlen = count;
      const ssize_t sent = ::sendmsg(socket_.native_handle(), &message,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent == 0 || (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;
      if (sent < 0) {
        failed_ = true;
        return;
      }
      size_t left = static_cast<size_t>(sent);
      while (first < pieces.size() && left >= pieces[first].size() - offset) {
        left -= pieces[first].size() - offset;
        offset = 0;
        ++first;
      }
      offset += left;
    }
  }
  if (first == pieces.size()) return;
  if (!queue_) queue_ = std::make_unique<ReplyQueue>();
  for (size_t i = first; i < pieces.size(); ++i) {
    if (!queue_->append(i == first ? pieces[i].substr(offset) : pieces[i])) {
      failed_ = true;
      return;
    }
  }
}

}  // namespace velto::http

// Reply framing: the headers the server adds, Content-Length or chunking, persistence, and
// the drain of an unread request body when the header goes out.
#include "http/outgoing_response.h"

#include <array>
#include <boost/asio/write.hpp>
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

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

std::optional<uint64_t> parseLength(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > INT64_MAX) return std::nullopt;
  return value;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field whose name is not a token is left out; line breaks in a value become spaces so
// that a value can never start another field.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty()) return;
  for (char c : name) {
    if (!isTokenChar(c)) return;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  out.append(name).append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

}  // namespace

OutgoingResponse::OutgoingResponse(Socket& socket, IncomingRequest& request)
    : socket_(socket), request_(request) {}

void OutgoingResponse::writeHeader(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  if (status_ == 0) status_ = status;
}

void OutgoingResponse::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (data.empty() || failed_ || !bodyAllowedForStatus(status_)) return;
  if (!headerSent_) {
    if (pending_.size() + data.size() <= kBufferedBodyLimit) {
      pending_.append(data);
      return;
    }
    std::string sample = pending_;
    sample.append(data.substr(0, kSniffLength));
    sendHeader(false, sample);
    emit(pending_, data, false);
    pending_.clear();
    return;
  }
  if (bodyless_) return;
  if (pending_.size() + data.size() < kStreamChunk) {
    pending_.append(data);
    return;
  }
  emit(pending_, data, false);
  pending_.clear();
}

void OutgoingResponse::finish() {
  if (status_ == 0) status_ = 200;
  if (!headerSent_) sendHeader(true, pending_);
  emit(pending_, {}, true);
  pending_.clear();
  // A reply shorter than its announced length leaves the client waiting for the rest.
  if (length_ && !bodyless_ && bodySent_ != *length_) closeAfter_ = true;
}

void OutgoingResponse::sendHeader(bool handlerDone, std::string_view sniffSample) {
  headerSent_ = true;
  const int status = status_;
  const bool bodyAllowed = bodyAllowedForStatus(status);
  const bool isHead = request_.isHead();
  const unsigned version = request_.version();

  // What the handler left of the request body must be off the wire before the connection
  // can carry the next request.
  bool tooBig = false;
  if (request_.expectsContinue() && !request_.bodyComplete()) {
    closeAfter_ = true;  // the client may still be waiting to send it
  } else if (!request_.bodyComplete()) {
    const auto drain = request_.drainBody();
    tooBig = drain == IncomingRequest::Drain::kTooBig;
    if (drain != IncomingRequest::Drain::kDone) closeAfter_ = true;
  }
  request_.closeBody();

  Headers h = headers_;
  std::string date;
  std::string length;
  std::string_view type;
  std::string_view connection;
  const bool hasTransferEncoding = h.has("Transfer-Encoding");
  if (bodyAllowed) {
    const bool encoded = !h.get("Content-Encoding").value_or("").empty();
    if (!h.has("Content-Type") && !encoded && !hasTransferEncoding && !sniffSample.empty()) {
      type = detectContentType(sniffSample);
    }
  } else {
    if (status == 304) h.remove("Content-Type");
    h.remove("Content-Length");
    h.remove("Transfer-Encoding");
  }
  if (!h.has("Date")) date = base::getCurrentDateHeader();
  if (const auto declared = h.get("Content-Length")) {
    length_ = parseLength(*declared);
    if (!length_) {
      base::logLine("http: invalid Content-Length of \"" + std::string(*declared) + "\"");
      h.remove("Content-Length");
    }
  }
  if (handlerDone && !hasTransferEncoding && bodyAllowed && !length_ &&
      (!isHead || !pending_.empty())) {
    length_ = pending_.size();
    length = std::to_string(pending_.size());
  }

  if (request_.wantsHttp10KeepAlive() && (isHead || length_ || !bodyAllowed)) {
    if (!h.has("Connection")) connection = "keep-alive";
  } else if (version < 11 || request_.wantsClose()) {
    closeAfter_ = true;
  }
  if (hasToken(h.get("Connection").value_or(""), "close")) closeAfter_ = true;

  h.remove("Transfer-Encoding");
  if (!isHead && bodyAllowed && !length_) {
    if (version >= 11) {
      chunked_ = true;
    } else {
      closeAfter_ = true;  // the end of the body is the end of the connection
    }
  }
  if (tooBig) {
    h.remove("Connection");
    connection = "close";
  } else if (closeAfter_ && !hasToken(h.get("Connection").value_or(""), "close")) {
    h.remove("Connection");
    connection = version >= 11 ? "close" : "";
  }
  bodyless_ = isHead || !bodyAllowed;

  head_ = statusLine(version, status);
  for (const auto& [name, value] : h.fields()) appendField(head_, name, value);
  if (!date.empty()) appendField(head_, "Date", date);
  if (!length.empty()) appendField(head_, "Content-Length", length);
  if (!type.empty()) appendField(head_, "Content-Type", type);
  if (!connection.empty()) appendField(head_, "Connection", connection);
  if (chunked_) appendField(head_, "Transfer-Encoding", "chunked");
  head_.append("\r\n");
}

void OutgoingResponse::emit(std::string_view a, std::string_view b, bool last) {
  if (failed_) return;
  if (bodyless_) {
    a = b = {};
  } else if (!chunked_ && length_) {
    // Bytes beyond the announced length are dropped.
    uint64_t room = *length_ > bodySent_ ? *length_ - bodySent_ : 0;
    a = a.substr(0, std::min<uint64_t>(a.size(), room));
    room -= a.size();
    b = b.substr(0, std::min<uint64_t>(b.size(), room));
  }
  const size_t size = a.size() + b.size();
  char chunkHead[24];
  std::array<asio::const_buffer, 6> buffers;
  size_t n = 0;
  if (!head_.empty()) buffers[n++] = asio::buffer(head_);
  if (chunked_ && size > 0) {
    auto [end, ec] = std::to_chars(chunkHead, chunkHead + 20, size, 16);
    *end++ = '\r';
    *end++ = '\n';
    buffers[n++] = asio::buffer(chunkHead, static_cast<size_t>(end - chunkHead));
  }
  if (!a.empty()) buffers[n++] = asio::buffer(a.data(), a.size());
  if (!b.empty()) buffers[n++] = asio::buffer(b.data(), b.size());
  if (chunked_ && size > 0) buffers[n++] = asio::buffer("\r\n", 2);
  if (chunked_ && last) buffers[n++] = asio::buffer("0\r\n\r\n", 5);
  if (n == 0) return;
  boost::system::error_code ec;
  asio::write(socket_, std::span<const asio::const_buffer>(buffers.data(), n), ec);
  head_ = std::string();
  bodySent_ += size;
  if (ec) failed_ = true;
}

}  // namespace velto::http

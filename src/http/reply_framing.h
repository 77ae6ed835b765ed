// How a reply is framed, decided in one place from plain facts about the request and what its
// handler has done: whether the unread request body is drained first, Content-Length or
// chunked or close-delimited, and whether the connection carries another request. Pure; the
// reply writer only carries the decision out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::http {

// Up to this much of a body that the handler left unread (256 KiB, the bound included) is read
// and dropped so that the connection can carry the next request; when more remains, the
// connection is closed instead. Draining bounds what a client can make the server read for
// nothing.
inline constexpr uint64_t kMaxDrain = 256 * 1024;
// The same bound for "OPTIONS *", which no handler serves.
inline constexpr uint64_t kMaxOptionsDrain = 4 * 1024;

// Whether a request body that no handler reads may be read and dropped, so that the
// connection can carry the next request: only while the body's bytes not read by a handler
// can still be at most `bound`. `received` is how many of them have been read so far (into
// memory or dropped), `declaredRest` how many more are declared when the length is known
// (chunked: unknown until the last chunk). kDrain: read on (or done, once the body has
// ended); kTooLarge: the connection closes instead. The one place where the bound is decided.
enum class DrainVerdict { kDrain, kTooLarge };
DrainVerdict judgeDrain(uint64_t bound, uint64_t received, std::optional<uint64_t> declaredRest);

// What is left of the request body when the reply's header goes out.
enum class BodyLeft {
  kNone,              // read to its end, or there was none
  kUnread,            // some of it is still on the wire
  kTooLarge,          // draining found more than may be drained
  kAwaitingContinue,  // the client waits for "100 Continue" before it sends the body
  kBroken,            // reading it failed
};

struct FramingInput {
  // The request.
  unsigned version = 11;         // 10 or 11
  bool head = false;             // HEAD
  bool optionsStar = false;      // "OPTIONS *"
  bool clientClose = false;      // HTTP/1.1 "Connection: close"; HTTP/1.0 without keep-alive
  bool clientKeepAlive = false;  // HTTP/1.0 with "Connection: keep-alive"
  bool transferCoded = false;    // came with Transfer-Encoding
  BodyLeft body = BodyLeft::kNone;
  std::optional<uint64_t> bodyRemaining{};  // declared bytes not yet read, when known
  uint64_t bodyReceived = 0;                // body bytes read so far and left by the handler
  // The handler's reply so far.
  int status = 200;
  std::optional<std::string_view> contentLength{};  // its Content-Length field, as set
  bool transferEncodingSet = false;                 // it set a Transfer-Encoding field
  bool connectionSet = false;                       // it set a Connection field
  bool connectionClose = false;                     // ... that holds "close"
  bool handlerDone = false;                         // it has returned
  uint64_t buffered = 0;                            // body bytes held back, not yet sent
};

// What the server does with the Connection field of the reply.
enum class ConnectionField { kAsSet, kAddKeepAlive, kClose, kRemove };

struct Framing {
  bool drain = false;     // read and drop the rest of the request body first...
  uint64_t maxDrain = 0;  // ... but no more than this; beyond it, frame again with kTooLarge
  bool bodyless = false;  // no body bytes go out
  std::optional<uint64_t> length;  // the reply's Content-Length
  bool addLength = false;          // the server writes the Content-Length field
  bool dropLength = false;         // the handler's Content-Length field is left out
  bool invalidLength = false;      // ... because it is not a number (worth a log line)
  bool chunked = false;
  bool close = false;  // the connection ends after the reply
  ConnectionField connection = ConnectionField::kAsSet;
};

// Statuses whose replies carry no body: 1xx, 204 and 304.
bool bodyAllowedForStatus(int status);

Framing frameReply(const FramingInput& in);

}  // namespace velto::http

// The framing decision of a reply.
#include "http/reply_framing.h"

#include <charconv>
#include <cstdint>

namespace velto::http {
namespace {

std::optional<uint64_t> parseLength(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > INT64_MAX) return std::nullopt;
  return value;
}

}  // namespace

DrainVerdict judgeDrain(uint64_t bound, uint64_t received, std::optional<uint64_t> declaredRest) {
  const uint64_t known = declaredRest ? received + *declaredRest : received;
  // Overflow: more than any bound.
  const bool wrapped = declaredRest && known < received;
  return wrapped || known > bound ? DrainVerdict::kTooLarge : DrainVerdict::kDrain;
}

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

Framing frameReply(const FramingInput& in) {
  Framing f;
  const bool bodyAllowed = bodyAllowedForStatus(in.status);
  bool close = false;
  bool tooLarge = false;
  switch (in.body) {
    case BodyLeft::kNone:
      break;
    case BodyLeft::kUnread: {
      const uint64_t maxDrain = in.optionsStar ? kMaxOptionsDrain : kMaxDrain;
      if (judgeDrain(maxDrain, in.bodyReceived, in.bodyRemaining) == DrainVerdict::kTooLarge) {
        tooLarge = close = true;
      } else {
        f.drain = true;
        f.maxDrain = maxDrain;
      }
      break;
    }
    case BodyLeft::kTooLarge:
      tooLarge = close = true;
      break;
    case BodyLeft::kAwaitingContinue:  // the client may still be about to send it
    case BodyLeft::kBroken:
      close = true;
      break;
  }

  f.bodyless = in.head || !bodyAllowed;
  if (in.contentLength) {
    if (bodyAllowed) f.length = parseLength(*in.contentLength);
    f.invalidLength = bodyAllowed && !f.length;
    f.dropLength = !f.length;
  }
  // A body written whole by the time the handler returns has a known length.
  if (in.handlerDone && !in.transferEncodingSet && bodyAllowed && !f.length &&
      (!in.head || in.buffered > 0)) {
    f.length = in.buffered;
    f.addLength = true;
  }

  if (in.clientKeepAlive && (in.head || f.length || !bodyAllowed)) {
    if (!in.connectionSet) f.connection = ConnectionField::kAddKeepAlive;
  } else if (in.version < 11 || in.clientClose) {
    close = true;
  }
  if (in.connectionClose) close = true;
  // An HTTP/1.0 peer that sends a transfer coding may be a proxy that framed the body
  // differently from us; the connection is not trusted with another request.
  if (in.version < 11 && in.transferCoded) close = true;
  if (!f.bodyless && !f.length) {
    if (in.version >= 11) {
      f.chunked = true;
    } else {
      close = true;  // the end of the body is the end of the connection
    }
  }

  if (tooLarge) {
    f.connection = ConnectionField::kClose;
  } else if (close && !in.connectionClose) {
    f.connection = in.version >= 11 ? ConnectionField::kClose : ConnectionField::kRemove;
  }
  f.close = close;
  return f;
}

}  // namespace velto::http

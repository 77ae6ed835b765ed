// The framing decision of a reply (frameReply, judgeDrain), against the limits the README
// states, written out here rather than taken from the code under test: a request body the
// handler left unread is read and dropped when up to 256 KiB of it remains, counting what was
// read ahead, and the connection is kept; when more remains, the reply closes the connection
// ("Connection: close"); a chunked body, whose rest is unknown, is judged by what has come so
// far. Besides: a reply to HEAD, or of status 1xx, 204 or 304, carries no body; a streamed
// body is chunked on HTTP/1.1 and ends the connection on HTTP/1.0; a client or handler that
// asks to close gets the connection closed; a broken body, or one a client holds back for
// "100 Continue", closes it.
//
// Input: a flags byte, a body byte, a status byte, a sizes mode byte, then the sizes' bytes
// and, when the flags ask for it, the handler's Content-Length text. In the near mode the
// body's size lies within 128 bytes of the bound, split between read ahead and declared at a
// point the input chooses, so that the bound itself is met often.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "http/reply_framing.h"

namespace {

using namespace velto::http;

// The README's bound.
constexpr uint64_t kDocumentedDrain = 256 * 1024;

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint64_t number(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | byte();
    return v;
  }
  std::string_view rest() {
    const auto* p = reinterpret_cast<const char*>(data_ + at_);
    const size_t n = size_ - std::min(at_, size_);
    at_ = size_;
    return {p, n};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string describe(const FramingInput& in) {
  return "version=" + std::to_string(in.version) + " head=" + std::to_string(in.head) +
         " optionsStar=" + std::to_string(in.optionsStar) +
         " body=" + std::to_string(static_cast<int>(in.body)) +
         " received=" + std::to_string(in.bodyReceived) + " remaining=" +
         (in.bodyRemaining ? std::to_string(*in.bodyRemaining) : std::string("unknown")) +
         " status=" + std::to_string(in.status) + " handlerDone=" + std::to_string(in.handlerDone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, size);
  const uint8_t flags = bytes.byte();
  const uint8_t bodyByte = bytes.byte();
  const uint8_t statusByte = bytes.byte();
  const uint8_t sizes = bytes.byte();

  FramingInput in;
  in.version = flags & 1 ? 10 : 11;
  in.head = flags & 2;
  in.optionsStar = (flags & 0x0c) == 0x0c;  // rare: a quarter of the inputs
  in.clientClose = flags & 0x10;
  in.clientKeepAlive = in.version == 10 && (flags & 0x20);
  in.handlerDone = flags & 0x40;
  in.transferCoded = bodyByte & 0x08;
  in.transferEncodingSet = bodyByte & 0x10;
  in.connectionSet = bodyByte & 0x20;
  in.connectionClose = in.connectionSet && (bodyByte & 0x40);
  in.body = static_cast<BodyLeft>((bodyByte & 7) % 5);
  static constexpr int kStatuses[] = {200, 100, 101, 204, 304, 404, 500, 301};
  in.status = statusByte < 248 ? kStatuses[statusByte % 8] : 100 + (statusByte - 248) * 100;

  const bool unknownRest = sizes & 1;  // chunked: the rest is unknown until the last chunk
  if (sizes & 2) {  // near the bound
    const int64_t offset = static_cast<int8_t>(bytes.byte());
    const uint64_t total = static_cast<uint64_t>(static_cast<int64_t>(kDocumentedDrain) + offset);
    const uint64_t received = unknownRest ? total : total * bytes.byte() / 255;
    in.bodyReceived = received;
    if (!unknownRest) in.bodyRemaining = total - received;
  } else {
    in.bodyReceived = bytes.number(3 + (sizes >> 2 & 3));
    if (!unknownRest) in.bodyRemaining = bytes.number(sizes & 0x80 ? 8 : 3);
  }
  in.buffered = bytes.number(2);
  std::string lengthText;
  if (flags & 0x80) {
    lengthText = std::string(bytes.rest());
    in.contentLength = lengthText;
  }

  const Framing f = frameReply(in);
  const std::string what = describe(in);

  // The drain bound, for the body left unread.
  if (in.body == BodyLeft::kUnread) {
    const uint64_t received = in.bodyReceived;
    const bool withinBound =
        received <= kDocumentedDrain &&
        (!in.bodyRemaining || *in.bodyRemaining <= kDocumentedDrain - received);
    if (!in.optionsStar) {
      FUZZ_CHECK(f.drain == withinBound, what + ": drain=" + std::to_string(f.drain));
      if (f.drain) FUZZ_CHECK(f.maxDrain == kDocumentedDrain, std::to_string(f.maxDrain));
      const DrainVerdict verdict = judgeDrain(kMaxDrain, received, in.bodyRemaining);
      FUZZ_CHECK((verdict == DrainVerdict::kDrain) == withinBound, what);
    } else {
      // "OPTIONS *" has a bound of its own, never above the general one.
      FUZZ_CHECK(!f.drain || (withinBound && f.maxDrain <= kDocumentedDrain), what);
    }
    if (!f.drain) {
      FUZZ_CHECK(f.close && f.connection == ConnectionField::kClose, what + ": left open");
    }
  } else {
    FUZZ_CHECK(!f.drain, what);
  }
  if (in.body == BodyLeft::kTooLarge) {
    FUZZ_CHECK(f.close && f.connection == ConnectionField::kClose, what);
  }
  if (in.body == BodyLeft::kAwaitingContinue || in.body == BodyLeft::kBroken) {
    FUZZ_CHECK(f.close, what);
  }

  // The reply's own framing.
  const bool noBody = in.head || (in.status >= 100 && in.status < 200) || in.status == 204 ||
                      in.status == 304;
  FUZZ_CHECK(f.bodyless == noBody, what);
  FUZZ_CHECK(!f.chunked || (in.version == 11 && !f.bodyless && !f.length), what);
  if (!f.bodyless && !f.length) FUZZ_CHECK(f.chunked || f.close, what + ": body unframed");
  if (in.version == 11 && in.clientClose) FUZZ_CHECK(f.close, what);
  if (in.connectionClose) FUZZ_CHECK(f.close, what);
  if (f.close) {
    // A peer that is not told keeps waiting for the next reply: HTTP/1.1 says "close"
    // unless the handler's Connection field already does; HTTP/1.0 closes by default.
    FUZZ_CHECK(in.version == 10 || in.connectionClose || f.connection == ConnectionField::kClose,
               what + ": closes without saying so");
  }
  return 0;
}

#include "http/reply_framing.h"

#include <gtest/gtest.h>

namespace velto::http {
namespace {

using CF = ConnectionField;

TEST(ReplyFraming, DecidesLengthChunkingDrainAndPersistenceFromTheFacts) {
  const struct {
    const char* what;
    FramingInput in;
    bool drain;
    std::optional<uint64_t> length;
    bool chunked;
    bool close;
    CF connection;
  } kCases[] = {
      // clang-format off
      {"short body, handler done", {.handlerDone = true, .buffered = 2}, false, 2, false, false,
       CF::kAsSet},
      {"empty body", {.handlerDone = true}, false, 0, false, false, CF::kAsSet},
      {"long body on HTTP/1.1 streams chunked", {.buffered = 100}, false, {}, true, false,
       CF::kAsSet},
      {"long body on HTTP/1.0 ends with the connection",
       {.version = 10, .clientClose = true, .buffered = 100}, false, {}, false, true, CF::kRemove},
      {"HTTP/1.0 keep-alive with a known length",
       {.version = 10, .clientKeepAlive = true, .handlerDone = true, .buffered = 2}, false, 2,
       false, false, CF::kAddKeepAlive},
      {"HTTP/1.0 keep-alive, but the request had a transfer coding",
       {.version = 10, .clientKeepAlive = true, .transferCoded = true, .handlerDone = true},
       false, 0, false, true, CF::kRemove},
      {"HTTP/1.1 with a transfer coding stays open", {.transferCoded = true, .handlerDone = true},
       false, 0, false, false, CF::kAsSet},
      {"HEAD with nothing written announces no length", {.head = true, .handlerDone = true},
       false, {}, false, false, CF::kAsSet},
      {"handler's length wins",
       {.contentLength = "5000", .handlerDone = true, .buffered = 10}, false, 5000, false, false,
       CF::kAsSet},
      {"client asks to close", {.clientClose = true, .handlerDone = true}, false, 0, false, true,
       CF::kClose},
      {"handler asks to close",
       {.connectionSet = true, .connectionClose = true, .handlerDone = true}, false, 0, false,
       true, CF::kAsSet},
      // The unread rest of the request body.
      {"a rest of exactly 256 KiB is drained",
       {.body = BodyLeft::kUnread, .bodyRemaining = 256 * 1024, .handlerDone = true}, true, 0,
       false, false, CF::kAsSet},
      {"rest of unknown size is drained", {.body = BodyLeft::kUnread, .handlerDone = true}, true,
       0, false, false, CF::kAsSet},
      {"more than 256 KiB left closes",
       {.body = BodyLeft::kUnread, .bodyRemaining = 256 * 1024 + 1, .handlerDone = true}, false,
       0, false, true, CF::kClose},
      {"more than 256 KiB in all, part of it read ahead, closes",
       {.body = BodyLeft::kUnread, .bodyRemaining = 1, .bodyReceived = 256 * 1024,
        .handlerDone = true},
       false, 0, false, true, CF::kClose},
      {"draining found too much, even if the handler set Connection",
       {.body = BodyLeft::kTooLarge, .connectionSet = true, .handlerDone = true}, false, 0,
       false, true, CF::kClose},
      {"OPTIONS * drains 4 KiB",
       {.optionsStar = true, .body = BodyLeft::kUnread, .bodyRemaining = 4096,
        .handlerDone = true},
       true, 0, false, false, CF::kAsSet},
      {"OPTIONS * closes beyond 4 KiB",
       {.optionsStar = true, .body = BodyLeft::kUnread, .bodyRemaining = 4097,
        .handlerDone = true},
       false, 0, false, true, CF::kClose},
      {"client still waits for 100 Continue",
       {.body = BodyLeft::kAwaitingContinue, .handlerDone = true}, false, 0, false, true,
       CF::kClose},
      {"body read failed",
       {.version = 10, .clientKeepAlive = true, .body = BodyLeft::kBroken, .handlerDone = true},
       false, 0, false, true, CF::kRemove},
      // clang-format on
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Framing f = frameReply(c.in);
    EXPECT_EQ(f.drain, c.drain);
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(f.chunked, c.chunked);
    EXPECT_EQ(f.close, c.close);
    EXPECT_EQ(f.connection, c.connection);
  }
}

TEST(ReplyFraming, UnreadBodyIsDrainedUpTo256KiBInAll) {
  // The bound as documented, written out rather than taken from kMaxDrain.
  constexpr uint64_t kKiB = 1024;
  const struct {
    uint64_t received;
    std::optional<uint64_t> declaredRest;
    DrainVerdict verdict;
  } kCases[] = {
      {0, 0, DrainVerdict::kDrain},
      {0, 255 * kKiB + 1023, DrainVerdict::kDrain},
      {0, 256 * kKiB, DrainVerdict::kDrain},
      {0, 256 * kKiB + 1, DrainVerdict::kTooLarge},
      {1000, 256 * kKiB - 1000, DrainVerdict::kDrain},
      {1000, 256 * kKiB - 999, DrainVerdict::kTooLarge},
      // Chunked: the rest is unknown, the count so far decides as it comes.
      {255 * kKiB + 1023, std::nullopt, DrainVerdict::kDrain},
      {256 * kKiB, std::nullopt, DrainVerdict::kDrain},
      {256 * kKiB + 1, std::nullopt, DrainVerdict::kTooLarge},
      {5, UINT64_MAX, DrainVerdict::kTooLarge},  // no wrap-around
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.received << " + " << c.declaredRest.value_or(999));
    EXPECT_EQ(judgeDrain(kMaxDrain, c.received, c.declaredRest), c.verdict);
  }
}

TEST(ReplyFraming, StatusesWithoutBodyAndBadLengthsDropTheHandlersLength) {
  // The length 10 is well formed, so it is dropped without being reported as invalid, and none
  // takes its place because these statuses carry no body.
  for (int status : {100, 204, 304}) {
    SCOPED_TRACE(status);
    const Framing f = frameReply({.status = status, .contentLength = "10", .handlerDone = true});
    EXPECT_TRUE(f.bodyless);
    EXPECT_TRUE(f.dropLength);
    EXPECT_FALSE(f.invalidLength);
    EXPECT_FALSE(f.length.has_value());
    EXPECT_FALSE(f.chunked);
  }
  // An empty string counts as a bad length, not as an absent one, and the last value is too large
  // for 64 bits.
  for (std::string_view bad : {"", "-1", "1x", "99999999999999999999"}) {
    SCOPED_TRACE(std::string(bad));
    const Framing f = frameReply({.contentLength = bad, .handlerDone = true, .buffered = 3});
    EXPECT_TRUE(f.invalidLength);
    EXPECT_TRUE(f.dropLength);
    EXPECT_TRUE(f.addLength);  // replaced by the length of what was written
    EXPECT_EQ(f.length, 3u);
  }
}

}  // namespace
}  // namespace velto::http

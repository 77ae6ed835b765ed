// The per-terminal state machine: handshake, then a loop over the next due event (a poll, a
// new punch, a retry of pending punches), then the drain of what is still pending.
#include "terminal.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"
#include "query_text.h"

namespace velto::sim {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace {

// Plays one terminal as a single coroutine, run(), so its requests follow one another and its
// state needs no guard. makePunch() appends to data_.punches and puts the index in pending_;
// upload() sends chosen punches and takes acknowledged ones out again. Uploads start from
// deliverPending(), for everything pending, or from poll(), for the time range a server command
// names. retryAt_ and backoff_ carry a failed delivery over to a later turn of the loop, and
// Simulation's stopping flag moves the coroutine on to the drain.
constexpr auto kFirstBackoff = std::chrono::milliseconds(500);
constexpr auto kMaxBackoff = std::chrono::seconds(8);
constexpr int kEmployees = 500;  // employee numbers 1..500

// The wire form of the protocol, fixed, do not change.
constexpr std::string_view kProtocolVersion = "2.4.1";
// The leading colon is the one that closes the id, so the offset of this text is also where the id
// ends.
constexpr std::string_view kCommandHead = ":DATA QUERY ATTLOG StartTime=";
constexpr std::string_view kCommandMid = "\tEndTime=";

// "YYYY-MM-DD hh:mm:ss" in the local zone, as a terminal writes and reads it.
std::optional<int64_t> parseTerminalTime(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return base::getUnixTime(text.substr(0, blank), text.substr(blank + 1));
}

struct Command {
  std::string id;
  int64_t from = 0, to = 0;
};

// "C:<id>:DATA QUERY ATTLOG StartTime=<t1>\tEndTime=<t2>", or nothing.
std::optional<Command> parseCommand(std::string_view body) {
  if (body.substr(0, 2) != "C:") return std::nullopt;
  const size_t head = body.find(kCommandHead);
  const size_t mid = body.find(kCommandMid);
  // The head text holds no tab, so a `mid` after `head` also lies past the head's end, and the
  // length subtraction below cannot wrap.
  if (head == std::string_view::npos || mid == std::string_view::npos || mid < head)
    return std::nullopt;
  Command c;
  // For "C:7:DATA QUERY..." the head is found at 3, so one character from offset 2 gives the id
  // "7".
  c.id = body.substr(2, head - 2);
  const auto from =
      parseTerminalTime(body.substr(head + kCommandHead.size(), mid - head - kCommandHead.size()));
  const auto to = parseTerminalTime(body.substr(mid + kCommandMid.size()));
  if (!base::parseDecimalInt64(c.id) || !from || !to) return std::nullopt;
  c.from = *from;
  c.to = *to;
  return c;
}

// The order matters: status and body mean something only after the exchange itself worked, and the
// body counts only with status 200. Callers work out bodyOk beforehand, even for a failed request.
ErrorKind judge(const Reply& r, bool bodyOk) {
  if (r.error != ErrorKind::kNone) return r.error;
  if (r.status != 200) return ErrorKind::kStatus;
  return bodyOk ? ErrorKind::kNone : ErrorKind::kReply;
}

}  // namespace

// query_ is built from data_.serial, so data_ must stay declared before query_ in the class.
Terminal::Terminal(Simulation& sim, std::string serial, uint32_t seed,
                   std::optional<boost::asio::ip::address> source)
    : sim_(sim),
      stats_(sim.stats()),
      data_{std::move(serial), {}},
      query_("SN=" + encodeQueryValue(data_.serial)),
      conn_(sim.ioExecutor(), sim.server(),
            std::chrono::milliseconds(static_cast<int64_t>(sim.options().timeout * 1000)),
            source),
      timer_(sim.ioExecutor()),
      rng_(seed),
      backoff_(kFirstBackoff) {}

// May return before `t`, because wake() cancels the timer and the error is dropped. Callers must
// check stopping() or the time again afterwards.
asio::awaitable<void> Terminal::sleepUntil(Clock::time_point t) {
  if (t <= Clock::now()) co_return;
  boost::system::error_code ec;  // cancelled by wake()
  timer_.expires_at(t);
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Exponential gaps make punches arrive at random around a mean rate per minute: a pushRate of 6
// gives 0.1 per second, a mean gap of 10 seconds. The rate must be above zero, which run() checks
// before the first call.
Terminal::Clock::duration Terminal::nextPushGap() {
  std::exponential_distribution<double> gap(sim_.options().pushRate / 60.0);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(rng_)));
}

asio::awaitable<void> Terminal::run() {
  const Options& o = sim_.options();
  // Punches taken while the terminal had no contact; the first sync command collects them.
  std::uniform_int_distribution<int64_t> earlier(60, 3600);
  for (int i = 0; i < o.backlog; ++i) makePunch(base::nowUnix() - earlier(rng_));
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.pollInterval));
  // Terminals come up spread over one poll interval, so that their polls do not bunch.
  std::uniform_real_distribution<double> spread(0.0, o.pollInterval);
  co_await sleepUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(spread(rng_))));
  bool handshaken = false, failed = false;
  while (!sim_.stopping() && !(handshaken = co_await handshake())) {
    failed = true;
    co_await sleepUntil(Clock::now() + backoff_);
    // Waits grow 0.5, 1, 2, 4, 8 seconds and then stay at 8.
    backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
  }
  // Handshake failures must not lengthen the first wait after a failed upload.
  backoff_ = kFirstBackoff;

  auto nextPoll = Clock::now();
  // A time_point::max() event is never due, which is how pushes and retries are switched off in
  // the min() below.
  auto nextPush = o.pushRate > 0 ? Clock::now() + nextPushGap() : Clock::time_point::max();
  while (handshaken && !sim_.stopping()) {
    const auto due = std::min(std::min(nextPoll, nextPush), retryAt_);
    co_await sleepUntil(due);
    if (sim_.stopping()) break;
    const auto now = Clock::now();
    // A new punch goes first, and its delivery carries everything pending, so a retry that is also
    // due is covered by the same upload.
    if (now >= nextPush) {
      makePunch(base::nowUnix());
      nextPush = now + nextPushGap();
      co_await deliverPending();
    } else if (now >= nextPoll) {
      co_await poll();
      // Keeps the poll rhythm without catching up in a burst: with an interval of 30, a poll due
      // at 100 and done at 101 is followed at 130, one done at 135 by another at once.
      nextPoll = std::max(nextPoll + interval, Clock::now());
    } else if (now >= retryAt_) {
      co_await deliverPending();
    }
  }
  // Reached only once the simulation is stopping, so stop() has already set the deadline. It is
  // checked before each attempt, and an upload begun just ahead of it may finish later.
  while (!pending_.empty() && Clock::now() < sim_.drainDeadline()) {
    if (!co_await deliverPending()) co_await sleepUntil(std::min(retryAt_, sim_.drainDeadline()));
  }
  conn_.close();
  sim_.onTerminalDone(/*handshakeFailed=*/failed && !handshaken);
}

asio::awaitable<bool> Terminal::handshake() {
  Reply r = co_await conn_.request(
      http::verb::get, "/iclock/cdata?" + query_ + "&pushver=" + std::string(kProtocolVersion));
  // The line feed is part of the match, so a reply for serial "A10" does not pass for "A1".
  const ErrorKind e = judge(r, r.body.starts_with("GET OPTION FROM: " + data_.serial + "\n"));
  stats_.record(Route::kHandshake, e, r.micros);
  co_return e == ErrorKind::kNone;
}

asio::awaitable<void> Terminal::poll() {
  Reply r = co_await conn_.request(http::verb::get, "/iclock/getrequest?" + query_);
  const std::optional<Command> command = r.body == "OK" ? std::nullopt : parseCommand(r.body);
  const ErrorKind e = judge(r, r.body == "OK" || command.has_value());
  stats_.record(Route::kPoll, e, r.micros);
  if (e == ErrorKind::kNone) stats_.recordPollAnswer(command.has_value(), r.micros);
  if (e != ErrorKind::kNone || !command) co_return;

  std::vector<size_t> which;
  for (size_t i = 0; i < data_.punches.size(); ++i) {
    const int64_t t = data_.punches[i].unix;
    if (t >= command->from && t <= command->to) which.push_back(i);
  }
  bool ok = true;
  if (!which.empty()) {
    stats_.punches.commandLines += static_cast<int64_t>(which.size());
    ok = co_await upload(which, Route::kCommandUpload);
    // Punches that only this upload carried (the backlog) go out again after a back-off.
    if (!ok && !pending_.empty() && retryAt_ == Clock::time_point::max()) {
      retryAt_ = Clock::now() + backoff_;
    }
  }
  Reply d =
      co_await conn_.request(http::verb::post, "/iclock/devicecmd?" + query_,
                             "ID=" + command->id + "&Return=" + (ok ? "0" : "-1") + "&CMD=DATA");
  stats_.record(Route::kDeviceCmd, judge(d, d.body == "OK"), d.micros);
}

void Terminal::makePunch(int64_t now) {
  std::uniform_int_distribution<int> pick(1, kEmployees);
  for (int tries = 0; tries < kEmployees; ++tries) {
    const int employee = pick(rng_);
    // Employee numbers stay below 1024, so each pair of second and employee has its own key:
    // second 2 with employee 500 gives 2548, second 3 with employee 1 gives 3073. If every try
    // hits a taken pair, no punch is made.
    if (!used_.insert(static_cast<uint64_t>(now) * 1024 + static_cast<uint64_t>(employee)).second)
      continue;
    // Takes the size before the append, which is the new punch's index. Punches are never removed,
    // so indices stay valid.
    pending_.push_back(data_.punches.size());
    data_.punches.push_back(Punch{employee, now});
    ++stats_.punches.generated;
    ++stats_.pending;
    return;
  }
}

asio::awaitable<bool> Terminal::deliverPending() {
  if (pending_.empty()) co_return true;
  const std::vector<size_t> batch = pending_;  // upload() shrinks pending_
  if (co_await upload(batch, Route::kPush)) {
    backoff_ = kFirstBackoff;
    retryAt_ = Clock::time_point::max();
    co_return true;
  }
  // Uses the current back-off before doubling it, so the first retry comes after 500 ms.
  retryAt_ = Clock::now() + backoff_;
  backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxBackoff);
  co_return false;
}

// `which` is held by reference across the request, so the caller must keep the vector alive until
// this coroutine ends.
asio::awaitable<bool> Terminal::upload(const std::vector<size_t>& which, Route route) {
  std::string body;
  for (size_t i : which) {
    Punch& p = data_.punches[i];
    body += std::to_string(p.employee);
    body += '\t';
    body += base::getTimestampInTerminalFormat(p.unix);
    body += "\t1\t0\n";  // verify mode and work code
    // Marked before the request goes out: if the reply is lost, the next upload counts the line as
    // re-sent. Punches already acknowledged, sent again for a command, count as neither.
    if (!p.sent) {
      p.sent = true;
      ++stats_.punches.sent;
    } else if (!p.acked) {
      ++stats_.punches.resent;
    }
  }
  Reply r = co_await conn_.request(http::verb::post, "/iclock/cdata?" + query_ + "&table=ATTLOG",
                                   std::move(body));
  // The reply must confirm the exact number of lines, "OK:3" for three punches; any other count
  // leaves the whole batch unacknowledged.
  const ErrorKind e = judge(r, r.body == "OK:" + std::to_string(which.size()));
  stats_.record(route, e, r.micros);
  if (e != ErrorKind::kNone) co_return false;
  for (size_t i : which) {
    Punch& p = data_.punches[i];
    if (p.acked) continue;
    p.acked = true;
    ++stats_.punches.acknowledged;
    --stats_.pending;
  }
  std::erase_if(pending_, [this](size_t i) { return data_.punches[i].acked; });
  // With nothing pending a retry time must not remain, or run() would keep finding it due.
  if (pending_.empty()) retryAt_ = Clock::time_point::max();
  // Comes after the counters are updated, because the simulation compares them with the punch
  // target and may stop the run within this call.
  sim_.onAcknowledged();
  co_return true;
}

}  // namespace velto::sim

// The serving lanes of a server and the watchdog that adds a thread to a lane whose threads
// all sleep in handlers, up to the ceiling.
#include "http/serving_threads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/log.h"

namespace velto::http {

namespace {

// The serving thread this is, if any: its owner and its busy marks.
thread_local const ServingThreads* currentOwner = nullptr;
thread_local std::atomic<uint64_t>* currentMarks = nullptr;

}  // namespace

ServingThreads::ServingThreads(Options options) : options_(options) {
  const size_t lanes = options_.lanes > 0 ? options_.lanes : 1;
  for (size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
  watchdog_ = std::thread(&ServingThreads::watch, this);
}

ServingThreads::~ServingThreads() { stop(); }

boost::asio::io_context& ServingThreads::nextContext() {
  return context(turn_.fetch_add(1, std::memory_order_relaxed) % lanes_.size());
}

void ServingThreads::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  for (auto& lane : lanes_) startThread(*lane, true);
}

void ServingThreads::runHere() {
  Lane& first = *lanes_.front();
  SlotList::iterator self;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    for (size_t i = 1; i < lanes_.size(); ++i) startThread(*lanes_[i], true);
    self = first.slots.emplace(first.slots.end());
  }
  serve(first, self, true);
  std::lock_guard<std::mutex> lock(mutex_);
  first.slots.erase(self);
}

void ServingThreads::interrupt() {
  for (auto& lane : lanes_) lane->ioc.stop();
}

void ServingThreads::stop() {
  std::lock_guard<std::mutex> stopLock(stopMutex_);
  SlotList running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    watchdogWake_.notify_all();
    // Threads keep their slots (list nodes move without being copied); the one serving in
    // runHere() has no std::thread and removes its own slot.
    for (auto& lane : lanes_) {
      for (auto it = lane->slots.begin(); it != lane->slots.end();) {
        auto next = std::next(it);
        if (it->thread.joinable()) running.splice(running.end(), lane->slots, it);
        it = next;
      }
    }
  }
  interrupt();
  if (watchdog_.joinable()) watchdog_.join();
  for (Slot& slot : running) slot.thread.join();
}

size_t ServingThreads::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return aliveThreads();
}

ServingThreads::Busy::Busy(ServingThreads& threads)
    : threads_(threads), marks_(currentOwner == &threads ? currentMarks : nullptr) {
  if (!marks_) return;
  marks_->fetch_add(1);  // odd: inside a handler
  // Paired with the watchdog's announcement before it sleeps: one of the two sees the other.
  if (threads_.watchdogAsleep_.load()) threads_.wakeWatchdog();
}

ServingThreads::Busy::~Busy() {
  if (marks_) marks_->fetch_add(1, std::memory_order_release);
}

void ServingThreads::startThread(Lane& lane, bool first) {
  // Started under the lock, so that the thread finds its slot filled in.
  auto slot = lane.slots.emplace(lane.slots.end());
  try {
    slot->thread = std::thread(&ServingThreads::serve, this, std::ref(lane), slot, first);
  } catch (const std::system_error&) {
    lane.slots.erase(slot);  // the lane waits for its thread that comes free
  }
}

// A lane's first thread runs its context until it stops; another one leaves after idleTimeout
// without a handler to run, or after a handler when the lane has another free thread.
void ServingThreads::serve(Lane& lane, SlotList::iterator slot, bool first) {
  currentOwner = this;
  currentMarks = &slot->marks;
  slot->tid.store(static_cast<int>(::gettid()));
  for (;;) {
    try {
      if (first) {
        lane.ioc.run();
        break;
      }
      const size_t ran = lane.ioc.run_one_for(options_.idleTimeout);
      if (lane.ioc.stopped()) break;
      // Under steady traffic an extra thread is seldom idle for long, so it also leaves as
      // soon as another thread of the lane is free to take the next event.
      std::lock_guard<std::mutex> lock(mutex_);
      if (ran == 0 || freeThreads(lane) > 1) {
        slot->finished = true;
        break;
      }
    } catch (const std::exception& e) {
      // A completion handler that throws (say, out of memory) loses its own connection only.
      base::logLine(std::string("http: connection dropped: ") + e.what());
    }
  }
  currentOwner = nullptr;
  currentMarks = nullptr;
}

void ServingThreads::wakeWatchdog() {
  std::lock_guard<std::mutex> lock(mutex_);
  watchdogAsleep_.store(false);
  watchdogWake_.notify_one();
}

size_t ServingThreads::freeThreads(const Lane& lane) {
  size_t free = 0;
  for (const Slot& slot : lane.slots) {
    if (!slot.finished && slot.marks.load() % 2 == 0) ++free;
  }
  return free;
}

size_t ServingThreads::aliveThreads() const {
  size_t alive = 0;
  for (const auto& lane : lanes_) {
    for (const Slot& slot : lane->slots) alive += slot.finished ? 0 : 1;
  }
  return alive;
}

bool ServingThreads::anyBusy() const {
  for (const auto& lane : lanes_) {
    for (const Slot& slot : lane->slots) {
      if (!slot.finished && slot.marks.load() % 2 == 1) return true;
    }
  }
  return false;
}

// Sleeps while no handler runs. Otherwise looks every stallTimeout: a lane whose threads are
// all still inside the handlers they were in at the last look, and asleep there, gets one more
// thread for the connections that wait, while the ceiling allows.
void ServingThreads::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  const size_t ceiling = std::max(options_.maxThreads, lanes_.size());
  while (!stopping_) {
    joinFinished(lock);
    if (!anyBusy()) {
      watchdogAsleep_.store(true);
      if (!anyBusy()) {
        watchdogWake_.wait(lock, [this] { return !watchdogAsleep_.load() || stopping_; });
      }
      watchdogAsleep_.store(false);
      continue;
    }
    for (auto& lane : lanes_) {
      for (Slot& slot : lane->slots) slot.marksAtLastLook = slot.marks.load();
    }
    if (options_.waitBetweenLooks) {
      lock.unlock();
      options_.waitBetweenLooks(options_.stallTimeout);
      lock.lock();
    } else {
      watchdogWake_.wait_for(lock, options_.stallTimeout, [this] { return stopping_; });
    }
    if (stopping_) break;
    for (const auto& lane : lanes_) {
      if (aliveThreads() >= ceiling) break;
      if (!sameHandlers(*lane)) continue;
      // /proc is read without the lock: a handler that is just entering or leaving takes it.
      const std::vector<int> tids = threadIds(*lane);
      lock.unlock();
      const bool asleep = allAsleep(tids);
      lock.lock();
      if (stopping_) break;
      if (asleep && sameHandlers(*lane)) startThread(*lane, false);
    }
  }
}

// A thread started since the last look has no odd marks from then, so it counts as moved on.
bool ServingThreads::sameHandlers(const Lane& lane) {
  bool any = false;
  for (const Slot& slot : lane.slots) {
    if (slot.finished) continue;
    const uint64_t marks = slot.marks.load();
    if (marks % 2 == 0 || marks != slot.marksAtLastLook) return false;
    any = true;
  }
  return any;
}

std::vector<int> ServingThreads::threadIds(const Lane& lane) {
  std::vector<int> tids;
  for (const Slot& slot : lane.slots) {
    if (!slot.finished) tids.push_back(slot.tid.load());
  }
  return tids;
}

// Reads each thread's scheduling state from /proc: 'S' (waiting) or 'D' (waiting on a
// device) is asleep; 'R' is running or waiting for a core.
bool ServingThreads::allAsleep(const std::vector<int>& tids) {
  for (const int tid : tids) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    char text[512];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    // "tid (name) S ...": the name may hold anything, so the state follows the last ')'.
    const std::string_view stat(text, static_cast<size_t>(n));
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'S' && state != 'D') return false;
  }
  return true;
}

void ServingThreads::joinFinished(std::unique_lock<std::mutex>& lock) {
  SlotList done;
  for (auto& lane : lanes_) {
    for (auto it = lane->slots.begin(); it != lane->slots.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), lane->slots, it);
      it = next;
    }
  }
  if (done.empty()) return;
  // These threads are past their last use of the shared state; joining them takes no time.
  lock.unlock();
  for (Slot& slot : done) slot.thread.join();
  lock.lock();
}

}  // namespace velto::http

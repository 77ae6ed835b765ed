// The limit on full-table scans.
#include "store/views/scan_limiter.h"

#include <thread>

namespace velto::store {

ScanSlot::~ScanSlot() {
  if (owner_ != nullptr) owner_->release();
}

ScanLimiter::ScanLimiter(unsigned slots) {
  const unsigned cores = std::thread::hardware_concurrency();
  free_ = slots != 0 ? slots : (cores != 0 ? cores : 1);
}

ScanSlot ScanLimiter::forRequest(Wait wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool giveUpOnIndex = wait == Wait::kUntilIndexReady;
  const auto indexAnswers = [&] { return giveUpOnIndex && offer_ == IndexOffer::kAnswers; };
  changed_.wait(lock, [&] {
    return (free_ > 0 && !buildWaiting_ && !(giveUpOnIndex && offer_ == IndexOffer::kSoon)) ||
           indexAnswers() || stopped_;
  });
  if (indexAnswers() || stopped_) return ScanSlot();
  --free_;
  return ScanSlot(this);
}

ScanSlot ScanLimiter::forBuild() {
  std::unique_lock<std::mutex> lock(mutex_);
  buildWaiting_ = true;
  changed_.wait(lock, [&] { return free_ > 0 || stopped_; });
  buildWaiting_ = false;
  changed_.notify_all();
  if (stopped_) return ScanSlot();
  --free_;
  return ScanSlot(this);
}

ScanSlot ScanLimiter::ifFree() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (free_ == 0 || stopped_) return ScanSlot();
  --free_;
  return ScanSlot(this);
}

void ScanLimiter::follow(IndexOffer offer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offer_ == offer) return;
    offer_ = offer;
  }
  changed_.notify_all();
}

void ScanLimiter::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool ScanLimiter::buildWaits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buildWaiting_;
}

void ScanLimiter::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
  }
  changed_.notify_all();
}

}  // namespace velto::store

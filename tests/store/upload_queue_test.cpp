// The group commit's queue: uploads that arrive while a batch is written form the next
// batch together, whatever their terminals, and each caller gets its own batch's result.
#include "store/upload_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace velto::store {
namespace {

TEST(UploadQueue, UploadsArrivingDuringAWriteFormTheNextBatch) {
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);  // the first batch's write waits on it
  std::vector<std::vector<std::string>> batches;
  std::mutex batchesMutex;
  UploadQueue queue([&](const std::vector<PendingUpload*>& batch) {
    {
      std::lock_guard<std::mutex> lock(batchesMutex);
      batches.emplace_back();
      for (PendingUpload* u : batch) batches.back().emplace_back(u->serialNumber);
    }
    std::lock_guard<std::mutex> wait(gate);
    for (PendingUpload* u : batch) {
      u->result = u->serialNumber == "C" ? base::Status(1, 1, "refused") : base::Status::ok();
    }
  });
  const std::vector<Punch> punches{Punch{"1", "d", "t", 1}};
  const std::string serials[] = {"A", "B", "C", "B"};
  std::vector<std::vector<bool>> flags(4);
  std::vector<base::Status> results(4);
  std::vector<PendingUpload> uploads;
  for (int i = 0; i < 4; ++i) uploads.push_back({serials[i], &punches, &flags[i], {}});
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = queue.store(uploads[0]); });
  for (;;) {  // the first caller is writing its batch of one
    std::lock_guard<std::mutex> lock(batchesMutex);
    if (!batches.empty()) break;
  }
  for (int i = 1; i < 4; ++i) callers.emplace_back([&, i] { results[i] = queue.store(uploads[i]); });
  while (queue.queued() < 3) std::this_thread::yield();
  held.unlock();
  for (auto& c : callers) c.join();

  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"A"});
  std::sort(batches[1].begin(), batches[1].end());
  EXPECT_EQ(batches[1], (std::vector<std::string>{"B", "B", "C"}));
  EXPECT_TRUE(results[0].isOk());
  EXPECT_TRUE(results[1].isOk());
  EXPECT_FALSE(results[2].isOk());
  EXPECT_TRUE(results[3].isOk());
}

}  // namespace
}  // namespace velto::store

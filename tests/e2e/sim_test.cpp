// The terminal simulator against the real service: a short run of 20 terminals whose
// acknowledged punches must each be stored exactly once, and a verification that must
// notice a punch the store does not hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process.h"

namespace velto::e2e {
namespace {

struct SimRun {
  int status = -1;  // exit status, -1 on a signal or when it ran too long
  std::string out;  // standard output, then standard error
};

SimRun runSim(std::vector<std::string> args, const TempDir& dir) {
  const std::string out = dir.file("sim.out"), err = dir.file("sim.err");
  args.insert(args.begin(), VELTO_SIM_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  SimRun run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = readFile(out) + readFile(err);
  return run;
}

// The number after `key` in the summary, or -1.
long long summaryValue(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

class Simulator : public OwnNetworkTest {};

TEST_F(Simulator, StoresEveryAcknowledgedPunchOnceAndNoticesAMissingOne) {
  ASSERT_EQ(::access(VELTO_SIM_BINARY, X_OK), 0) << "build the velto-sim target first";
  TempDir dir;
  VeltoProcess velto(VELTO_BINARY, dir.path());
  ASSERT_TRUE(velto.waitReady()) << velto.stderrText();

  const std::string saved = dir.file("punches.txt");
  const SimRun run = runSim({"--terminals", "20", "--duration", "5", "--poll-interval", "1",
                             "--push-rate", "30", "--verify", "--save", saved},
                            dir);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_GT(summaryValue(run.out, "acknowledged="), 0) << run.out;
  EXPECT_EQ(summaryValue(run.out, "missing="), 0) << run.out;
  EXPECT_EQ(summaryValue(run.out, "doubled="), 0) << run.out;

  // A punch that no terminal ever uploaded, claimed as acknowledged.
  std::ofstream(saved, std::ios::app) << "SIM-0001\t7\t1000000000\tacked\n";
  const SimRun check = runSim({"--verify-only", saved}, dir);
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_EQ(summaryValue(check.out, "missing="), 1) << check.out;
  EXPECT_EQ(summaryValue(check.out, "doubled="), 0) << check.out;
}

}  // namespace
}  // namespace velto::e2e

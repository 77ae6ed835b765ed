// Runs the real velto binary in a directory of its own, with its standard output and
// standard error kept in files, for end-to-end tests. velto's port is fixed, so each test
// runs on a network of its own (OwnNetworkTest): the tests run side by side, and neither
// see each other's velto nor one the host runs on the same port.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace velto::e2e {

inline constexpr int kPort = 8081;

// Moves the calling thread into a new network namespace whose only interface is the loopback,
// up. Everything the test starts or opens after it (velto, velto-sim, its own sockets and
// threads) is inside it. Where the process may not make one (not root), it first becomes root
// of a user namespace of its own, which the kernel allows only while the process has a single
// thread. Gives the reason when neither works.
std::optional<std::string> enterOwnNetwork();

// The fixture of every end-to-end test: a fresh network per test, or the test is skipped with
// the reason it could not have one.
class OwnNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// A fresh directory under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class VeltoProcess {
 public:
  // Starts `binary` with `dir` as its working directory.
  VeltoProcess(const std::string& binary, const std::string& dir);
  ~VeltoProcess();  // kills it if still running

  // Waits until the port accepts connections; false if the process ended first or time ran out.
  bool waitReady(std::chrono::seconds limit = std::chrono::seconds(20));
  // Waits for the process to end; gives its exit status, or nothing on a signal or timeout.
  std::optional<int> waitExit(std::chrono::seconds limit = std::chrono::seconds(20));
  void terminate();
  // Sends `signal` (SIGTERM: as a service manager stops it) and waits for the process to end.
  void stopWith(int signal);

  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A connection to 127.0.0.1:port, or -1.
int connectLoopback(int port = kPort);

// Sends one raw request to 127.0.0.1:port and reads until the server closes.
std::string rawExchange(const std::string& request, int port = kPort);

std::string readFile(const std::string& path);

}  // namespace velto::e2e

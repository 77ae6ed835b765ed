#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velto::e2e {
namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<std::string> writeProcFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  if (!out) return failed("writing " + path);
  return std::nullopt;
}

// Root inside a new user namespace, mapped onto the caller's own user and group, so that the
// process may make network namespaces without privileges outside.
std::optional<std::string> becomeRootOfOwnUserNamespace() {
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  if (::unshare(CLONE_NEWUSER) != 0) return failed("unshare(CLONE_NEWUSER)");
  if (auto why = writeProcFile("/proc/self/setgroups", "deny")) return why;
  if (auto why = writeProcFile("/proc/self/uid_map", "0 " + uid + " 1\n")) return why;
  return writeProcFile("/proc/self/gid_map", "0 " + gid + " 1\n");
}

// A new network namespace has its loopback interface down: 127.0.0.1 works once it is up.
std::optional<std::string> bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> why;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    why = failed("reading the flags of lo");
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) why = failed("bringing lo up");
  }
  ::close(fd);
  return why;
}

}  // namespace

std::optional<std::string> enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) return failed("unshare(CLONE_NEWNET)");
    const std::string denied = failed("unshare(CLONE_NEWNET)");
    if (auto why = becomeRootOfOwnUserNamespace()) {
      return denied + ", and no user namespace instead (" + *why +
             "): run as root or allow unprivileged user namespaces";
    }
    if (::unshare(CLONE_NEWNET) != 0) return failed("unshare(CLONE_NEWNET) in a user namespace");
  }
  return bringLoopbackUp();
}

void OwnNetworkTest::SetUp() {
  if (auto why = enterOwnNetwork()) GTEST_SKIP() << "no network of the test's own: " << *why;
  // A fresh network: no velto, of another test or of the host, answers on its port.
  const int fd = connectLoopback(kPort);
  if (fd >= 0) ::close(fd);
  ASSERT_LT(fd, 0) << "something already listens on port " << kPort << " in the test's network";
}

// Gives a connected socket that the caller must close, or -1.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velto-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

VeltoProcess::VeltoProcess(const std::string& binary, const std::string& dir) : dir_(dir) {
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child leaves through _exit so that it does not run the test program's exit handlers or
    // flush its copied buffers.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

VeltoProcess::~VeltoProcess() {
  if (!exited_) {
    terminate();
    waitExit();
  }
}

bool VeltoProcess::waitReady(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // This reaps the child and drops its status, so a later waitExit gives nothing. A test that
    // wants the status must call waitExit alone.
    if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    const int fd = connectLoopback(kPort);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> VeltoProcess::waitExit(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited_ && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void VeltoProcess::terminate() {
  if (!exited_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void VeltoProcess::stopWith(int signal) {
  if (!exited_ && pid_ > 0) ::kill(pid_, signal);
  waitExit();
}

std::string VeltoProcess::stdoutText() const { return readFile(dir_ + "/stdout.txt"); }
std::string VeltoProcess::stderrText() const { return readFile(dir_ + "/stderr.txt"); }

// Returns only when the server closes or the connection fails, so the request should ask for the
// connection to be closed.
std::string rawExchange(const std::string& request, int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[8192];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velto::e2e

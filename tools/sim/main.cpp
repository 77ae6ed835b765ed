// velto-sim: plays many attendance terminals against a velto server, then reports what
// happened and, with --verify, checks the server's store. See --help.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <exception>

#include "hold.h"
#include "options.h"
#include "punch_log.h"
#include "simulation.h"
#include "verify.h"

namespace {

namespace asio = boost::asio;
using velto::sim::Options;

// Each terminal or held connection needs a descriptor; lift the soft limit as far as allowed.
void raiseFileLimit(rlim_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
  // An unprivileged process can't pass the hard limit: with 10064 wanted and a hard limit of 4096,
  // the soft limit becomes 4096. A failure of the call below is not reported, and the run goes on
  // with the old limit.
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

// Blocks until the name is resolved and gives the first address found; the others are not tried.
std::optional<asio::ip::tcp::endpoint> resolve(const Options& o) {
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  const auto results = resolver.resolve(o.host, std::to_string(o.port), ec);
  if (ec || results.empty()) {
    std::fprintf(stderr, "velto-sim: cannot resolve %s: %s\n", o.host.c_str(),
                 ec.message().c_str());
    return std::nullopt;
  }
  return results.begin()->endpoint();
}

// Checks all terminals over one connection on an io_context of its own, blocking until done. An
// exception in the coroutine is rethrown by the handler and leaves through ioc.run().
velto::sim::VerifyResult verify(const Options& o, asio::ip::tcp::endpoint server,
                                const std::vector<velto::sim::TerminalPunches>& terminals,
                                velto::sim::Stats& stats) {
  asio::io_context ioc;
  velto::sim::HttpConnection conn(
      ioc.get_executor(), server,
      std::chrono::milliseconds(static_cast<int64_t>(o.timeout * 1000)));
  velto::sim::VerifyResult result;
  asio::co_spawn(ioc, velto::sim::verifyAll(conn, terminals, stats),
                 [&result](std::exception_ptr e, velto::sim::VerifyResult r) {
                   if (e) std::rethrow_exception(e);
                   result = r;
                 });
  ioc.run();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  const auto options = velto::sim::parseOptions(argc, argv, exitCode);
  if (!options) return exitCode;
  const Options& o = *options;
  const auto server = resolve(o);
  if (!server) return 2;
  // A process either holds connections or plays terminals, so the larger count is enough; 64 more
  // are left for other descriptors.
  raiseFileLimit(static_cast<rlim_t>(std::max(o.terminals, o.hold)) + 64);

  // Hold mode is tested first, so --hold wins over --verify-only and --verify.
  if (o.hold > 0) return velto::sim::runHold(o, *server);

  velto::sim::Stats stats;
  if (o.verifyOnly) {
    std::string error;
    const auto terminals = velto::sim::loadPunches(o.loadFile, error);
    if (!terminals) {
      std::fprintf(stderr, "velto-sim: %s\n", error.c_str());
      return 2;
    }
    const auto result = verify(o, *server, *terminals, stats);
    std::fputs(stats.report().c_str(), stdout);
    std::fputs(result.report().c_str(), stdout);
    return result.ok() ? 0 : 1;
  }

  asio::io_context ioc;
  velto::sim::Simulation sim(ioc, o, *server);
  sim.run();
  const auto terminals = sim.punches();
  // Timeouts and closed connections don't fail the run by themselves, since a later upload may
  // still deliver the punches; what is left pending does.
  bool ok = sim.handshakeFailures() == 0 && sim.stats().pending == 0 &&
            sim.stats().errorsOf(velto::sim::ErrorKind::kReply) == 0;
  // Saving comes before verification, so the file exists even if that throws. A failed save still
  // lets verification run, but the exit status becomes 1.
  if (!o.saveFile.empty() && !velto::sim::savePunches(o.saveFile, terminals)) {
    std::fprintf(stderr, "velto-sim: cannot write %s\n", o.saveFile.c_str());
    ok = false;
  }
  std::optional<velto::sim::VerifyResult> verified;
  if (o.verify) {
    // Verification is handed the run's own stats, so the report must be printed after it to
    // include what it adds.
    verified = verify(o, *server, terminals, sim.stats());
    ok = ok && verified->ok();
  }
  std::printf("terminals=%d handshake-failures=%d\n", o.terminals, sim.handshakeFailures());
  std::fputs(sim.stats().report().c_str(), stdout);
  if (verified) std::fputs(verified->report().c_str(), stdout);
  std::printf("result: %s\n", ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}

// velto-web: the operators' page and the integrators' JSON API beside velto, reading adms.db
// read-only as another program does (velto-web(1), docs/web.md).
#include <boost/program_options.hpp>

#include <cstdio>
#include <iostream>

#include "http/router.h"
#include "http/server.h"
#include "page_files.h"
#include "store_file.h"
#include "web_api.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitServing = 1;

std::string defaultChartJs() {
  for (const char* p : {"/usr/share/javascript/chart.js/chart.umd.min.js",
                        "/usr/share/javascript/chart.js/chart.min.js",
                        "/usr/share/javascript/chart.js/chart.umd.js",
                        "/usr/share/javascript/chart.js/chart.js"}) {
    if (std::FILE* f = std::fopen(p, "rb")) {
      std::fclose(f);
      return p;
    }
  }
  return "/usr/share/javascript/chart.js/chart.min.js";
}

}  // namespace

int main(int argc, char** argv) {
  namespace po = boost::program_options;
  using namespace velto;
  std::string db, listen, staticDir, chartJs, veltoAddr;
  int port = 0;
  int64_t silentAfter = 0, sweepRows = 0;
  po::options_description options("velto-web options");
  options.add_options()
      ("help,h", "print this help")
      ("db", po::value(&db)->default_value(admin::defaultDbPath()), "the store file, read-only")
      ("listen", po::value(&listen)->default_value("127.0.0.1"), "address to listen on")
      ("port", po::value(&port)->default_value(8082), "TCP port")
      ("static-dir", po::value(&staticDir)->default_value("/usr/share/velto-web"),
       "directory of index.html, app.js and style.css")
      ("chart-js", po::value(&chartJs)->default_value(defaultChartJs()), "the chart library's file")
      ("velto", po::value(&veltoAddr)->default_value("127.0.0.1:8081"),
       "host:port where velto answers (for /healthz)")
      ("silent-after", po::value(&silentAfter)->default_value(600),
       "seconds without a sync after which a terminal is silent")
      ("sweep-rows", po::value(&sweepRows)->default_value(4096),
       "rowids checked again per round for other programs' changes");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velto-web: %s\n", e.what());
    return kExitUsage;
  }
  if (vm.count("help")) {
    std::cout << "usage: velto-web [options]\n" << options;
    return 0;
  }
  const size_t colon = veltoAddr.rfind(':');
  if (colon == std::string::npos || port <= 0 || port > 65535 || silentAfter < 0 || sweepRows < 1) {
    std::fprintf(stderr, "velto-web: bad --velto, --port, --silent-after or --sweep-rows\n");
    return kExitUsage;
  }
  web::WebOptions webOptions;
  webOptions.silentAfter = silentAfter;
  webOptions.veltoHost = veltoAddr.substr(0, colon);
  webOptions.veltoPort = static_cast<uint16_t>(std::stoi(veltoAddr.substr(colon + 1)));

  static web::SharedFigures shared;
  static web::StoreFollower follower(db, shared, web::FollowerOptions{.sweepRows = sweepRows});
  static web::ReadConnections connections(db);
  static web::WebApi api(shared, follower, connections, webOptions);
  static web::PageFiles page(staticDir, chartJs);
  static http::Router router;
  api.registerRoutes(router);
  page.registerRoutes(router, [](const std::string& route, int status) { api.counters().count(route, status); });
  follower.start();

  static http::Server server(router, http::ServerOptions{.host = listen, .port = static_cast<uint16_t>(port)});
  base::Status served = server.listen();
  if (!served.isOk()) {
    std::fprintf(stderr, "velto-web: %s\n", served.message().c_str());
    return kExitServing;
  }
  std::printf("velto-web: serving %s on %s:%d (%zu page files)\n", db.c_str(), listen.c_str(), port, page.loaded());
  std::fflush(stdout);
  served = server.run();
  std::fprintf(stderr, "velto-web: %s\n", served.message().c_str());
  std::_Exit(kExitServing);
}

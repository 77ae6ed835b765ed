// The pause between attempts after temporary accept failures.
#include "http/accept_retry.h"

#include <cerrno>

namespace velto::http {

// The category is checked first because the same number in another category names a different
// error, which must not be retried.
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:  // a firewall rule refused the connection
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  constexpr std::chrono::milliseconds kFirst{5};
  constexpr std::chrono::milliseconds kMax{1000};
  // A zero or negative pause starts the series afresh; otherwise it doubles up to the cap: 5, 10,
  // 20 and so on to 640, then 1000, since 1280 is over it.
  if (previous.count() <= 0) return kFirst;
  return std::min(previous * 2, kMax);
}

std::string formatDelay(std::chrono::milliseconds delay) {
  const long long ms = delay.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const long long fraction = ms % 1000; fraction != 0) {
    // Adding 1000 keeps leading zeros: for 1050 ms the fraction 50 becomes "1050", then "050",
    // then "05", giving "1.05s". The fraction is not zero here, so stripping zeros stops before
    // the text is empty.
    std::string digits = std::to_string(fraction + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

}  // namespace velto::http

// Collects what the protocol parser finds in a request.
#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "http/headers.h"

namespace velto::http {

RequestParser::RequestParser() {
  // The session decides the head-size limit on the head as sent (judgeHeadSize) and gives the
  // parser whole heads only; normalised, such a head may have grown by a carriage return per
  // line. The parser refuses nothing that the session let through.
  header_limit(static_cast<std::uint32_t>(kNormalizedHeaderLimit));
  body_limit(boost::none);  // handlers take uploads of any size
}

std::optional<std::string_view> RequestParser::field(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void RequestParser::on_request_impl(verb, sv method, sv target, int version, error_code&) {
  method_.assign(method);
  target_.assign(target);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(field_type, sv name, sv value, error_code&) {
  fields_.emplace_back(name, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A modest reservation saves re-allocations for the usual small uploads; the announced
  // length itself is not trusted (a client may announce gigabytes).
  constexpr std::uint64_t kMaxReserve = 1 << 20;
  if (length && !body_.discard) {
    body_.data.reserve(static_cast<size_t>(std::min(*length, kMaxReserve)));
  }
}

std::size_t RequestParser::on_body_impl(sv data, error_code&) { return take(data); }

void RequestParser::on_chunk_header_impl(std::uint64_t, sv extensions, error_code& ec) {
  // The protocol parser lets any byte through inside a quoted extension value, a line feed
  // included; a reader that ends lines there would frame the body differently. No control
  // character but the tab is allowed in an extension.
  for (const char c : extensions) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      ec = boost::beast::http::error::bad_chunk_extension;
      return;
    }
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, sv data, error_code&) {
  return take(data);
}

std::size_t RequestParser::take(std::string_view data) {
  if (!body_.discard) body_.data.append(data);
  body_.received += data.size();
  return data.size();
}

}  // namespace velto::http

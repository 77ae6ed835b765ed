// The steps of admitHead, in the order in which their refusals take precedence.
#include "http/head_admission.h"

#include <boost/asio/buffer.hpp>

#include "http/dispatch.h"

namespace velto::http {

HeadVerdict admitHead(std::string_view head, RequestParser& parser, std::string& path) {
  const NormalizedHead normalized = normalizeHead(head);
  // A head refused here never reaches the parser, so this verdict wins over any parse or field
  // error.
  if (normalized.verdict != HeadVerdict::kAccept) return normalized.verdict;
  const std::string_view text = normalized.text.empty() ? head : normalized.text;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  // The head is given in one piece, so a parser still waiting for more has not been given a
  // complete header, even without an error.
  if (ec || !parser.is_header_done()) return HeadVerdict::kBadRequest;
  if (const HeadVerdict fields = checkFields(parser.version(), parser.fields());
      fields != HeadVerdict::kAccept) {
    return fields;
  }
  const std::optional<RequestTarget> target = splitTarget(parser.target());
  if (!target) return HeadVerdict::kBadRequest;
  // Decoding follows the split: in "/a%3Fb?c" the escaped "?" stays in the path "/a?b" and does
  // not start the query.
  std::optional<std::string> decoded = decodePath(target->path);
  if (!decoded) return HeadVerdict::kBadRequest;
  // The caller's path is written only on acceptance; a refusal leaves it as it was.
  path = std::move(*decoded);
  return HeadVerdict::kAccept;
}

}  // namespace velto::http

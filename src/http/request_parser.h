// The request parser of a session: request line and header fields as sent (the session has
// framed and normalised the head and enforces its limit), and the body kept for a handler that
// reads it or counted and dropped when the server drains what a handler left unread. Used by one
// thread at a time.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_head.h"

namespace velto::http {

struct BodySink {
  std::string data;       // kept bytes, unless `discard`
  uint64_t received = 0;  // every body byte parsed so far
  bool discard = false;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }  // 10 or 11
  // The first value of `name`, compared without case.
  std::optional<std::string_view> field(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  BodySink& body() { return body_; }
  const BodySink& body() const { return body_; }

 private:
  using error_code = boost::beast::error_code;
  using verb = boost::beast::http::verb;
  using field_type = boost::beast::http::field;
  using sv = boost::beast::string_view;

  void on_request_impl(verb, sv method, sv target, int version, error_code&) override;
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(field_type, sv name, sv value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(sv data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, sv extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, sv data, error_code&) override;
  void on_finish_impl(error_code&) override {}

  std::size_t take(std::string_view data);

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  std::vector<std::pair<std::string, std::string>> fields_;
  BodySink body_;
};

}  // namespace velto::http

// In-memory stand-ins for a handler's request and response, so handlers run without a
// socket. The response mimics the server's rule that the header goes out once more than
// 2048 body bytes were written in all.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace velto::testing {

class FakeRequest : public http::Request {
 public:
  explicit FakeRequest(std::string rawQuery, std::string remoteAddr = "192.0.2.7:40312")
      : target_("/records?" + rawQuery),
        rawQuery_(std::move(rawQuery)),
        remoteAddr_(std::move(remoteAddr)),
        query_(http::parseQuery(rawQuery_)) {}

  std::string_view method() const override { return "GET"; }
  std::string_view target() const override { return target_; }
  std::string_view path() const override { return "/records"; }
  std::string_view rawQuery() const override { return rawQuery_; }
  const http::QueryValues& query() const override { return query_; }
  std::optional<std::string_view> header(std::string_view) const override { return std::nullopt; }
  std::string_view remoteAddr() const override { return remoteAddr_; }
  unsigned version() const override { return 11; }
  std::optional<std::string> readBody(std::string*) override {
    ADD_FAILURE() << "the request body was read";
    return std::nullopt;
  }

 private:
  std::string target_;
  std::string rawQuery_;
  std::string remoteAddr_;
  http::QueryValues query_;
};

class FakeResponse : public http::ResponseWriter {
 public:
  static constexpr size_t kBufferedBodyLimit = 2048;

  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (!status_) status_ = status;
  }
  void write(std::string_view data) override {
    body_.append(data);
    writes_.push_back(data.size());
    if (body_.size() > kBufferedBodyLimit) headerSent_ = true;
  }
  bool headerSent() const override { return headerSent_; }
  void sendAfter(std::function<void(Release release)> start) override { hold_ = std::move(start); }
  // Whether the handler held its reply back.
  bool held() const { return static_cast<bool>(hold_); }

  int status() const { return status_.value_or(200); }
  const std::string& body() const { return body_; }
  // Sizes of the single write calls, in order.
  const std::vector<size_t>& writes() const { return writes_; }
  const http::Headers& headers() const { return headers_; }

 private:
  http::Headers headers_;
  std::optional<int> status_;
  std::string body_;
  std::vector<size_t> writes_;
  bool headerSent_ = false;
  std::function<void(Release release)> hold_;
};

}  // namespace velto::testing

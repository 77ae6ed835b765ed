// The outcome of an operation that can fail: a code (0 is success), an extended code
// and a human-readable text. Nothing in base/ or store/ throws; they return these.
#pragma once

#include <string>
#include <utility>

namespace velto::base {

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(int code, int extendedCode, std::string message)
      : code_(code), extendedCode_(extendedCode), message_(std::move(message)) {}

  static Status ok() { return Status(); }

  bool isOk() const { return code_ == 0; }
  int code() const { return code_; }
  int extendedCode() const { return extendedCode_; }
  const std::string& message() const { return message_; }

 private:
  int code_ = 0;
  int extendedCode_ = 0;
  std::string message_;
};

}  // namespace velto::base

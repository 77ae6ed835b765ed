// An ordered multimap of HTTP header fields; names compare without regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::http {

class Headers {
 public:
  // Replaces every value of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  // Appends `value` to the values of `name`.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  std::vector<std::string_view> values(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace velto::http

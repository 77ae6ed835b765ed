// Query-string parsing as every handler reads it: pairs cut at "&", key and value at the
// first "=", "+" and percent escapes decoded. Empty pairs are skipped; a pair holding ";"
// or a bad percent escape is dropped. Keys are case-sensitive; a key keeps all its values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::http {

class QueryValues {
 public:
  // The first value of `key`, or the empty text when the key is missing.
  std::string_view get(std::string_view key) const;
  std::vector<std::string_view> all(std::string_view key) const;
  bool has(std::string_view key) const;
  void add(std::string key, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

QueryValues parseQuery(std::string_view rawQuery);

// Decodes "+" and percent escapes; false on a malformed escape.
bool unescapeQueryComponent(std::string_view in, std::string& out);

}  // namespace velto::http

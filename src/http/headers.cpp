// Header fields kept in the order the handler gave them, looked up without regard to case.
#include "http/headers.h"

#include <algorithm>

namespace velto::http {
namespace {

// Folds ASCII letters only and ignores the locale, so other bytes have to match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Overwrites the first match and drops later ones: with A:1, B:2, a:3, setting "A" to 9 leaves
// A:9, B:2. Without a match the field is appended.
void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(name, value);
    return;
  }
  // The field keeps its place; the name is written as given last.
  first->first.assign(name);
  first->second.assign(value);
  // The search starts after the field just written, which would otherwise match and be erased too.
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const auto& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // Existing fields of the same name are not looked for, so a name can occur several times, each
  // on its own line of the reply.
  fields_.emplace_back(name, value);
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

// The view points into the stored string, so it must not be used after that field is changed or
// removed, or after an addition that may move the fields.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  // Binding by reference matters: views into a copied pair would dangle once the loop moves on.
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreCase(key, name)) out.emplace_back(value);
  }
  return out;
}

}  // namespace velto::http

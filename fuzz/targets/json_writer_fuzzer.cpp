// The JSON writer of the records download. Properties: every string it writes is valid
// UTF-8 JSON that a JSON parser (nlohmann/json, from Debian's packages) reads back to the
// input with each invalid byte as U+FFFD; it carries no raw control byte, "<", ">", "&",
// U+2028 or U+2029, and its \u escapes use lowercase hex. A whole record object reads back
// with its nine keys in their fixed order and every value intact; the error object too.
//
// Input: fields separated by 0xFF bytes: serial number, employee number, date, time, error
// message; then 8 bytes of ID and 8 of unix time taken from the end of the input.
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "api/json_writer.h"
#include "fuzz_check.h"
#include "utf8_reference.h"

namespace {

using velto::fuzz::replaceInvalid;
using velto::fuzz::show;
using Json = nlohmann::ordered_json;

void checkEscapes(std::string_view json) {
  static const std::string_view kLowerHex = "0123456789abcdef";
  for (size_t i = 0; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte in " + show(json));
    FUZZ_CHECK(json.substr(i, 3) != "\xE2\x80\xA8" && json.substr(i, 3) != "\xE2\x80\xA9",
               "raw line separator in " + show(json));
    if (c != '\\') continue;
    ++i;  // the escaped character
    if (json[i] == 'u') {
      const std::string_view hex = json.substr(i + 1, 4);
      FUZZ_CHECK(hex.size() == 4 && hex.find_first_not_of(kLowerHex) == std::string_view::npos,
                 "escape in " + show(json));
    }
  }
}

std::string writeString(std::string_view s) {
  std::string out;
  velto::api::appendJsonString(out, s);
  return out;
}

Json parse(const std::string& json) {
  Json value = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!value.is_discarded(), "not JSON: " + show(json));
  return value;
}

uint64_t take8(std::string_view& rest) {
  uint64_t v = 0;
  const size_t n = std::min<size_t>(8, rest.size());
  std::memcpy(&v, rest.data() + rest.size() - n, n);
  rest.remove_suffix(n);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = velto::fuzz::asText(data, size);

  const std::string whole = writeString(input);
  checkEscapes(whole);
  const Json read = parse(whole);
  FUZZ_CHECK(read.is_string() && read.get<std::string>() == replaceInvalid(input),
             show(input) + " written as " + show(whole));

  const uint64_t id = take8(input);
  const auto unixTime = static_cast<int64_t>(take8(input));
  const auto texts = velto::fuzz::cut(input, '\xFF', 5);
  const auto text = [&](size_t i) { return i < texts.size() ? texts[i] : std::string_view(); };

  velto::store::Record r;
  r.ID = id;
  r.CreatedAt = velto::base::ZonedTime{unixTime % 400'000'000'000, 500'000'000, 7200};
  r.UpdatedAt = id % 2 ? r.CreatedAt : velto::base::ZonedTime{};
  if (id % 3 == 0) r.DeletedAt = velto::base::ZonedTime{};
  r.SerialNumber = text(0);
  r.RecordEmployeeNumber = text(1);
  r.RecordDate = text(2);
  r.RecordTime = text(3);
  r.RecordUnixTime = unixTime;
  std::string json;
  velto::api::appendRecordJson(json, r);
  checkEscapes(json);
  const Json record = parse(json);
  static const char* const kKeys[] = {"ID",         "CreatedAt",    "UpdatedAt",
                                      "DeletedAt",  "SerialNumber", "RecordEmployeeNumber",
                                      "RecordDate", "RecordTime",   "RecordUnixTime"};
  FUZZ_CHECK(record.is_object() && record.size() == 9, show(json));
  size_t k = 0;
  for (const auto& item : record.items()) {
    FUZZ_CHECK(item.key() == kKeys[k++], "key order in " + show(json));
  }
  FUZZ_CHECK(record["ID"].is_number_unsigned() && record["ID"].get<uint64_t>() == id, show(json));
  FUZZ_CHECK(record["RecordUnixTime"].is_number_integer() &&
                 record["RecordUnixTime"].get<int64_t>() == unixTime,
             show(json));
  FUZZ_CHECK(record["DeletedAt"].is_null() == !r.DeletedAt, show(json));
  FUZZ_CHECK(record["CreatedAt"].is_string() && record["UpdatedAt"].is_string() &&
                 (record["CreatedAt"] == record["UpdatedAt"]) == (r.CreatedAt == r.UpdatedAt),
             show(json));
  for (size_t i = 0; i < 4; ++i) {
    FUZZ_CHECK(record[kKeys[4 + i]] == replaceInvalid(text(i)), show(json));
  }

  std::string error;
  velto::api::appendErrorJson(error, text(4));
  checkEscapes(error);
  const Json message = parse(error);
  FUZZ_CHECK(
      message.is_object() && message.size() == 1 && message["message"] == replaceInvalid(text(4)),
      show(error));
  return 0;
}

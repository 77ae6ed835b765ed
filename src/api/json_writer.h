// Appends the JSON texts of the records download to a string. The output is fixed byte
// for byte (escapes, key order, number and time forms): clients compare it, do not change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/zoned_time.h"
#include "store/records.h"

namespace velto::api {

// A JSON string: quotes; \" \\ \n \r \t; other control bytes, < > & and U+2028/U+2029 as
// \u00XX-style escapes with lowercase hex; each byte that is not part of valid UTF-8 as
// \ufffd; everything else (DEL, "/", "'", other non-ASCII) unchanged.
void appendJsonString(std::string& out, std::string_view s);

// Decimal, no leading zeros, "-" for negatives.
void appendJsonInt(std::string& out, int64_t v);
void appendJsonUint(std::string& out, uint64_t v);

// An RFC 3339 time string in quotes: 2022-10-26T15:03:05.5+02:00, "Z" for UTC.
void appendJsonTime(std::string& out, const base::ZonedTime& t);

// {"ID":..,"CreatedAt":..,"UpdatedAt":..,"DeletedAt":..|null,"SerialNumber":..,
//  "RecordEmployeeNumber":..,"RecordDate":..,"RecordTime":..,"RecordUnixTime":..}
void appendRecordJson(std::string& out, const store::Record& r);

// {"message":"..."}
void appendErrorJson(std::string& out, std::string_view message);

}  // namespace velto::api

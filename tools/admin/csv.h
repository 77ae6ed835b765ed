// CSV fields by RFC 4180: a field holding a comma, a double quote, a carriage return or a
// line feed is put in double quotes, with each double quote inside doubled; any other
// field, the empty one included, is written as it is. Records end with CR LF.
#pragma once

#include <string>
#include <string_view>

namespace velto::admin {

void appendCsvField(std::string& out, std::string_view field);

}  // namespace velto::admin

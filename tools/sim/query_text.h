// The query value of a serial number as terminals and ordinary URL encoders write it.
#pragma once

#include <string>
#include <string_view>

namespace velto::sim {

// Letters, digits and "-._~" stay as they are; every other byte becomes %XX. A proxy in
// front of the server routes by the serial as written, so /records queries must spell it
// the way the terminal's own requests do.
std::string encodeQueryValue(std::string_view s);

}  // namespace velto::sim

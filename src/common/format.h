// The fixed look of reply members in the program's output: sizes, dates and plain values,
// shared by the commands and the Send To flow.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace qel {

// "-" for null, a string's own text, else the value's compact JSON.
std::string value_text(const Json& value);

// A service date-time "2025-03-14T09:26:53Z" shown as "2025-03-14 09:26"; "-" for a value
// that is not a string; a text shorter than 16 bytes unchanged.
std::string format_timestamp(const Json& value);

// format_size of a non-negative integer, else "unlimited".
std::string size_or_unlimited(const Json& value);

// "{n} B" below 1024, else one decimal and KB, MB, GB or TB (ties to the even digit).
std::string format_size(std::uint64_t bytes);

}  // namespace qel

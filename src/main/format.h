// The program's JSON output (--json and the like).
#pragma once

#include "common/json.h"

namespace qel {

// Pretty JSON (two-space indent, keys in ascending byte order) and a line end on standard
// output; pretty_json (common/json.h) gives the same text without the line end.
void print_json(const Json& value);

}  // namespace qel

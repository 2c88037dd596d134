/*
 * Writes a JSON value to standard output as pretty text ending with a line end.
 */
#include "main/format.h"

#include "platform/platform.h"

namespace qel {

void print_json(const Json& value) { platform::write_stdout(pretty_json(value) + "\n"); }

}  // namespace qel

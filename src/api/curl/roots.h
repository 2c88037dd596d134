// The root certificates TLS trusts: PEM certificates one after another, the only roots the
// transport ever reads.
//
// qel_api does not define them: each program links exactly one roots library that does
// (src/api/CMakeLists.txt), qel the public Web PKI set, the TLS tests' copy its test root.
// A program that links none fails to link, as does one that links two, whatever the kind of
// linking, so one program's roots can never quietly stand in for another's.
#pragma once

#include <span>

namespace qel::api {

std::span<const unsigned char> root_certificates();

}  // namespace qel::api

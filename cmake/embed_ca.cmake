# Turns root certificates into the C++ source of a roots library (qel_roots_library in
# src/api/CMakeLists.txt): the definition of api::root_certificates() over one PEM blob.
#   cmake -DINPUT=<folder of *.crt, or one PEM file> -DOUTPUT=<.cpp> -DDEPFILE=<.d> -P embed_ca.cmake
# A folder gives every *.crt in it, in name order, and nothing else. The depfile names each
# file read and the folder itself, so adding, removing or changing a root embeds again.
if(IS_DIRECTORY "${INPUT}")
  file(GLOB files LIST_DIRECTORIES false "${INPUT}/*.crt")
  list(SORT files)
else()
  set(files "${INPUT}")
endif()

set(hex "")
set(count 0)
foreach(file IN LISTS files)
  file(READ "${file}" text)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${text}")
  list(LENGTH begins in_file)
  math(EXPR count "${count} + ${in_file}")
  file(READ "${file}" file_hex HEX)
  string(APPEND hex "${file_hex}0a")  # a line end between files that lack one
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "No root certificates in ${INPUT}")
endif()

string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x[0-9a-f][0-9a-f],){32}" "\\0\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT} (${count} root certificates); do not edit.
#include \"api/curl/roots.h\"

namespace qel::api {
namespace {
const unsigned char ROOTS[${byte_count}] = {
${bytes}
};
}  // namespace

std::span<const unsigned char> root_certificates() { return ROOTS; }

}  // namespace qel::api
")

set(depends "")
foreach(path IN LISTS files ITEMS "${INPUT}")
  string(REPLACE " " "\\ " path "${path}")
  string(APPEND depends " \\\n  ${path}")
endforeach()
file(WRITE "${DEPFILE}" "${OUTPUT}:${depends}\n")
if(count EQUAL 1)
  set(noun "root certificate")
else()
  set(noun "root certificates")
endif()
message(STATUS "Embedded ${count} ${noun} from ${INPUT}")

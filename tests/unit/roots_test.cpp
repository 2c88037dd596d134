// The roots qel trusts are exactly the Mozilla set of the folder the build embedded
// (QEL_ROOTS_DIR, Debian's /usr/share/ca-certificates/mozilla): none that an administrator
// added to the build machine's own store, none missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/curl/roots.h"
#include "support/files.h"

namespace qel {
namespace {

// The certificates of a PEM text, each as its base64 body without white space: equal
// bodies, equal DER.
std::vector<std::string> certificate_bodies(std::string_view pem) {
  constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view END = "-----END CERTIFICATE-----";
  std::vector<std::string> bodies;
  std::size_t at = 0;
  while ((at = pem.find(BEGIN, at)) != std::string_view::npos) {
    const std::size_t start = at + BEGIN.size();
    const std::size_t end = pem.find(END, start);
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "a certificate without its end line";
      break;
    }
    std::string body;
    for (char ch : pem.substr(start, end - start)) {
      if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') body += ch;
    }
    bodies.push_back(std::move(body));
    at = end + END.size();
  }
  std::sort(bodies.begin(), bodies.end());
  return bodies;
}

std::vector<std::string> missing_from(const std::vector<std::string>& set,
                                      const std::vector<std::string>& of) {
  std::vector<std::string> missing;
  std::set_difference(of.begin(), of.end(), set.begin(), set.end(), std::back_inserter(missing));
  return missing;
}

TEST(Roots, TheEmbeddedSetIsTheMozillaFolder) {
  const std::span<const unsigned char> blob = api::root_certificates();
  const std::vector<std::string> embedded = certificate_bodies(
      std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));

  std::string folder_pem;
  for (const auto& entry : std::filesystem::directory_iterator(QEL_TEST_ROOTS_DIR)) {
    if (entry.path().extension() == ".crt") folder_pem += test::read_file(entry.path()) + "\n";
  }
  const std::vector<std::string> folder = certificate_bodies(folder_pem);
  ASSERT_FALSE(folder.empty()) << QEL_TEST_ROOTS_DIR;

  EXPECT_EQ(embedded.size(), folder.size());
  EXPECT_EQ(missing_from(folder, embedded).size(), 0u) << "embedded roots not in the folder";
  EXPECT_EQ(missing_from(embedded, folder).size(), 0u) << "roots of the folder not embedded";
}

}  // namespace
}  // namespace qel

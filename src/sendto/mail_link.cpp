/*
 * Builds the mail link for a finished transfer, filling MAIL_LINK with a percent-encoded subject
 * and body in the chosen language, and reads a transfer's id and expiry date from its JSON.
 */
#include "sendto/mail_link.h"

#include <limits>

#include "common/format.h"
#include "common/text.h"
#include "sendto/texts.h"

namespace qel {

// Every byte outside the unreserved set is written as % and two uppercase hex digits, so a space
// gives %20 and the output is at most three times the input.
std::string percent_encode(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(3 * bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' ||
                            b == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
    }
  }
  return out;
}

std::string build_mail_link(bool romanian, std::size_t file_count, std::uint64_t total_size,
                            std::string_view link, std::string_view expiry) {
  const SendToTexts& t = send_to_texts(romanian);
  // Only exactly one file takes the singular text; zero falls to count_many.
  const std::string count =
      file_count == 1 ? std::string(t.count_one) : fill(t.count_many, {std::to_string(file_count)});
  std::string body = fill(t.body, {count, format_size(total_size), link});
  if (!expiry.empty()) body += fill(t.expiry_line, {expiry});
  return fill(MAIL_LINK, {percent_encode(t.subject), percent_encode(body)});
}

std::int64_t transfer_id_of(const Json& transfer) {
  // A missing or non-integer id gives 0.
  return signed_integer(member(transfer, "id")).value_or(0);
}

std::string expiry_date_of(const Json& transfer) {
  const Json& value = member(transfer, "expires_at");
  if (!value.is_string()) return {};
  const auto& text = value.get_ref<const std::string&>();
  // The date is read from fixed positions (year 0 to 3, month 5 to 6, day 8 to 9) and reordered as
  // day.month.year; shorter text yields empty, which leaves the expiry line out of the mail.
  if (text.size() < 10) return {};
  const std::string_view s(text);
  const std::string_view day = s.substr(8, 2), month = s.substr(5, 2), year = s.substr(0, 4);
  // A cut inside a multi-byte character would leave broken text: no date line then.
  if (!is_valid_utf8(day) || !is_valid_utf8(month) || !is_valid_utf8(year)) return {};
  return fill("{}.{}.{}", {day, month, year});
}

}  // namespace qel

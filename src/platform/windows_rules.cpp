/*
 * Implements the Windows rules declared in the header as pure functions over strings and integers,
 * with no system calls, so they build and run anywhere. Each function stands alone: none shares
 * state with another or needs its calls in any order.
 */
#include "platform/windows_rules.h"

#include <algorithm>

namespace qel::platform {

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0) line += ' ';
    // Only spaces, tabs and the empty argument need quotes; an empty one becomes "" so it still
    // counts as an argument.
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    std::size_t backslashes = 0;
    // Backslashes are counted, not copied, because their number depends on what follows: before a
    // quote they are doubled plus one, otherwise copied as they are, so a\"b becomes a\\\"b.
    for (const char ch : arg) {
      if (ch == '\\') {
        ++backslashes;
        continue;
      }
      if (ch == '"') {
        // Backslashes right before a quote are doubled, and the quote itself escaped.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += ch;
    }
    // Before the closing quote, trailing backslashes are doubled so it stays a quote.
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line += '"';
  }
  return line;
}

// Only the exact prefix is removed, and only once: "\\?\C:\a" gives "C:\a". The result views the
// caller's text.
std::string_view strip_verbatim_prefix(std::string_view path_text) {
  constexpr std::string_view VERBATIM_PREFIX = "\\\\?\\";
  if (path_text.starts_with(VERBATIM_PREFIX)) path_text.remove_prefix(VERBATIM_PREFIX.size());
  return path_text;
}

bool console_is_own(std::uint32_t attached_processes) { return attached_processes == 1; }

bool is_link_reparse_point(std::uint32_t attributes, std::uint32_t reparse_tag) {
  constexpr std::uint32_t REPARSE_POINT = 0x400;      // FILE_ATTRIBUTE_REPARSE_POINT
  constexpr std::uint32_t NAME_SURROGATE = 1u << 29;  // IsReparseTagNameSurrogate
  return (attributes & REPARSE_POINT) != 0 && (reparse_tag & NAME_SURROGATE) != 0;
}

bool is_msys_pty_pipe_name(std::u16string_view name) {
  // Both helpers consume from the front of `name` in place; a failed skip leaves it untouched, so
  // the "\cygwin-" test sees the same text the "\msys-" test did.
  const auto skip = [&name](std::u16string_view prefix) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    return true;
  };
  // At least one character of the class, all of them consumed.
  const auto skip_run = [&name](auto in_class) {
    std::size_t n = 0;
    while (n < name.size() && in_class(name[n])) ++n;
    name.remove_prefix(n);
    return n > 0;
  };
  const auto is_digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  const auto is_hex = [&is_digit](char16_t c) {
    return is_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
  };
  // For "\msys-1a2b-pty3-to-master-x": the hex run takes "1a2b", the digit run "3", and whatever
  // follows "to-master" is not checked.
  if (!skip(u"\\msys-") && !skip(u"\\cygwin-")) return false;
  if (!skip_run(is_hex) || !skip(u"-pty") || !skip_run(is_digit) || !skip(u"-")) return false;
  return skip(u"from-master") || skip(u"to-master");
}

std::uint32_t write_whole(std::string_view bytes,
                          const std::function<std::uint32_t(std::string_view piece,
                                                            std::uint32_t& written)>& write) {
  // With 3 GiB to write and each call taking its whole piece, write is called three times.
  constexpr std::size_t MAX_PIECE = std::size_t{1} << 30;
  constexpr std::uint32_t WRITE_FAULT = 29;  // ERROR_WRITE_FAULT
  while (!bytes.empty()) {
    std::uint32_t written = 0;
    if (const std::uint32_t code = write(bytes.substr(0, MAX_PIECE), written)) return code;
    if (written == 0) return WRITE_FAULT;
    // A `written` larger than what is left is capped, so the view never shrinks past its end.
    bytes.remove_prefix(std::min<std::size_t>(written, bytes.size()));
  }
  return 0;
}

bool delete_needs_readonly_override(std::uint32_t windows_error) {
  constexpr std::uint32_t ACCESS_DENIED = 5;  // ERROR_ACCESS_DENIED
  return windows_error == ACCESS_DENIED;
}

}  // namespace qel::platform

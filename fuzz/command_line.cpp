// The command line: any list of arguments without NUL, joined into one line, must split
// back into the same list by the rules the Windows side reads it with; and its parse may
// hand the command only what the words hold: every path, text and id comes from one word
// (a text also from the part of "--name=text" after "="), and every usage error is text.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz_check.h"
#include "main/cli.h"
#include "platform/platform.h"
#include "platform/windows_rules.h"
#include "support/windows_split.h"

namespace {

bool is_word(const std::vector<std::string>& words, const std::string& value) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

bool is_text_of(const std::vector<std::string>& words, const std::optional<std::string>& text) {
  if (!text || text->empty() || is_word(words, *text)) return true;
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    const auto eq = w.find('=');
    return eq != std::string::npos && w.compare(eq + 1, std::string::npos, *text) == 0;
  });
}

bool is_id_of(const std::vector<std::string>& words, std::uint64_t id) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    std::uint64_t n = 0;
    return qel::parse_u64(w, n) && n == id;
  });
}

bool are_words(const std::vector<std::string>& words,
               const std::vector<std::filesystem::path>& paths) {
  return std::all_of(paths.begin(), paths.end(), [&](const std::filesystem::path& p) {
    return is_word(words, qel::platform::name_bytes(p));
  });
}

void check_parse(const std::vector<std::string>& args) {
  std::vector<std::string> line{"qel"};
  line.insert(line.end(), args.begin(), args.end());
  const auto parsed = qel::parse_cli(line);
  if (const auto* exit = std::get_if<qel::ParseExit>(&parsed)) {
    FUZZ_CHECK(exit->exit_code == 0 || exit->exit_code == 2);
    FUZZ_CHECK(qel::is_valid_utf8(exit->err) && exit->err.find('\0') == std::string::npos);
    return;
  }
  const auto& command = std::get<qel::Cli>(parsed).command;
  if (!command) return;
  if (const auto* sendto = std::get_if<qel::cmd::Sendto>(&*command)) {
    FUZZ_CHECK(are_words(args, sendto->paths));
    return;
  }
  const auto& runner = std::get<qel::RunnerCommands>(*command);
  if (const auto* send = std::get_if<qel::cmd::Send>(&runner)) {
    FUZZ_CHECK(!send->paths.empty() && are_words(args, send->paths));
    for (const auto& text : {send->to, send->title, send->message, send->password,
                             send->expires, send->schedule, send->mode, send->lang}) {
      FUZZ_CHECK(is_text_of(args, text));
    }
  } else if (const auto* login = std::get_if<qel::cmd::Login>(&runner)) {
    FUZZ_CHECK(is_text_of(args, login->key));
  } else if (const auto* info = std::get_if<qel::cmd::Info>(&runner)) {
    FUZZ_CHECK(is_id_of(args, info->id));
  } else if (const auto* del = std::get_if<qel::cmd::Delete>(&runner)) {
    FUZZ_CHECK(is_id_of(args, del->id));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> args;
  while (in.remaining_bytes() > 0 && args.size() < 16) {
    std::string arg = in.ConsumeRandomLengthString(64);
    std::erase(arg, '\0');  // a command line cannot carry NUL
    args.push_back(std::move(arg));
  }
  const std::string line = qel::platform::windows_command_line(args);
  FUZZ_CHECK(line.find('\0') == std::string::npos);
  FUZZ_CHECK(split_windows_command_line(line) == args);
  check_parse(args);
  return 0;
}

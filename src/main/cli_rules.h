// The parsing rules that CLI11 does not follow by itself, applied around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace qel {

inline constexpr std::string_view RUN_WITH_HELP = "Run with --help for more information.\n";

// A word that no argument takes, with the tip to show for it ("" or a suggestion_line).
struct UnexpectedWord {
  std::string word;
  std::string tip;
};

// The command line read word by word: what CLI11 is to parse, and what nothing takes.
struct ReadWords {
  // The subcommand's name and the options, each value joined to its option ("--name=value",
  // "-xvalue") or, when empty, the word after it. No positional word is among them.
  std::vector<std::string> for_parser;
  std::vector<UnexpectedWord> unexpected;  // in command-line order
};

// Reads the words (program name left out) against the definition, so that CLI11 never has
// to guess what a word is; it only parses options whose values are settled:
// - a word that begins with "-" and has more characters is an option, never the value of
//   the option before it, so a value-taking option followed by such a word (or by nothing)
//   is refused; so are short words holding a digit ("-1", "-q1");
// - an option that the command lacks, "---x" and "-é" included, is an unexpected word;
// - a flag written with a value ("--quiet=yes") is refused; a bare optional-value option
//   ("--key") has the empty text;
// - every other word, and every word after the first "--", is positional: it is handed
//   straight to the positional argument of its command (Option::add_result), in order,
//   each argument taking as many as it holds; the rest are unexpected words. CLI11's own
//   reading of positional words (lists in brackets, subcommand names, "--" handed back to
//   the parent) thus never applies.
// Yields the usage error, or the words.
std::variant<ReadWords, std::string> read_words(CLI::App& app,
                                                const std::vector<std::string>& words);

// "unexpected argument 'a'" or "unexpected arguments 'a', 'b'", then the tips.
std::string unexpected_message(const std::vector<UnexpectedWord>& words);

// Similarity of two names from 0 (nothing alike) to 1 (equal), by Jaro's measure.
double name_similarity(std::string_view a, std::string_view b);

// "\n  tip: a similar {kind} exists: '{name}'" for the most similar candidate, or "".
std::string suggestion_line(std::string_view word, const std::vector<std::string>& candidates,
                            std::string_view kind);

// The names of the subcommands listed in the help.
std::vector<std::string> subcommand_names(const CLI::App& app);

}  // namespace qel

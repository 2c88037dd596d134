/*
 * Pre-reads the command line word by word against a CLI11 definition. It splits the words into
 * those CLI11 should parse, which are the subcommand name and options with settled values, and
 * those no argument takes. Reader walks the words once and moves command_ from the top level to a
 * subcommand when its name appears. It hands positional words straight to the command's positional
 * options and refuses ambiguous option forms with an error text. name_similarity and
 * suggestion_line turn an unknown word into a tip, and unexpected_message joins the leftover words
 * and their tips into one message.
 */
#include "main/cli_rules.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>

#include "common/text.h"

namespace qel {
namespace {

// How an option treats the word after it: a flag takes none, an optional-value option may go
// without, and a value option needs one.
enum class Takes { nothing, optional_value, value };

// Decided from CLI11's expected item counts: a maximum of 0 is a flag; otherwise a minimum of 0
// lets the value be absent.
Takes what_it_takes(const CLI::Option& opt) {
  if (opt.get_items_expected_max() == 0) return Takes::nothing;
  if (opt.get_items_expected_min() == 0) return Takes::optional_value;
  return Takes::value;
}

// Finds the option with this long name, given without its dashes, among the command's options;
// null when none has it.
const CLI::Option* long_option(const CLI::App& app, const std::string& name) {
  for (const CLI::Option* opt : app.get_options()) {
    const auto& names = opt->get_lnames();
    if (std::find(names.begin(), names.end(), name) != names.end()) return opt;
  }
  return nullptr;
}

// Compares one byte against the one-letter short names, so a letter written in several bytes
// ("-é") never matches and its word becomes unexpected.
const CLI::Option* short_option(const CLI::App& app, char letter) {
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& name : opt->get_snames()) {
      if (name.size() == 1 && name[0] == letter) return opt;
    }
  }
  return nullptr;
}

// Long names with their dashes, used as candidates for a tip about a mistyped long option.
std::vector<std::string> long_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& name : opt->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// Null when no subcommand has exactly this name, so the word falls to the positional path.
CLI::App* find_subcommand(CLI::App& app, const std::string& name) {
  for (CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// A lone "-" is not an option, so it is read as a positional word or as a value.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// Gives the word to the first positional argument of the command with room for it.
bool take_positional(CLI::App& command, const std::string& word) {
  for (CLI::Option* opt : command.get_options()) {
    if (!opt->get_positional()) continue;
    // A filled argument is skipped so the word goes to the next one; a list argument keeps taking
    // words up to its maximum count.
    if (opt->count() >= static_cast<std::size_t>(opt->get_items_expected_max())) continue;
    opt->allow_extra_args(false);  // else a list argument splits a word in brackets ("[a,b]")
    opt->add_result(word);
    return true;
  }
  return false;
}

// The reading of one command line; `i_` is the word under way.
class Reader {
 public:
  Reader(CLI::App& app, const std::vector<std::string>& words)
      : app_(app), command_(&app), words_(words) {}

  // Each word is settled before the next, and a value-taking option may consume the following word
  // through next_value. The first refusal stops the reading and becomes the error.
  std::variant<ReadWords, std::string> read() {
    for (; i_ < words_.size(); ++i_) {
      const std::string& word = words_[i_];
      std::optional<std::string> refusal;
      // After "--" every word is positional, a second "--" included.
      if (positional_only_ || !looks_like_option(word)) {
        positional(word);
      } else if (word == "--") {
        positional_only_ = true;
      } else if (word.compare(0, 2, "--") == 0) {
        refusal = long_word(word);
      } else {
        refusal = short_word(word);
      }
      if (refusal) return std::move(*refusal);
    }
    return std::move(read_);
  }

 private:
  // Once a subcommand is named, top is false for good, so a later word never switches to another
  // subcommand.
  void positional(const std::string& word) {
    const bool top = command_ == &app_;
    if (top && !positional_only_) {
      // The top level takes no positional words: its first one names the subcommand.
      if (CLI::App* sub = find_subcommand(app_, word)) {
        command_ = sub;
        read_.for_parser.push_back(word);
        return;
      }
    }
    if (take_positional(*command_, word)) return;
    std::string tip;
    if (top && !positional_only_) tip = suggestion_line(word, subcommand_names(app_), "subcommand");
    read_.unexpected.push_back({word, std::move(tip)});
  }

  // The value of the option just read, written in the next word; none when that word is
  // missing or is itself an option.
  std::optional<std::string> next_value() {
    // Only the immediately following word is considered; taking it advances i_ so the loop skips
    // it.
    if (i_ + 1 >= words_.size() || looks_like_option(words_[i_ + 1])) return std::nullopt;
    return words_[++i_];
  }

  // `option` with its value, in the one form CLI11 cannot read differently: joined to it
  // (`joint` is "=" for a long option), or the empty text as the word after it.
  void push_with_value(const std::string& option, const std::string& value, const char* joint) {
    // An empty value travels as a separate empty word; e.g. a bare "--key" becomes "--key"
    // followed by "".
    if (value.empty()) {
      read_.for_parser.push_back(option);
      read_.for_parser.emplace_back();
    } else {
      // E.g. "--to" with "x" becomes "--to=x", and "-x" with "abc" becomes "-xabc".
      read_.for_parser.push_back(option + joint + value);
    }
  }

  static std::string value_required(const std::string& option, const std::string& written) {
    return "a value is required for '" + option + "' but none was supplied (a value " +
           "that begins with \"-\" is written " + written + ")";
  }

  std::optional<std::string> long_word(const std::string& word) {
    const auto eq = word.find('=');
    // The name runs from after "--" up to "=" or the end: for "--to=x", eq is 4, so the name is
    // the two characters "to".
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const std::string option = "--" + name;
    const CLI::Option* opt = long_option(*command_, name);
    // An unknown long option is not a refusal: it joins the unexpected words, tipped with the
    // closest long name compared with dashes, and reading goes on.
    if (opt == nullptr) {
      // A word of dashes alone names nothing to compare.
      const bool named = word.find_first_not_of('-') < eq;
      read_.unexpected.push_back(
          {word, named ? suggestion_line(word.substr(0, eq), long_names(*command_), "argument")
                       : std::string()});
      return std::nullopt;
    }
    const Takes takes = what_it_takes(*opt);
    // A flag written with "=value" is refused outright rather than counted as unexpected.
    if (takes == Takes::nothing) {
      if (eq != std::string::npos) {
        return "unexpected value '" + word.substr(eq + 1) + "' for '" + option +
               "': it takes no value";
      }
      read_.for_parser.push_back(option);
      return std::nullopt;
    }
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = word.substr(eq + 1);
    } else {
      value = next_value();
    }
    // An optional-value option with no value found goes on with the empty text; "--name=" counts
    // as a given empty value even for a value option.
    if (!value && takes == Takes::value) return value_required(option, option + "=VALUE");
    push_with_value(option, value.value_or(""), "=");
    return std::nullopt;
  }

  std::optional<std::string> short_word(const std::string& word) {
    // CLI11 reads "-1" as a value, and "-q1" as -q followed by the value "-1".
    if (word.find_first_of("0123456789") != std::string::npos) {
      return "unexpected argument '" + word + "' (a value that begins with \"-\" is written " +
             "--name=VALUE; after \"--\" every word is a positional argument)";
    }
    // Several flags may share one word ("-qh"); a letter that takes a value ends it.
    std::vector<std::string> options;
    std::optional<std::string> value;
    // Letters are read left to right. With -q a flag and -x taking a value, both "-qxVAL" and "-qx
    // VAL" yield "-q" and "-xVAL".
    for (std::size_t k = 1; k < word.size(); ++k) {
      const CLI::Option* opt = short_option(*command_, word[k]);
      // One unknown letter makes the whole word unexpected, and flags read before it in the same
      // word are not passed on.
      if (opt == nullptr) {
        read_.unexpected.push_back({word, ""});
        return std::nullopt;
      }
      options.push_back(std::string{'-', word[k]});
      const Takes takes = what_it_takes(*opt);
      if (takes == Takes::nothing) continue;
      value = word.substr(k + 1);
      if (value->empty()) value = next_value();
      if (!value && takes == Takes::value) {
        return value_required(options.back(), options.back() + "VALUE");
      }
      break;
    }
    // Only the last option can carry the value, since a value-taking letter ends the loop above.
    for (std::size_t k = 0; k < options.size(); ++k) {
      if (k + 1 == options.size() && value) {
        push_with_value(options[k], *value, "");
      } else {
        read_.for_parser.push_back(options[k]);
      }
    }
    return std::nullopt;
  }

  CLI::App& app_;
  CLI::App* command_;  // the top level until a subcommand is named
  const std::vector<std::string>& words_;
  // next_value moves it past a consumed value.
  std::size_t i_ = 0;
  bool positional_only_ = false;  // after "--"
  ReadWords read_;
};

}  // namespace

// A fresh Reader for each call, since it keeps its place and its collected words.
std::variant<ReadWords, std::string> read_words(CLI::App& app,
                                                const std::vector<std::string>& words) {
  return Reader(app, words).read();
}

// Words pass through utf8_lossy. E.g. "a" with no tip and "b" with a tip give "unexpected
// arguments 'a', 'b'", followed by b's tip line.
std::string unexpected_message(const std::vector<UnexpectedWord>& words) {
  std::string message = words.size() == 1 ? "unexpected argument " : "unexpected arguments ";
  std::string tips;
  for (std::size_t i = 0; i < words.size(); ++i) {
    message += (i ? ", '" : "'") + utf8_lossy(words[i].word) + "'";
    tips += words[i].tip;
  }
  return message + tips;
}

double name_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Characters match only within this distance of the same position: it is 2 when the longer
  // length is 6, and 0 for lengths up to 3.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of b is matched at most once, to the first unmatched equal character of a
      // within the window.
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  // Matched characters are compared in order in both words; each mismatched pair is a half
  // transposition. E.g. "list" against "lsit" matches all 4 with 2 half transpositions, so t is 1
  // and the score is (1 + 1 + 3/4) / 3, about 0.92.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(half_transpositions / 2);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

std::string suggestion_line(std::string_view word, const std::vector<std::string>& candidates,
                            std::string_view kind) {
  const std::string* best = nullptr;
  double best_score = 0.7;  // below this a name is not offered
  for (const auto& c : candidates) {
    const double score = name_similarity(word, c);
    // Strictly greater, so on a tie the earlier candidate stays.
    if (score > best_score) {
      best_score = score;
      best = &c;
    }
  }
  if (best == nullptr) return {};
  return "\n  tip: a similar " + std::string(kind) + " exists: '" + *best + "'";
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) {
    // A subcommand with an empty group is hidden from CLI11's help, so it is never offered as a
    // tip.
    if (!sub->get_group().empty()) names.push_back(sub->get_name());
  }
  return names;
}

}  // namespace qel

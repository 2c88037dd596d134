/*
 * Tests for the command-line parser. Each case puts a program path in front of the words, parses
 * them and reduces the result to one short line through describe, so that a table row pairs the
 * words with either the fields that were set or "exit N". ParseExit carries an exit code and the
 * texts meant for standard output and standard error. The later tests check those texts directly:
 * which stream gets which ending, the usage name, the help listing, the tips for similar names and
 * the similarity score behind them.
 */
#include <gtest/gtest.h>

#include <span>
#include <sstream>

#include "main/cli.h"
#include "main/cli_rules.h"
#include "platform/platform.h"
#include "support/build.h"

namespace qel {
namespace {

// parse_cli expects the program path as its first word. With "/usr/bin/qel" the usage lines say
// qel.
std::variant<Cli, ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/qel");
  return parse_cli(words);
}

// A compact picture of a parse, so that one table can state many outcomes.
std::string describe(const std::variant<Cli, ParseExit>& result) {
  // A ParseExit shows only its code, so help and version (both exit 0) look alike here. Their
  // texts are checked in later tests.
  if (const auto* exit = std::get_if<ParseExit>(&result)) {
    return "exit " + std::to_string(exit->exit_code);
  }
  const Cli& cli = std::get<Cli>(result);
  std::ostringstream out;
  // The "json " prefix comes before everything else, including "none" when no subcommand was
  // given.
  if (cli.json) out << "json ";
  if (!cli.command) return out.str() + "none";
  // Only set values are printed, in brackets, so an empty value shows as "[]" while an absent one
  // shows nothing.
  auto opt = [&](const char* name, const std::optional<std::string>& v) {
    if (v) out << " " << name << "=[" << *v << "]";
  };
  // Paths are written as their raw bytes, so a path that is not valid Unicode compares byte for
  // byte with the expected text.
  auto paths = [&](const std::vector<std::filesystem::path>& ps) {
    out << " paths=";
    for (const auto& p : ps) out << "[" << platform::name_bytes(p) << "]";
  };
  // The branch is chosen at compile time from the decayed type of the command.
  auto one = [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Login>) {
          out << "login";
          opt("key", c.key);
        } else if constexpr (std::is_same_v<T, cmd::Logout>) {
          out << "logout";
        } else if constexpr (std::is_same_v<T, cmd::Install>) {
          out << "install";
        } else if constexpr (std::is_same_v<T, cmd::Uninstall>) {
          out << "uninstall";
        } else if constexpr (std::is_same_v<T, cmd::Sendto>) {
          out << "sendto";
          paths(c.paths);
        } else if constexpr (std::is_same_v<T, cmd::Whoami>) {
          out << "whoami";
        } else if constexpr (std::is_same_v<T, cmd::Send>) {
          out << "send";
          paths(c.paths);
          opt("to", c.to);
          opt("title", c.title);
          opt("message", c.message);
          opt("password", c.password);
          if (c.ask_password) out << " ask_password";
          opt("expires", c.expires);
          if (c.max_downloads) out << " max_downloads=" << *c.max_downloads;
          if (c.self_destroy) out << " self_destroy";
          opt("schedule", c.schedule);
          if (c.no_encrypt) out << " no_encrypt";
          opt("mode", c.mode);
          opt("lang", c.lang);
          // parallel is always printed, so its default of 4 shows in every send row.
          out << " parallel=" << c.parallel;
          if (c.quiet) out << " quiet";
        } else if constexpr (std::is_same_v<T, cmd::List>) {
          out << "list status=[" << c.status << "] page=" << c.page << " per_page=" << c.per_page;
        } else if constexpr (std::is_same_v<T, cmd::Info>) {
          out << "info id=" << c.id;
        } else if constexpr (std::is_same_v<T, cmd::Delete>) {
          out << "delete id=" << c.id << (c.yes ? " yes" : "");
        }
      };
  // Sendto is held directly in the command variant, while every other command sits inside
  // RunnerCommands, so it is handled before the visit.
  if (const auto* sendto = std::get_if<cmd::Sendto>(&*cli.command)) {
    one(*sendto);
  } else {
    std::visit(one, std::get<RunnerCommands>(*cli.command));
  }
  return out.str();
}

struct Case {
  std::vector<std::string> words;
  std::string expected;
};

void expect_outcomes(std::span<const Case> cases) {
  for (const auto& c : cases) {
    std::string line;
    // Each word is quoted, so a failing row shows empty words and spaces.
    for (const auto& w : c.words) line += "'" + w + "' ";
    EXPECT_EQ(describe(parse(c.words)), c.expected) << line;
  }
}

// The main table. A value in the next word must not start with '-' unless it is exactly "-", while
// the "name=value" form takes anything. A bare "--key" followed by nothing, an option or "--" is
// an empty key. A repeated option or flag, "-q" together with "--quiet" included, gives exit 2, as
// do a password together with ask-password and no-encrypt together with a mode.
TEST(Cli, ParsesEveryRuleOfTheCommandLine) {
  // The build's text that is not valid Unicode. It is kept byte for byte as a path, but refused as
  // any option value or command word.
  const std::string INVALID(test::build::invalid_text);
  // Numbers accept a leading '+' and leading zeros, which read as decimal ("010" is 10). They
  // refuse signs other than '+', spaces, hex, decimals and empty text. Their ranges differ:
  // parallel and ids run to 18446744073709551615, while page, per-page and max-downloads run to
  // 4294967295. --json may appear once before the subcommand and once after it, but not twice on
  // the same side. A word with a leading slash is never an option, and "-qh" still shows help
  // because the help flag wins.
  const Case cases[] = {
      // no subcommand
      {{}, "none"},
      {{"--json"}, "json none"},
      // login and its optional value
      {{"login"}, "login"},
      {{"login", "--key"}, "login key=[]"},
      {{"login", "--key", "--json"}, "json login key=[]"},
      {{"login", "--key", " k 1 "}, "login key=[ k 1 ]"},
      {{"login", "--key=abc"}, "login key=[abc]"},
      {{"login", "--key="}, "login key=[]"},
      {{"login", "--key", "logout"}, "login key=[logout]"},
      {{"login", "--key", "{}"}, "login key=[{}]"},
      {{"login", "--key", "[a,b]"}, "login key=[[a,b]]"},
      {{"login", "--key", "a", "--key", "b"}, "exit 2"},
      {{"login", "--key", "--key"}, "exit 2"},
      {{"login", "--key", "a", "b"}, "exit 2"},
      {{"login", "--key", "-5"}, "exit 2"},
      {{"login", "--key=-5"}, "login key=[-5]"},
      // the subcommands without values
      {{"logout"}, "logout"},
      {{"install"}, "install"},
      {{"uninstall"}, "uninstall"},
      {{"whoami", "--json"}, "json whoami"},
      {{"whoami", "extra"}, "exit 2"},
      // --json is global but once per command
      {{"--json", "list"}, "json list status=[all] page=1 per_page=50"},
      {{"list", "--json"}, "json list status=[all] page=1 per_page=50"},
      {{"--json", "list", "--json"}, "json list status=[all] page=1 per_page=50"},
      {{"list", "--json", "--json"}, "exit 2"},
      {{"--json", "--json"}, "exit 2"},
      {{"--json=true"}, "exit 2"},
      // sendto
      {{"sendto"}, "sendto paths="},
      {{"sendto", "--json", "a b"}, "json sendto paths=[a b]"},
      {{"sendto", "x", "x"}, "sendto paths=[x][x]"},
      // send: paths, values, flags, conflicts
      {{"send"}, "exit 2"},
      {{"send", "a"}, "send paths=[a] parallel=4"},
      {{"send", "a", "--title", "T", "b"}, "send paths=[a][b] title=[T] parallel=4"},
      {{"send", "a", "--title="}, "send paths=[a] title=[] parallel=4"},
      {{"send", "--title=", "a"}, "send paths=[a] title=[] parallel=4"},
      {{"send", "a", "--title", ""}, "send paths=[a] title=[] parallel=4"},
      {{"send", "a", "--title", "-x"}, "exit 2"},
      {{"send", "a", "--title", "--json"}, "exit 2"},
      {{"send", "a", "--title=--json"}, "send paths=[a] title=[--json] parallel=4"},
      {{"send", "a", "--title", "-"}, "send paths=[a] title=[-] parallel=4"},
      {{"send", "a", "--title"}, "exit 2"},
      {{"send", "a", "--title", "x", "--title", "x"}, "exit 2"},
      {{"send", "a", "-q", "-q"}, "exit 2"},
      {{"send", "a", "-q", "--quiet"}, "exit 2"},
      {{"send", "a", "--quiet=false"}, "exit 2"},
      {{"send", "-", "-q"}, "send paths=[-] parallel=4 quiet"},
      {{"send", "[a,b]", "[]"}, "send paths=[[a,b]][[]] parallel=4"},
      {{"send", "a", "--title", "[x]"}, "send paths=[a] title=[[x]] parallel=4"},
      {{"send", "a", "--", "--title", "-q", "-1", "--"}, "send paths=[a][--title][-q][-1][--] parallel=4"},
      {{"send", "--", "list"}, "send paths=[list] parallel=4"},
      {{"send", "a", "--", "b", "--"}, "send paths=[a][b][--] parallel=4"},
      {{"send", "a", "--"}, "send paths=[a] parallel=4"},
      {{"--", "send", "a"}, "exit 2"},
      {{"login", "--key", "--"}, "login key=[]"},
      {{"login", "--key", "--", "x"}, "exit 2"},
      {{"login", "--", "--key"}, "exit 2"},
      {{"send", "a", "list", "send"}, "send paths=[a][list][send] parallel=4"},
      // a word with a leading slash is a path or a value on every build, never an option
      {{"send", "/tmp/a.txt", "/q"}, "send paths=[/tmp/a.txt][/q] parallel=4"},
      {{"send", "a", "--title", "/json"}, "send paths=[a] title=[/json] parallel=4"},
      {{"send", "a", "-1"}, "exit 2"},
      {{"send", "a", "-q1"}, "exit 2"},
      {{"send", "a", "-qV"}, "exit 2"},
      {{"send", "a", "-qh"}, "exit 0"},
      {{"send", "a", "-qq"}, "exit 2"},
      {{"send", "a", "-q=1"}, "exit 2"},
      {{"send", "", "[", "]", "{}"}, "send paths=[][[][]][{}] parallel=4"},
      {{"send", "a", "--password", "p", "--ask-password"}, "exit 2"},
      {{"send", "a", "--ask-password", "--password", "p"}, "exit 2"},
      {{"send", "a", "--no-encrypt", "--mode", "e2ee"}, "exit 2"},
      {{"send", "a", "--mode", "e2ee", "--no-encrypt"}, "exit 2"},
      {{"send", "a", "--to", "x@example.com"}, "send paths=[a] to=[x@example.com] parallel=4"},
      {{"send", "a", "--mode", "anything"}, "send paths=[a] mode=[anything] parallel=4"},
      {{"send", "a", "--parallel", "0"}, "send paths=[a] parallel=0"},
      {{"send", "a", "--parallel", "100"}, "send paths=[a] parallel=100"},
      {{"send", "a", "--parallel", "+7"}, "send paths=[a] parallel=7"},
      {{"send", "a", "--parallel", "18446744073709551615"}, "send paths=[a] parallel=18446744073709551615"},
      {{"send", "a", "--parallel", "18446744073709551616"}, "exit 2"},
      {{"send", "a", "--parallel", "-1"}, "exit 2"},
      {{"send", "a", "--parallel=-1"}, "exit 2"},
      {{"send", "a", "--parallel", "+"}, "exit 2"},
      {{"send", "a", "--parallel", ""}, "exit 2"},
      {{"send", "a", "--parallel", "0x10"}, "exit 2"},
      {{"send", "a", "--parallel", "010"}, "send paths=[a] parallel=10"},
      {{"send", "a", "--parallel", " 5"}, "exit 2"},
      {{"send", "a", "--max-downloads", "0"}, "send paths=[a] max_downloads=0 parallel=4"},
      {{"send", "a", "--max-downloads", "4294967295"}, "send paths=[a] max_downloads=4294967295 parallel=4"},
      {{"send", "a", "--max-downloads", "4294967296"}, "exit 2"},
      {{"send", "a", "--self-destroy", "--no-encrypt", "--lang", "ro", "--expires", "2025-01-01",
        "--schedule", "s", "--message", "m", "--password", "p"},
       "send paths=[a] message=[m] password=[p] expires=[2025-01-01] self_destroy schedule=[s] "
       "no_encrypt lang=[ro] parallel=4"},
      {{"send", "a", "--ask-password"}, "send paths=[a] ask_password parallel=4"},
      {{"-q", "send", "a"}, "exit 2"},
      {{"send", "a", "-V"}, "exit 2"},
      {{"send", "a", "--titel", "x"}, "exit 2"},
      // list
      {{"list"}, "list status=[all] page=1 per_page=50"},
      {{"list", "--status", "Weird", "--page", "+4294967295", "--per-page", "0"},
       "list status=[Weird] page=4294967295 per_page=0"},
      {{"list", "--status="}, "list status=[] page=1 per_page=50"},
      {{"list", "--page", "4294967296"}, "exit 2"},
      {{"list", "--page", "x"}, "exit 2"},
      {{"list", "--page", "1.0"}, "exit 2"},
      {{"list", "--page", "1", "--page", "2"}, "exit 2"},
      // info and delete
      {{"info", "0"}, "info id=0"},
      {{"info", "+18446744073709551615"}, "info id=18446744073709551615"},
      {{"info", "18446744073709551616"}, "exit 2"},
      {{"info", "abc"}, "exit 2"},
      {{"info"}, "exit 2"},
      {{"info", "1", "2"}, "exit 2"},
      {{"delete", "7", "-y"}, "delete id=7 yes"},
      {{"delete", "--yes", "7"}, "delete id=7 yes"},
      {{"delete", "7"}, "delete id=7"},
      {{"-y", "delete", "7"}, "exit 2"},
      // names are whole and exact
      {{"Send", "a"}, "exit 2"},
      {{"sen", "a"}, "exit 2"},
      {{"sned"}, "exit 2"},
      {{"--Json"}, "exit 2"},
      // help and version
      {{"--version"}, "exit 0"},
      {{"-V"}, "exit 0"},
      {{"--help"}, "exit 0"},
      {{"-h"}, "exit 0"},
      {{"help"}, "exit 0"},
      {{"help", "send"}, "exit 0"},
      {{"help", "sendto"}, "exit 0"},
      {{"help", "nothing"}, "exit 2"},
      {{"send", "--help"}, "exit 0"},
      {{"list", "-h"}, "exit 0"},
      {{"list", "-V"}, "exit 2"},
      // text that is not valid Unicode: a path only, and the path keeps it unchanged
      {{"send", "a" + INVALID}, "send paths=[a" + INVALID + "] parallel=4"},
      {{"sendto", INVALID}, "sendto paths=[" + INVALID + "]"},
      {{"send", "a", "--title", "\xff"}, "exit 2"},
      {{"login", "--key", "\xc3"}, "exit 2"},
      {{"list", "--status", "\xff"}, "exit 2"},
      {{"\xff"}, "exit 2"},
  };
  // Each row is parsed on its own, with no state carried from one row to the next.
  expect_outcomes(cases);
}

// After "--" every word is positional, of whatever kind its argument is (path, text, id),
// and reaches the command exactly as typed; before it, every word of dashes and more is an
// option, so an unknown one is refused on every subcommand.
TEST(Cli, DoubleDashAndWordsOfDashes) {
  // The same text that is not valid Unicode must pass through "--" unchanged as a path.
  const std::string INVALID(test::build::invalid_text);
  // "--" ends option reading at most once: a second "--" is a positional word, although not for
  // info, where it is not a valid id. After "--", "-5" as an id, "-y" or any word for a command
  // without positionals gives exit 2. Before "--", three or more dashes, "-!", non-ASCII option
  // names and "-- x" are all options and are refused as unknown.
  const Case cases[] = {
      // ids
      {{"info", "--", "5"}, "info id=5"},
      {{"info", "--", "+18446744073709551615"}, "info id=18446744073709551615"},
      {{"info", "--json", "--", "0"}, "json info id=0"},
      {{"info", "--", "-5"}, "exit 2"},
      {{"info", "--", "5", "6"}, "exit 2"},
      {{"info", "--"}, "exit 2"},
      {{"info", "--", "--", "5"}, "exit 2"},
      {{"delete", "-y", "--", "7"}, "delete id=7 yes"},
      {{"delete", "--", "7"}, "delete id=7"},
      {{"delete", "--", "7", "-y"}, "exit 2"},
      {{"delete", "--", "-y", "7"}, "exit 2"},
      // paths
      {{"send", "--", "-q", "--title", "[a,b]", "list", "---", "--"},
       "send paths=[-q][--title][[a,b]][list][---][--] parallel=4"},
      {{"send", "--title", "T", "a", "--", "--json", "b"},
       "send paths=[a][--json][b] title=[T] parallel=4"},
      {{"send", "--", "a" + INVALID, "-"}, "send paths=[a" + INVALID + "][-] parallel=4"},
      {{"send", "--"}, "exit 2"},
      {{"send", "-q", "--", "---quiet"}, "send paths=[---quiet] parallel=4 quiet"},
      {{"sendto", "--", "--json", "-", "[x]"}, "sendto paths=[--json][-][[x]]"},
      {{"sendto", "--"}, "sendto paths="},
      {{"--json", "sendto", "--", "---json"}, "json sendto paths=[---json]"},
      // texts: a value never comes from after "--", and the help topic is a positional text
      {{"send", "a", "--title", "--", "x"}, "exit 2"},
      {{"login", "--key", "--", "k"}, "exit 2"},
      {{"help", "--", "send"}, "exit 0"},
      {{"help", "--", "--help"}, "exit 2"},
      {{"help", "--", "send", "list"}, "exit 2"},
      // the commands without positional arguments take none after "--" either
      {{"--", "send", "a"}, "exit 2"},
      {{"--", "--json"}, "exit 2"},
      {{"--json", "--"}, "json none"},
      {{"login", "--", "--key"}, "exit 2"},
      {{"logout", "--"}, "logout"},
      {{"logout", "--", "x"}, "exit 2"},
      {{"install", "--", "-h"}, "exit 2"},
      {{"uninstall", "--", "uninstall"}, "exit 2"},
      {{"whoami", "--", "--json"}, "exit 2"},
      {{"list", "--", "--page", "2"}, "exit 2"},
      // three dashes and more, and options that CLI11 would not read as options, are options
      {{"---json"}, "exit 2"},
      {{"---", "list"}, "exit 2"},
      {{"login", "---key"}, "exit 2"},
      {{"logout", "---json"}, "exit 2"},
      {{"install", "---json"}, "exit 2"},
      {{"uninstall", "---json"}, "exit 2"},
      {{"sendto", "---json"}, "exit 2"},
      {{"sendto", "a", "---"}, "exit 2"},
      {{"whoami", "---json"}, "exit 2"},
      {{"send", "a.txt", "---quiet"}, "exit 2"},
      {{"send", "---", "a.txt"}, "exit 2"},
      {{"send", "a", "--\xc3\xa9"}, "exit 2"},
      {{"send", "a", "-\xc3\xa9"}, "exit 2"},
      {{"send", "a", "-- x"}, "exit 2"},
      {{"send", "a", "-!"}, "exit 2"},
      {{"list", "---page", "2"}, "exit 2"},
      {{"info", "5", "---json"}, "exit 2"},
      {{"delete", "7", "---yes"}, "exit 2"},
      {{"help", "---json"}, "exit 2"},
      // short flags that share a word
      {{"delete", "-yh"}, "exit 0"},
      {{"delete", "7", "-yy"}, "exit 2"},
      {{"delete", "7", "-yq"}, "exit 2"},
  };
  // Each row is parsed on its own, with no state carried from one row to the next.
  expect_outcomes(cases);
}

// The version goes to standard output alone, while an error goes to standard error and names the
// bad option. Help for send is identical whether asked for as "help send", "send --help" or "help
// -- send".
TEST(Cli, EndingsGoToTheRightStream) {
  auto version = std::get<ParseExit>(parse({"--version"}));
  EXPECT_EQ(version.out, "qel 1.2.0\n");
  EXPECT_EQ(version.err, "");

  auto error = std::get<ParseExit>(parse({"list", "--page", "x"}));
  EXPECT_EQ(error.out, "");
  EXPECT_NE(error.err.find("--page"), std::string::npos) << error.err;

  auto help = std::get<ParseExit>(parse({"help", "send"}));
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage: qel send"), std::string::npos) << help.out;
  EXPECT_EQ(help.out, std::get<ParseExit>(parse({"send", "--help"})).out);
  EXPECT_EQ(help.out, std::get<ParseExit>(parse({"help", "--", "send"})).out);
}

// The usage name is the file name of the first word ("qel-x"), but the version line keeps its
// fixed text. top_level_help builds a fresh definition without a program path, so its usage says
// qel.
TEST(Cli, UsageLinesNameTheProgramByItsFileName) {
  auto help = std::get<ParseExit>(parse_cli({"/opt/tools/qel-x", "--help"}));
  EXPECT_NE(help.out.find("Usage: qel-x "), std::string::npos) << help.out;
  auto version = std::get<ParseExit>(parse_cli({"/opt/tools/qel-x", "-V"}));
  EXPECT_EQ(version.out, "qel 1.2.0\n");
  // The short help of a fresh definition always says qel.
  EXPECT_NE(top_level_help().find("Usage: qel "), std::string::npos);
}

// Each visible subcommand must head its own help row, in this order, and sendto must not appear
// anywhere in the top-level help.
TEST(Cli, HelpListsWhatItShould) {
  const std::string top = top_level_help();
  const char* listed[] = {"login", "logout", "install", "uninstall", "whoami", "send",
                          "list",  "info",   "delete",  "help",      "--json", "--version"};
  std::size_t last = 0;
  for (const char* name : {"login", "logout", "install", "uninstall", "whoami", "send", "list",
                           "info", "delete", "help"}) {
    // Searching for a newline, two spaces, the name and a space finds the name only where a row
    // starts, so "login" cannot match inside "logout" or inside a description.
    const auto at = top.find("\n  " + std::string(name) + " ");
    ASSERT_NE(at, std::string::npos) << name;
    // Positions must strictly increase, so a reordered listing fails at the first name that is out
    // of place.
    EXPECT_GT(at, last) << name << " out of order";
    last = at;
  }
  for (const char* name : listed) EXPECT_NE(top.find(name), std::string::npos) << name;
  EXPECT_EQ(top.find("sendto"), std::string::npos) << "sendto is hidden";
  EXPECT_NE(top.find("Send files with Dropvale from the command line"), std::string::npos);

  // Every subcommand's help, the hidden sendto included, mentions the global --json.
  for (const char* sub : {"login", "logout", "install", "uninstall", "sendto", "whoami", "send",
                          "list", "info", "delete"}) {
    const auto help = std::get<ParseExit>(parse({sub, "--help"})).out;
    EXPECT_NE(help.find("--json"), std::string::npos) << sub;
  }
  const auto list = std::get<ParseExit>(parse({"help", "list"})).out;
  for (const char* shown : {"--status STATUS", "all", "--page PAGE", "--per-page PER_PAGE", "50"}) {
    EXPECT_NE(list.find(shown), std::string::npos) << shown << "\n" << list;
  }
  // The send help must mention PARALLEL and the default of 4 that describe prints.
  const auto send = std::get<ParseExit>(parse({"help", "send"})).out;
  EXPECT_NE(send.find("PARALLEL"), std::string::npos);
  EXPECT_NE(send.find("4"), std::string::npos);
}

// An unknown name gets a "similar" line that quotes the nearest known name, with case differences
// and a doubled leading dash counting as close. Words after "--", a bare "---" and names far from
// every known one get no tip.
TEST(Cli, SuggestsASimilarName) {
  struct Suggest {
    std::vector<std::string> words;
    std::string tip;  // empty: no tip expected
  };
  const Suggest cases[] = {
      {{"sned"}, "'send'"},
      {{"lst"}, "'list'"},
      {{"Whoami"}, "'whoami'"},
      {{"help", "dleete"}, "'delete'"},
      {{"send", "a", "--titel", "x"}, "'--title'"},
      {{"list", "--per-pag=3"}, "'--per-page'"},
      {{"--jsno", "list"}, "'--json'"},
      {{"send", "a", "---quiet"}, "'--quiet'"},
      {{"info", "1", "---json"}, "'--json'"},
      {{"send", "a", "---"}, ""},
      {{"--", "sned"}, ""},
      {{"zzzzzz"}, ""},
  };
  for (const auto& c : cases) {
    const auto exit = std::get<ParseExit>(parse(c.words));
    EXPECT_EQ(exit.exit_code, 2);
    if (c.tip.empty()) {
      // Absence is checked through "tip:", while presence is checked through "similar" and the
      // quoted name.
      EXPECT_EQ(exit.err.find("tip:"), std::string::npos) << exit.err;
    } else {
      EXPECT_NE(exit.err.find("similar"), std::string::npos) << exit.err;
      EXPECT_NE(exit.err.find(c.tip), std::string::npos) << exit.err;
    }
  }
}

// Only the first line of standard error is compared. Invalid bytes never appear raw in the
// message, the number ranges are spelled out, and words after "--" are quoted exactly as they were
// typed.
TEST(Cli, UsageErrorTextsShowTheWordsAsGiven) {
  struct Message {
    std::vector<std::string> words;
    std::string first_line;
  };
  const Message cases[] = {
      {{"send", "a", "--title", "b\xff"}, "--title: 'b\xEF\xBF\xBD' is not valid UTF-8"},
      {{"list", "--page="}, "--page: '' is not a whole number from 0 to 4294967295"},
      {{"list", "--page", "[1]"}, "--page: '[1]' is not a whole number from 0 to 4294967295"},
      {{"--", "list"}, "unexpected argument 'list'"},
      {{"list", "--title", "-x"}, "unexpected arguments '--title', '-x'"},
      {{"whoami", "a", "[b]"}, "unexpected arguments 'a', '[b]'"},
      {{"\xff"}, "unexpected argument '\xEF\xBF\xBD'"},
      // the words after "--" reach the checks and the texts as typed
      {{"info", "--", "x"}, "ID: 'x' is not a whole number from 0 to 18446744073709551615"},
      {{"delete", "--", "[7]"}, "ID: '[7]' is not a whole number from 0 to 18446744073709551615"},
      {{"help", "--", "-x"}, "unrecognized subcommand '-x'"},
      {{"whoami", "--", "a", "-b"}, "unexpected arguments 'a', '-b'"},
      {{"send", "a", "---quiet", "x", "-Q"}, "unexpected arguments '---quiet', '-Q'"},
      {{"sendto", "---json"}, "unexpected argument '---json'"},
  };
  for (const auto& c : cases) {
    const auto exit = std::get<ParseExit>(parse(c.words));
    EXPECT_EQ(exit.exit_code, 2);
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')), c.first_line);
    // Standard error must contain no NUL byte.
    EXPECT_EQ(exit.err.find('\0'), std::string::npos);
  }
}

// With m letters matching and t half-transpositions, the values fit (m/|a| + m/|b| + (m − t)/m)/3.
// For "sned" and "send", m = 4 and t = 1 give (1 + 1 + 0.75)/3 ≈ 0.9167. No match, or an empty
// side, gives 0.
TEST(Cli, NameSimilarity) {
  EXPECT_DOUBLE_EQ(name_similarity("send", "send"), 1.0);
  EXPECT_NEAR(name_similarity("sned", "send"), 0.9167, 1e-4);
  EXPECT_NEAR(name_similarity("martha", "marhta"), 0.9444, 1e-4);
  EXPECT_DOUBLE_EQ(name_similarity("abc", "xyz"), 0.0);
  EXPECT_DOUBLE_EQ(name_similarity("", "a"), 0.0);
}

}  // namespace
}  // namespace qel

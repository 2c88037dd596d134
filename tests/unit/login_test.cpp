// The device-code sign-in's rules: reading the authorization, polling, names and greeting.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "login/device_login.h"
#include "login/login_internal.h"
#include "platform/platform.h"
#include "support/build.h"
#include "support/files.h"
#include "support/stand_ins.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using login_detail::Clock;

// Used both as an interval and as a lifetime, to test that huge values saturate instead of
// overflowing.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(DeviceAuthorization, ReadsMembersWithTheirFallbacks) {
  // Without a string device_code there is no authorization, whatever else is present.
  EXPECT_FALSE(read_device_authorization(Json::parse(R"({"user_code":"A"})")));
  EXPECT_FALSE(read_device_authorization(Json::parse(R"({"device_code":7})")));
  // A non-object reply is refused as well.
  EXPECT_FALSE(read_device_authorization(Json::parse(R"(["device_code"])")));

  const auto full = read_device_authorization(Json::parse(
      R"({"device_code":"d","user_code":"U","verification_url":"v","verification_url_complete":"vc",
          "interval":5,"expires_in":30})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->device_code, "d");
  EXPECT_EQ(full->user_code, "U");
  EXPECT_EQ(full->verification_url, "v");
  EXPECT_EQ(full->verification_url_complete, "vc");
  EXPECT_EQ(full->interval, 5u);
  EXPECT_EQ(full->expires_in, 30u);

  // With only the two required members, user_code is empty, the complete URL falls back to
  // verification_url, and the pause and lifetime default to 3 and 600 seconds.
  const auto bare = read_device_authorization(Json::parse(R"({"device_code":"d","verification_url":"v"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->user_code, "");
  EXPECT_EQ(bare->verification_url_complete, "v");
  EXPECT_EQ(bare->interval, 3u);
  EXPECT_EQ(bare->expires_in, 600u);

  // Only a non-negative JSON integer counts as a number of seconds.
  struct Case {
    const char* value;
    std::uint64_t interval;
    std::uint64_t expires_in;
  };
  // "0" is accepted but the interval is raised to one second, while expires_in keeps 0. Negatives,
  // fractions, exponent forms, quoted numbers, null and 2^64 (one past the largest unsigned value)
  // all fall back to the defaults. U64_MAX itself is kept unchanged.
  const Case numbers[] = {
      {"0", 1, 0},   {"-4", 3, 600},   {"2.5", 3, 600}, {"1e1", 3, 600},
      {"\"5\"", 3, 600}, {"null", 3, 600}, {"18446744073709551615", U64_MAX, U64_MAX},
      {"18446744073709551616", 3, 600},
  };
  for (const auto& c : numbers) {
    // The same text goes into both members, so one document checks the fallback of each.
    const std::string doc = std::string(R"({"device_code":"d","interval":)") + c.value +
                            R"(,"expires_in":)" + c.value + "}";
    const auto auth = read_device_authorization(Json::parse(doc));
    ASSERT_TRUE(auth) << doc;
    EXPECT_EQ(auth->interval, c.interval) << doc;
    EXPECT_EQ(auth->expires_in, c.expires_in) << doc;
  }
  // Values built in code (signed integers) read the same way.
  const auto built = read_device_authorization(Json{{"device_code", "d"}, {"interval", 4}, {"expires_in", -1}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->interval, 4u);
  EXPECT_EQ(built->expires_in, 600u);
}

// A clock that only moves when the sign-in sleeps, and a service that answers by script.
struct PollRun {
  // Each pause the sign-in asked for, in seconds and in order. A pause comes before every poll, so
  // there is always at least one entry per poll.
  std::vector<std::uint64_t> sleeps;
  int polls = 0;
  // Holds the access token on success, or the error text shown to the user.
  Result<std::string> outcome = std::string();
};

ApiError api_error(std::string code, std::uint16_t status) {
  // A fixed message, so the tests can compare whole formatted errors through format_api_error.
  return ApiError{std::nullopt, std::move(code), "Message from the server.", status};
}

// Runs poll_for_token against a fake clock and a scripted service. Time moves only by the pauses,
// so the pauses and the deadline are exact. Replies are served in order. Once the script runs out,
// every poll gets a 400 "script_ended" error, so an extra poll shows up as a failed outcome.
PollRun run_poll(std::uint64_t interval, std::uint64_t expires_in,
                 std::deque<ApiResult<Json>> replies, bool romanian = false) {
  PollRun run;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  login_detail::PollClock clock{
      [&] { return now; },
      [&](std::uint64_t seconds) {
        run.sleeps.push_back(seconds);
        // Far beyond any deadline the test sets; saturating keeps the fake clock valid.
        const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
        now = seconds >= static_cast<std::uint64_t>(room.count())
                  ? Clock::time_point::max()
                  : now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
      },
  };
  DeviceAuthorization auth;
  auth.device_code = "d";
  auth.interval = interval;
  auth.expires_in = expires_in;
  // Each call of the lambda counts as one poll, so polls tells how many requests the loop made
  // before it ended.
  run.outcome = login_detail::poll_for_token(auth, romanian, clock, [&]() -> ApiResult<Json> {
    ++run.polls;
    if (replies.empty()) return fail(api_error("script_ended", 400));
    ApiResult<Json> r = std::move(replies.front());
    replies.pop_front();
    return r;
  });
  return run;
}

// The spaces are deliberate: the tests expect the token back untrimmed.
ApiResult<Json> token_reply() { return Json{{"access_token", " qec_tok "}, {"token_type", "bearer"}}; }
// 400 by default. Tests pass 0 for a network failure and 5xx or 429 for server-side refusals.
ApiResult<Json> refused(const char* code, std::uint16_t status = 400) {
  return fail(api_error(code, status));
}

TEST(DevicePolling, IntervalRules) {
  struct Case {
    const char* name;
    std::uint64_t interval;
    std::deque<ApiResult<Json>> replies;
    std::vector<std::uint64_t> sleeps;
  };
  // Traces with interval 1: pause 1 then pending, pause 1 then the token. slow_down adds 2 each
  // time: 5, 7, 9. After a network failure (status 0) the interval becomes at least 3 and keeps
  // that value. A 503 and a 429 are retried at the unchanged interval.
  const Case cases[] = {
      {"pending then approved", 1, {refused("authorization_pending"), token_reply()}, {1, 1}},
      {"slow_down adds two each time", 5,
       {refused("slow_down"), refused("slow_down"), token_reply()}, {5, 7, 9}},
      {"a network failure raises to 3 and it stays", 1,
       {refused("authorization_pending"), refused("network", 0), refused("authorization_pending"),
        token_reply()},
       {1, 1, 3, 3}},
      {"a 5xx and a 429 are retried too", 4, {refused("server_error", 503), refused("rate_limited", 429), token_reply()},
       {4, 4, 4}},
  };
  for (const auto& c : cases) {
    PollRun run = run_poll(c.interval, 600, c.replies);
    ASSERT_TRUE(run.outcome) << c.name << ": " << run.outcome.error();
    EXPECT_EQ(*run.outcome, " qec_tok ") << c.name;  // the token exactly as given
    EXPECT_EQ(run.sleeps, c.sleeps) << c.name;
  }
}

TEST(DevicePolling, EndingsAndTheirTexts) {
  const std::string expired = "the request expired. Try again.";
  const std::string denied = "the request was denied.";
  struct Case {
    const char* name;
    std::deque<ApiResult<Json>> replies;
    int polls;
    std::string error;
  };
  const ApiError unauthorized = api_error("unauthorized", 401);
  const ApiError blocked = api_error("ip_blocked", 429);
  // The poll counts show the loop stops at a final answer: the token queued after the 401 or
  // ip_blocked reply is never fetched. access_denied ends the sign-in even when it arrives with
  // status 500, and ip_blocked ends it although rate_limited on the same 429 is retried.
  const Case cases[] = {
      {"access_denied even on a 5xx", {refused("authorization_pending"), refused("access_denied", 500)}, 2, denied},
      {"expired_token", {refused("expired_token")}, 1, expired},
      {"a 401 ends at once", {refused("unauthorized", 401), token_reply()}, 1, format_api_error(unauthorized)},
      {"ip_blocked ends at once", {refused("ip_blocked", 429), token_reply()}, 1, format_api_error(blocked)},
      {"a reply without a token", {ApiResult<Json>(Json{{"token", "x"}})}, 1, "unexpected response from the server"},
      {"a token that is not a string", {ApiResult<Json>(Json{{"access_token", 5}})}, 1,
       "unexpected response from the server"},
  };
  for (const auto& c : cases) {
    PollRun run = run_poll(1, 600, c.replies);
    ASSERT_FALSE(run.outcome) << c.name;
    EXPECT_EQ(run.outcome.error(), c.error) << c.name;
    EXPECT_EQ(run.polls, c.polls) << c.name;
  }
}

TEST(DevicePolling, TheDeadlineBoundsEveryPause) {
  // expires_in 0: the first pause is slept, then the expiry ends it without a poll.
  PollRun zero = run_poll(1, 0, {token_reply()});
  EXPECT_EQ(zero.polls, 0);
  EXPECT_EQ(zero.sleeps, std::vector<std::uint64_t>{1});
  ASSERT_FALSE(zero.outcome);
  EXPECT_EQ(zero.outcome.error(), "the request expired. Try again.");

  // An absurd interval is cut to the time left plus a second: no hang, no poll.
  PollRun absurd = run_poll(U64_MAX, 10, {token_reply()});
  EXPECT_EQ(absurd.polls, 0);
  EXPECT_EQ(absurd.sleeps, std::vector<std::uint64_t>{11});
  ASSERT_FALSE(absurd.outcome);

  // Pending answers run into the deadline; the last pause is shortened to just pass it.
  PollRun pending = run_poll(4, 10, {refused("authorization_pending"), refused("authorization_pending"),
                                     refused("authorization_pending")});
  EXPECT_EQ(pending.sleeps, (std::vector<std::uint64_t>{4, 4, 3}));
  EXPECT_EQ(pending.polls, 2);
  ASSERT_FALSE(pending.outcome);
  EXPECT_EQ(pending.outcome.error(), "the request expired. Try again.");

  // An absurd interval with an absurd lifetime: each pause is bounded, and the interval
  // rules still apply beneath the bound.
  PollRun endless = run_poll(1000000000000, 10000000000000,
                             {refused("slow_down"), refused("network", 0), token_reply()});
  ASSERT_TRUE(endless.outcome);
  EXPECT_EQ(endless.sleeps, (std::vector<std::uint64_t>{300, 300, 300}));
  // 297, then 299 after slow_down, then 301 capped to 300. The network failure keeps 300, since it
  // only raises the interval to at least 3.
  PollRun near = run_poll(297, 10000000000000,
                          {refused("slow_down"), refused("slow_down"), refused("network", 0),
                           token_reply()});
  ASSERT_TRUE(near.outcome);
  EXPECT_EQ(near.sleeps, (std::vector<std::uint64_t>{297, 299, 300, 300}));

  // A lifetime too long for the clock neither fails nor ends the sign-in.
  PollRun forever = run_poll(2, U64_MAX, {refused("authorization_pending"), token_reply()});
  ASSERT_TRUE(forever.outcome);
  EXPECT_EQ(forever.sleeps, (std::vector<std::uint64_t>{2, 2}));
}

TEST(DevicePolling, RomanianTexts) {
  PollRun expired = run_poll(1, 600, {refused("expired_token")}, true);
  ASSERT_FALSE(expired.outcome);
  EXPECT_EQ(expired.outcome.error(), "cererea a expirat. Încearcă din nou.");
  PollRun denied = run_poll(1, 600, {refused("access_denied")}, true);
  ASSERT_FALSE(denied.outcome);
  EXPECT_EQ(denied.outcome.error(), "cererea a fost refuzată.");
  PollRun no_token = run_poll(1, 600, {ApiResult<Json>(Json::object())}, true);
  ASSERT_FALSE(no_token.outcome);
  EXPECT_EQ(no_token.outcome.error(), "unexpected response from the server");
}

// Even 2^40 seconds, far below U64_MAX, lies past the clock's end and clamps to max.
TEST(DeadlineAfter, ClampsAtTheEndOfTheClock) {
  const Clock::time_point now = Clock::time_point() + std::chrono::hours(5);
  EXPECT_EQ(login_detail::deadline_after(now, 600), now + std::chrono::seconds(600));
  EXPECT_EQ(login_detail::deadline_after(now, U64_MAX), Clock::time_point::max());
  EXPECT_EQ(login_detail::deadline_after(now, 1ull << 40), Clock::time_point::max());
  // 1.5 s left rounds up to 2, plus 1 gives 3, which is below 7. With no deadline the interval
  // stands. A deadline already behind still gives a pause of 1.
  EXPECT_EQ(login_detail::pause_before_poll(7, now, now + std::chrono::milliseconds(1500)), 3u);
  EXPECT_EQ(login_detail::pause_before_poll(2, now, Clock::time_point::max()), 2u);
  EXPECT_EQ(login_detail::pause_before_poll(9, now + std::chrono::seconds(1), now), 1u);
}

// A missing or non-string email or plan name shows as "-". A plan given as a string instead of an
// object also shows as "-", as does a null account.
TEST(Greeting, NamesTheAccountInBothLanguages) {
  struct Case {
    const char* account;
    const char* english;
    const char* romanian;
  };
  const Case cases[] = {
      {R"({"email":"ana@example.com","plan":{"name":"Business"}})",
       "Logged in as ana@example.com (Business plan).", "Conectat ca ana@example.com (plan Business)."},
      {R"({"email":"a@b"})", "Logged in as a@b (- plan).", "Conectat ca a@b (plan -)."},
      {R"({"email":7,"plan":{"name":3}})", "Logged in as - (- plan).", "Conectat ca - (plan -)."},
      {R"({"plan":"Business"})", "Logged in as - (- plan).", "Conectat ca - (plan -)."},
      {"null", "Logged in as - (- plan).", "Conectat ca - (plan -)."},
  };
  for (const auto& c : cases) {
    const Json account = Json::parse(c.account);
    EXPECT_EQ(logged_in_greeting(false, account), c.english);
    EXPECT_EQ(logged_in_greeting(true, account), c.romanian);
  }
}

TEST(ClientName, NamesTheComputerAndTheSystem) {
  EXPECT_EQ(client_name("DESK"), test::build::windows ? "qel - DESK (Windows)" : "qel - DESK (Linux)");
}

// ---- computer name -------------------------------------------------------------------

// A stand-in "hostname" program and a file of the test's own in place of /etc/hostname.
class ComputerName : public ::testing::Test {
 protected:
  // A fake "hostname" that prints `output`; its runs are recorded.
  void fake_hostname(const std::string& output) {
    programs_.place("hostname");
    programs_.print("hostname", output);
  }
  bool program_ran() const { return !programs_.runs("hostname").empty(); }

  fs::path file(const std::string& content) { return dir_.write("hostname-file", content); }
  fs::path missing_file() const { return dir_.path() / "no-such-file"; }

  std::string name(std::map<std::string, std::optional<std::string>> vars, const fs::path& path) {
    auto env = [&](const char* key) -> platform::EnvVar {
      const auto it = vars.find(key);
      if (it == vars.end()) return {};
      if (!it->second) return {platform::EnvVar::State::invalid, {}};
      return {platform::EnvVar::State::set, *it->second};
    };
    return login_detail::computer_name_from(env, path);
  }

  test::TempFolder dir_;
  test::StandIns programs_;
};

TEST_F(ComputerName, EnvironmentComesFirst) {
  fake_hostname("from-program");
  const fs::path f = file("from-file\n");
  // Values are trimmed of spaces and tabs. A COMPUTERNAME that gives no name, or one in the
  // invalid state, is passed over for HOSTNAME. When both give nothing, the file is read.
  EXPECT_EQ(name({{"COMPUTERNAME", " DESK \t"}, {"HOSTNAME", "other"}}, f), "DESK");
  EXPECT_EQ(name({{"COMPUTERNAME", " \xE3\x80\x80 "}, {"HOSTNAME", "box"}}, f), "box");
  EXPECT_EQ(name({{"COMPUTERNAME", std::nullopt}, {"HOSTNAME", "box"}}, f), "box");
  EXPECT_EQ(name({{"COMPUTERNAME", ""}, {"HOSTNAME", "  "}}, f), "from-file");
  EXPECT_FALSE(program_ran());
}

TEST_F(ComputerName, CutToSixtyCharacters) {
  const std::string seventy_letters(70, 'a');
  // The cut counts characters, not bytes: the sixty two-byte characters kept below are 120 bytes.
  EXPECT_EQ(name({{"COMPUTERNAME", seventy_letters}}, missing_file()), std::string(60, 'a'));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xC8\x99";  // two bytes each: counted as one
  std::string sixty_wide;
  for (int i = 0; i < 60; ++i) sixty_wide += "\xC8\x99";
  EXPECT_EQ(name({{"HOSTNAME", wide}}, missing_file()), sixty_wide);
}

TEST_F(ComputerName, FileBeatsProgramEvenWhenBlank) {
  fake_hostname("from-program");
  // The file's content is trimmed. A file that is present but blank gives "computer" rather than
  // running the program.
  EXPECT_EQ(name({}, file("  studio-3 \n")), "studio-3");
  EXPECT_EQ(name({}, file("\n")), "computer");
  EXPECT_FALSE(program_ran());
}

TEST_F(ComputerName, ProgramWhenTheFileIsMissingOrNotText) {
  fake_hostname(" lab\xFFpc \n");
  // The program's output is trimmed, and its invalid byte becomes the UTF-8 replacement character.
  EXPECT_EQ(name({}, missing_file()), "lab\xEF\xBF\xBDpc");
  EXPECT_TRUE(program_ran());
  // A file that is not valid UTF-8 is treated like a missing one. The program runs again, with
  // nothing cached from the first call.
  EXPECT_EQ(name({}, file("bad\xFF")), "lab\xEF\xBF\xBDpc");
  const auto runs = programs_.runs("hostname");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].args.empty());  // run without arguments
  EXPECT_EQ(runs[0].input, "");       // and with no standard input
}

TEST_F(ComputerName, ComputerWhenTheProgramPrintsBlanks) {
  fake_hostname("   ");
  // Blank program output ends at the fixed fallback name.
  EXPECT_EQ(name({}, missing_file()), "computer");
  EXPECT_TRUE(program_ran());
}

}  // namespace
}  // namespace qel

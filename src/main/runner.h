// The frame every subcommand but the Send To flow runs in.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/client.h"
#include "config/config.h"
#include "main/cli.h"

namespace qel {

inline constexpr std::string_view NOT_LOGGED_IN =
    "not logged in. Run \"qel login\" (or set QEL_API_KEY).";

// How a subcommand ended without success: with an error text, which main prints as
// "Error: {}" and ends with 1; or cancelled by an interrupt, with the line that says what
// became of its upload, which main prints as it stands and ends with the interrupted exit
// code.
struct CommandError {
  std::string text;
  bool cancelled = false;

  CommandError() = default;
  // A failure with its error text.
  CommandError(std::string error) : text(std::move(error)) {}
  CommandError(std::string text, bool cancelled) : text(std::move(text)), cancelled(cancelled) {}
};

// Nothing on success, or how the subcommand failed.
std::optional<CommandError> run_command(const Cli& cli);

// Bodies of the subcommands, plugged into the frame.
Status run_login(Config config, const std::string& base_url, const cmd::Login& args, bool json);
Status run_logout(const Config& config, const std::string& base_url);
Status run_whoami(const ApiClient& client, bool json);
Status run_list(const ApiClient& client, const cmd::List& args, bool json);
Status run_info(const ApiClient& client, const cmd::Info& args, bool json);
Status run_delete(const ApiClient& client, const cmd::Delete& args, bool json);
Result<void, CommandError> run_send(const ApiClient& client, const cmd::Send& args, bool json);

}  // namespace qel

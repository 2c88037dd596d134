// One transfer: create it, upload every chunk with 1 to 8 workers, finalise, build the link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "common/json.h"
#include "common/result.h"
#include "upload/collect.h"
#include "upload/progress.h"
#include "upload/worker.h"

namespace qel {

inline constexpr std::size_t MAX_WORKERS = 8;
// The one mode that seals files on this computer before they leave it.
inline constexpr std::string_view E2EE_MODE = "e2ee";
// After an interrupt the person waits for the requests still needed: each gets this long.
inline constexpr std::chrono::seconds CANCEL_LIMIT{3};

struct UploadOptions {
  std::string mode;
  std::size_t parallel = 4;
  Json options = Json::object();
  bool hide_progress = false;
};

struct UploadResult {
  std::string link;
  Json transfer;
  std::int64_t transfer_id = 0;  // as the service gave it when the transfer was created
};

// How an upload ended without a link: it failed, and `text` is the error text; or an
// interrupt cancelled it, and `text` is the line that says what became of the transfer. What
// the program does then (its exit code) is the caller's to decide.
struct UploadFailure {
  std::string text;
  bool cancelled = false;

  // A failure with its error text.
  UploadFailure(std::string error) : text(std::move(error)) {}
  static UploadFailure cancel(std::string line) {
    UploadFailure failure(std::move(line));
    failure.cancelled = true;
    return failure;
  }
};

using UploadOutcome = Result<UploadResult, UploadFailure>;

// An interrupt (see UploadSurroundings) cancels the upload: no further chunk is started, the
// chunk and finalisation requests under way end, the bar is erased and the transfer, when one
// was made, is deleted. The create and a deletion under way are not ended at once, since their
// outcome still matters: each gets CANCEL_LIMIT from the interrupt (a deletion that starts
// later, from its start). The line of a cancelled upload is one of
//   "Upload cancelled; the transfer was deleted."
//   "Upload cancelled, but transfer #{} could not be deleted: {}" (the deletion's error)
//   "Upload cancelled, but a transfer may have been made and could not be deleted: {}" (the
//     create's error, when its reply did not come)
//   "Upload cancelled." (no transfer was made)
// Every worker thread has ended when the call returns, on every road.
UploadOutcome upload_transfer(const ApiClient& client, const std::vector<FileEntry>& files,
                              const UploadOptions& options);

// The error text for a finished transfer whose link could not be written out (`why`: the
// system's error text). In end-to-end mode the link held the only copy of the key, so the
// transfer can never be opened: it is deleted. Any other transfer stays usable through the
// account (and a recipient may have been mailed its link).
std::string link_not_written(const ApiClient& client, const UploadResult& result, bool e2ee,
                             std::string_view why);

// What the upload needs from around it besides the service: waiting between attempts, where
// and on which clock the progress bar draws, and which interrupt it watches. The defaults are
// the real ones.
struct UploadSurroundings {
  Sleeper sleep;               // none: real waits, cut short by an interrupt
  ProgressSink progress_sink;  // none: standard error, within its terminal's width
  ProgressClock clock = steady_progress_clock();
  // The interrupt to watch. None: the platform's, whose handling is armed for the length of
  // the upload (the first interrupt cancels it, a second ends the program at once).
  const std::atomic<bool>* interrupt = nullptr;
};

UploadOutcome upload_transfer(const ApiClient& client, const std::vector<FileEntry>& files,
                              const UploadOptions& options, const UploadSurroundings& surroundings);

}  // namespace qel

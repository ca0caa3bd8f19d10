// The update check: whether the release server's "beta" manifest names a
// newer release than this program, and the daemon's cached answer to it for
// GET /version, refreshed in the background at most every six hours.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "json/json.h"

namespace boost::asio {
class execution_context;
}

namespace qv::update {

// How old a completed check may get before GET /version starts another.
inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};
inline constexpr std::chrono::seconds kUpdateCheckMaxTime{2};

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;

  bool operator==(const UpdateInfo&) const = default;
};

// The "beta" manifest's version when it parses and is newer than this
// program's; nothing on any failure. Blocks for the transfer (at most 2 s of
// curl's own limit).
std::optional<UpdateInfo> check_for_update();

// The outcome of the last completed check and whether one is under way.
class UpdateCheckState {
 public:
  using Clock = std::chrono::steady_clock;

  struct Cache {
    Clock::time_point last_check_at;
    // Present only when that check found a newer release.
    std::optional<std::string> latest_version;
  };

  // A copy of the cache; nothing before the first check has completed.
  std::optional<Cache> cached() const;
  // Marks a check as under way. True when none was: the caller must run it.
  bool begin_check();
  // Stores the outcome, then clears the under-way mark, so whoever sees the
  // mark clear also sees the outcome.
  void finish_check(Clock::time_point at, std::optional<std::string> latest_version);
  bool check_in_flight() const { return in_flight_.load(); }

 private:
  mutable std::mutex mutex_;  // held only to copy or replace `cache_`
  std::optional<Cache> cache_;
  std::atomic<bool> in_flight_{false};
};

// The process's state, shared by every GET /version.
UpdateCheckState& update_check_state();

// Runs `check` and stores its latest version (none when it gave nothing),
// stamped with the monotonic time after it ended.
void run_update_check(UpdateCheckState& state,
                      const std::function<std::optional<UpdateInfo>()>& check = check_for_update);

// {"version", "update_available", "latest_version" only when known} from the
// cache as it stands. When the cache is empty or at least six hours older
// than `now` (a clock behind the cache counts as fresh) and no check is under
// way, `start_check` is called to run run_update_check in the background;
// the reply never waits for it.
json::Json version_info(UpdateCheckState& state, UpdateCheckState::Clock::time_point now,
                        const std::function<void()>& start_check);

// The daemon's: the process's state, the monotonic clock, and the check
// queued on the blocking pool of `runtime`.
json::Json version_info(boost::asio::execution_context& runtime);

}  // namespace qv::update

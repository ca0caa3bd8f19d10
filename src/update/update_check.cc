#include "update/update_check.h"

#include <utility>

#include "async/blocking.h"
#include "core/version.h"
#include "update/release_version.h"
#include "update/update_manifest.h"

namespace qv::update {

std::optional<UpdateInfo> check_for_update() {
  const auto current = parse_release_version(core::kVersion);
  auto text = fetch_update_manifest(update_manifest_url(kDefaultChannel), kUpdateCheckMaxTime);
  if (!current || !text) return std::nullopt;
  auto manifest = parse_update_manifest(*text);
  if (!manifest) return std::nullopt;
  const auto latest = parse_release_version(manifest->version);
  if (!latest || *latest <= *current) return std::nullopt;
  return UpdateInfo{core::kVersion, std::move(manifest->version)};
}

std::optional<UpdateCheckState::Cache> UpdateCheckState::cached() const {
  const std::scoped_lock guard(mutex_);
  return cache_;
}

bool UpdateCheckState::begin_check() { return !in_flight_.exchange(true); }

void UpdateCheckState::finish_check(Clock::time_point at, std::optional<std::string> latest_version) {
  {
    const std::scoped_lock guard(mutex_);
    cache_ = Cache{at, std::move(latest_version)};
  }
  in_flight_.store(false);
}

UpdateCheckState& update_check_state() {
  static UpdateCheckState state;
  return state;
}

void run_update_check(UpdateCheckState& state, const std::function<std::optional<UpdateInfo>()>& check) {
  std::optional<UpdateInfo> found = check();
  std::optional<std::string> latest;
  if (found) latest = std::move(found->latest_version);
  state.finish_check(UpdateCheckState::Clock::now(), std::move(latest));
}

json::Json version_info(UpdateCheckState& state, UpdateCheckState::Clock::time_point now,
                        const std::function<void()>& start_check) {
  const std::optional<UpdateCheckState::Cache> cache = state.cached();
  const bool stale = !cache || (now >= cache->last_check_at && now - cache->last_check_at >= kUpdateCheckInterval);
  if (stale && state.begin_check()) start_check();

  const std::optional<std::string>* latest = cache ? &cache->latest_version : nullptr;
  const bool known = latest && latest->has_value();
  json::Json reply = json::Json::object();
  reply["version"] = core::kVersion;
  reply["update_available"] = known;
  if (known) reply["latest_version"] = **latest;
  return reply;
}

json::Json version_info(boost::asio::execution_context& runtime) {
  UpdateCheckState& state = update_check_state();
  return version_info(state, UpdateCheckState::Clock::now(),
                      [&] { async::post_blocking(runtime, [&state] { run_update_check(state); }); });
}

}  // namespace qv::update

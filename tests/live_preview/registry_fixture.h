// A registry over a private data directory, driven on a small runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/runtime.h"
#include "live_preview/preview_registry.h"
#include "support/temp_dir.h"

namespace qv::live_preview::testing {

struct RegistryFixture {
  // Puts an entry in place, as the preview operations would under the lock.
  void put(const std::string& cwd, std::uint16_t port, std::string status,
                    std::optional<std::string> url = std::nullopt, std::optional<std::string> error = std::nullopt,
                    std::int64_t updated_at = 1234) {
    rt.block_on(put_locked(cwd, port, PreviewEntry{std::move(status), std::move(url), std::move(error),
                                                          updated_at, port}));
  }

  async::Task<void> put_locked(std::string cwd, std::uint16_t port, PreviewEntry entry) {
    auto guard = co_await registry->mutex.lock();
    registry->entries[preview_key(cwd, port)] = std::move(entry);
  }

  test_support::TempDir dir;
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<PreviewRegistry> registry = new_preview_registry(dir.path());
};

}  // namespace qv::live_preview::testing

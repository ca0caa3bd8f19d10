// A history read a few turns at a time: the page, the turn around an event
// and a turn's detail entries, each exactly as the whole coalesced history
// gives them, from where the turns begin and the blocks that hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "json/json.h"
#include "records/history.h"
#include "records/history_thinning.h"
#include "records/log_index.h"

namespace qv::records {

enum class TurnDetailError { OutOfRange, NotTurnStart };
using TurnDetails = std::expected<std::vector<DetailEntry>, TurnDetailError>;

// The detail entries of the turn opened at `turn_start` of a coalesced
// history: refused when that is past the end or not a "user_message".
TurnDetails turn_details(const std::vector<json::Json>& events, std::uint64_t turn_start);

using TurnRead = std::expected<TurnSlice, TurnSliceError>;

class IndexedHistory {
 public:
  // The coalesced events of blocks [first, end) of the index, or none when
  // what is read no longer agrees with the index.
  using BlockReader = std::function<std::optional<std::vector<json::Json>>(std::size_t first, std::size_t end)>;

  IndexedHistory(const LogIndex& index, BlockReader read) : index_(index), read_(std::move(read)) {}

  // Each as over the whole coalesced history; none when a read failed.
  std::optional<HistoryPage> page(bool thin, std::optional<std::int64_t> before, std::uint64_t limit);
  std::optional<TurnRead> turn(std::uint64_t event_index);
  std::optional<TurnDetails> details(std::uint64_t turn_start);

 private:
  // Blocks [first, end), checked to hold as many events as the index says.
  std::optional<std::vector<json::Json>> read(std::size_t first, std::size_t end);

  const LogIndex& index_;
  BlockReader read_;
};

}  // namespace qv::records

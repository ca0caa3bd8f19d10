#include "records/log_index.h"

#include <algorithm>

#include "records/history.h"

namespace qv::records {

EventShape EventShape::of(const json::Json& event) {
  EventShape shape;
  const std::string_view kind = event_kind(event);
  if (kind == "user_message") {
    shape.kind = Kind::user_message;
  } else if (kind == "turn_done") {
    shape.kind = Kind::turn_done;
  } else if (kind == "chunk") {
    shape.kind = Kind::chunk;
    shape.session_id = text_member(event, "session_id");
    shape.chunk_kind = text_member(event, "kind");
    shape.data_bytes = text_member(event, "data").size();
  }
  return shape;
}

LogStamp LogStamp::of(const struct stat& st) {
  return LogStamp{st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void LogIndex::add(const EventShape& shape, std::uint64_t offset, std::uint64_t end) {
  const std::uint64_t raw = events_++;
  end_ = end;
  if (shape.kind == EventShape::Kind::chunk) {
    if (in_chunk_ &&
        chunk_joins(last_session_, last_kind_, last_bytes_, shape.session_id, shape.chunk_kind, shape.data_bytes)) {
      last_bytes_ += shape.data_bytes;
      return;
    }
    in_chunk_ = true;
    last_session_.assign(shape.session_id);
    last_kind_.assign(shape.chunk_kind);
    last_bytes_ = shape.data_bytes;
  } else {
    in_chunk_ = false;
  }
  const std::uint64_t position = total_++;
  const bool turn = shape.kind == EventShape::Kind::user_message;
  if (marks_.empty() || turn || position - marks_.back().position >= kBlockEvents ||
      offset - marks_.back().offset >= kBlockBytes) {
    marks_.push_back(Mark{offset, raw, position, turn});
  }
  if (shape.kind == EventShape::Kind::turn_done) last_turn_done_ = position;
}

std::size_t LogIndex::block_of(std::uint64_t position) const {
  auto after = std::upper_bound(marks_.begin(), marks_.end(), position,
                                [](std::uint64_t p, const Mark& m) { return p < m.position; });
  return static_cast<std::size_t>(after - marks_.begin()) - 1;
}

std::uint64_t LogIndex::block_end_position(std::size_t k) const {
  return k + 1 < marks_.size() ? marks_[k + 1].position : total_;
}

std::uint64_t LogIndex::block_end_raw(std::size_t k) const {
  return k + 1 < marks_.size() ? marks_[k + 1].raw : events_;
}

std::uint64_t LogIndex::block_end_offset(std::size_t k) const {
  return k + 1 < marks_.size() ? marks_[k + 1].offset : end_;
}

std::optional<std::size_t> LogIndex::turn_at_or_before(std::uint64_t position) const {
  for (std::size_t k = block_of(position) + 1; k-- > 0;) {
    if (marks_[k].turn) return k;
  }
  return std::nullopt;
}

std::size_t LogIndex::next_turn(std::size_t k) const {
  while (++k < marks_.size() && !marks_[k].turn) {
  }
  return k;
}

}  // namespace qv::records

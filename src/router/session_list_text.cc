#include "router/session_list_text.h"

#include <utility>
#include <vector>

#include "async/blocking.h"
#include "json/writer.h"

namespace qv::router {
namespace {

// A stored description's text as the route gives it: the store's text reads
// back to the same text, and the route adds "live_preview" last, before the
// closing brace. One holding a "live_preview" member anywhere (the route
// would set it in place), or kept as a value, is written from its value.
StoredSessionText description_text(const ListedSession& listed) {
  const auto& stored = listed.stored;
  if (!stored || stored->value) return {};
  if (stored->names_live_preview) return {};
  return {stored->text, stored->text.size() - 1};
}

bool append_description(std::string& out, ListedSession& listed) {
  json::append(out, std::move(listed).description());
  return true;
}

bool append_value(std::string& out, const json::Json& value) {
  json::append(out, value);
  return true;
}

}  // namespace

std::optional<json::WrittenJson> write_session_list_text(std::span<ListedSession> listed,
                                                         std::span<const StoredSessionText> texts,
                                                         const SessionListForm& form, std::shared_ptr<const void> keep) {
  constexpr std::string_view kPreviewKey = ",\"live_preview\":";
  struct Written {
    std::string glue;
    std::shared_ptr<const void> texts;
  };
  auto owned = std::make_shared<Written>();
  owned->texts = std::move(keep);
  // Where each segment lies: in a text (`data`), or (none) at `at` in the
  // glue, which grows until every segment is known.
  struct Segment {
    const char* data;
    std::size_t at;
    std::size_t size;
  };
  std::vector<Segment> segments;
  segments.reserve(4 * listed.size() + 2);
  std::string& glue = owned->glue;
  glue.reserve(64 * listed.size() + 2);
  std::size_t glue_from = 0;
  auto end_glue = [&] {
    if (glue.size() > glue_from) segments.push_back({nullptr, glue_from, glue.size() - glue_from});
    glue_from = glue.size();
  };
  auto add_text = [&](std::string_view text) {
    end_glue();
    if (!text.empty()) segments.push_back({text.data(), 0, text.size()});
  };
  glue.push_back('[');
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0) glue.push_back(',');
    const StoredSessionText& stored = texts[i];
    if (stored.text.empty()) {
      if (!form.append_session(glue, listed[i])) return std::nullopt;
      continue;
    }
    if (listed[i].live_preview.is_null()) {
      add_text(stored.text);
      continue;
    }
    add_text(stored.text.substr(0, stored.preview_at));
    glue += kPreviewKey;
    if (!form.append_preview(glue, listed[i].live_preview)) return std::nullopt;
    add_text(stored.text.substr(stored.preview_at));
  }
  glue.push_back(']');
  end_glue();
  json::WrittenJson written;
  written.segments.reserve(segments.size());
  for (const Segment& segment : segments) {
    written.segments.push_back(segment.data ? std::string_view(segment.data, segment.size)
                                            : std::string_view(glue).substr(segment.at, segment.size));
  }
  written.owner = std::move(owned);
  return written;
}

async::Task<json::WrittenJson> write_session_descriptions(session::SessionManager& manager,
                                                          const async::Share& share) {
  std::vector<ListedSession> entries = co_await list_session_entries(manager, share);
  auto listed = std::make_shared<std::vector<ListedSession>>(std::move(entries));
  // Named apart: g++ 12 destroys a temporary of a full expression that
  // awaits twice, and this one holds the listing.
  auto write = [listed] {
    std::vector<StoredSessionText> texts;
    texts.reserve(listed->size());
    for (const ListedSession& session : *listed) texts.push_back(description_text(session));
    const SessionListForm descriptions{.append_session = append_description, .append_preview = append_value};
    return write_session_list_text(*listed, texts, descriptions, listed);
  };
  async::Share whose = share;
  std::optional<json::WrittenJson> written = co_await async::run_blocking(std::move(whose), std::move(write));
  // Every value has a text of its own in this form: the list is always written.
  co_return std::move(*written);
}

}  // namespace qv::router

// RestApi over the daemon's management router; apart from rest_api.cc so the
// API can be built and tested without the router's dependencies.
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/blocking.h"
#include "json/text_doc.h"
#include "quillvane-api/models/encode.h"
#include "rest_api/rest_api.h"
#include "router/dispatch.h"
#include "router/session_list_text.h"
#include "router/session_routes.h"

namespace qv::rest_api {

// The stored sessions' texts in the list of sessions, each kept with the
// description it was written from for as long as listings show that
// description: a description the store replaces or drops, or whose session
// is live, leaves the next listing and is let go then.
struct ListingTexts {
  // A stored session as the API writes it but for its "live_preview", and
  // where in the text that member goes.
  struct Text {
    std::string text;
    std::size_t preview_at = 0;
  };
  struct Kept {
    std::weak_ptr<const records::KeptDescription> description;
    std::shared_ptr<const Text> text;
  };
  std::mutex mutex;
  std::unordered_map<const records::KeptDescription*, Kept> by_description;
};

namespace {

using ListedText = ListingTexts::Text;

// The members of a session the API reads, but "live_preview": the listing
// gives each its current one, whatever the store kept.
constexpr auto kStoredMembers = [] {
  constexpr auto& fields = json::Record<api::SessionInfo>::fields;
  std::array<std::string_view, std::tuple_size_v<std::decay_t<decltype(fields)>> - 1> keys{};
  std::size_t n = 0;
  std::apply([&](const auto&... field) { ((field.key != "live_preview" ? void(keys[n++] = field.key) : void()), ...); },
             fields);
  return keys;
}();

// "launch_mode", the one member the API writes after "live_preview".
constexpr bool kLaunchModeLast = [] {
  constexpr auto& fields = json::Record<api::SessionInfo>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  return std::get<n - 2>(fields).key == "live_preview" && std::get<n - 1>(fields).key == "launch_mode";
}();
static_assert(kLaunchModeLast);

// A stored session as the API writes it, but for its "live_preview", which
// changes under the stored description; none when it does not fit.
std::shared_ptr<const ListedText> write_stored(const records::KeptDescription& stored) {
  auto doc = json::parse_doc(stored.text, kStoredMembers);
  if (!doc) return nullptr;
  auto info = json::read_doc<api::SessionInfo>(*doc);
  if (!info) return nullptr;
  auto launch_mode = std::exchange(info->launch_mode, std::nullopt);
  auto written = std::make_shared<ListedText>();
  api::append_json(written->text, *info);
  written->preview_at = written->text.size() - 1;  // at the closing brace
  if (launch_mode) {
    info->launch_mode = std::move(launch_mode);
    written->text.clear();
    api::append_json(written->text, *info);
  }
  return written;
}

// A live session, or a stored description kept as a value, as the API
// writes it; false when it does not fit.
bool append_described(std::string& out, router::ListedSession& listed) {
  json::Json description = std::move(listed).description();
  auto info = json::take_value<api::SessionInfo>(description);
  if (!info) return false;
  api::append_json(out, *info);
  return true;
}

bool append_preview(std::string& out, const json::Json& live_preview) {
  auto preview = json::from_value<api::LivePreviewInfo>(live_preview);
  if (!preview) return false;
  api::append_json(out, *preview);
  return true;
}

// The stored texts `texts` lacks, written into it; false when one of them
// does not fit.
bool write_stored_texts(std::span<const router::ListedSession> listed,
                        std::span<std::shared_ptr<const ListedText>> texts) {
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& stored = listed[i].stored;
    if (!stored || stored->value || texts[i]) continue;
    texts[i] = write_stored(*stored);
    if (!texts[i]) return false;
  }
  return true;
}

// The API's list of sessions, each stored one from its text in `texts`
// with the live preview read for this listing, as segments of those texts
// and of what is written between them; none when a session does not fit,
// as the list as a whole would not.
std::optional<api::WrittenJson> write_sessions(std::span<router::ListedSession> listed,
                                               std::span<const std::shared_ptr<const ListedText>> texts) {
  std::vector<router::StoredSessionText> stored(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i]) stored[i] = {texts[i]->text, texts[i]->preview_at};
  }
  auto kept = std::make_shared<std::vector<std::shared_ptr<const ListedText>>>(texts.begin(), texts.end());
  const router::SessionListForm records{.append_session = append_described, .append_preview = append_preview};
  return router::write_session_list_text(listed, stored, records, std::move(kept));
}

// The whole listing as the API's list of sessions, on the blocking pool;
// `found` of the stored texts were kept. The others are written first, in
// four quarters at once (a long list of them is tens of milliseconds of work),
// and left in `texts`.
async::Task<std::optional<api::WrittenJson>> write_session_list(
    std::vector<router::ListedSession>& listed, std::vector<std::shared_ptr<const ListedText>>& texts,
    std::size_t found) {
  const async::Share share = http_api_share();
  using namespace async::asio::experimental::awaitable_operators;
  const std::span<router::ListedSession> all(listed);
  const std::span<std::shared_ptr<const ListedText>> all_texts(texts);
  std::size_t stored = 0;
  for (const router::ListedSession& session : listed) stored += session.stored && !session.stored->value ? 1 : 0;
  if (stored > found) {
    const std::size_t quarter = (all.size() + 3) / 4;
    auto part = [&all, &all_texts, &share, quarter](std::size_t i) {
      const std::size_t first = std::min(all.size(), i * quarter);
      const std::size_t count = std::min(quarter, all.size() - first);
      return async::run_blocking(
          share, [slice = all.subspan(first, count), slice_texts = all_texts.subspan(first, count)] {
            return write_stored_texts(slice, slice_texts);
          });
    };
    auto [a, b, c, d] = co_await (part(0) && part(1) && part(2) && part(3));
    if (!a || !b || !c || !d) co_return std::nullopt;
  }
  auto write = [all, all_texts] { return write_sessions(all, all_texts); };
  co_return co_await async::run_blocking(share, std::move(write));
}

// Whether `kept` was written from `stored` itself, not from a description
// that once had its address.
bool written_from(const ListingTexts::Kept& kept, const std::shared_ptr<const records::KeptDescription>& stored) {
  return !kept.description.owner_before(stored) && !stored.owner_before(kept.description);
}

// Keeps the texts of this listing for the next, and only them; `found` of
// them were kept already. When that is all of them and the kept ones
// besides, nothing changes.
void keep_listed_texts(ListingTexts& kept, const std::vector<router::ListedSession>& listed,
                       std::vector<std::shared_ptr<const ListedText>>& texts, std::size_t found) {
  const auto written = static_cast<std::size_t>(std::ranges::count_if(texts, [](const auto& text) { return !!text; }));
  {
    std::lock_guard lock(kept.mutex);
    if (written == found && kept.by_description.size() == found) return;
  }
  std::unordered_map<const records::KeptDescription*, ListingTexts::Kept> next;
  next.reserve(written);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (texts[i]) next.emplace(listed[i].stored.get(), ListingTexts::Kept{listed[i].stored, std::move(texts[i])});
  }
  std::lock_guard lock(kept.mutex);
  kept.by_description.swap(next);  // the texts let go are freed once the lock is released
}

}  // namespace

RestApi::RestApi(session::SessionManager& manager)
    : dispatch_([&manager](router::RestRequest request) {
        return router::dispatch_management_request(manager, std::move(request), http_api_share());
      }),
      manager_(&manager),
      listing_texts_(std::make_shared<ListingTexts>()) {}

async::Task<ApiResult<api::WrittenJson>> RestApi::get_sessions_written(const RequestParts& parts,
                                                                       const Header& header,
                                                                       const api::DaemonIdQueryParams& query) {
  if (!manager_) co_return co_await Api::get_sessions_written(parts, header, query);
  const async::Share share = http_api_share();
  std::vector<router::ListedSession> listed = co_await router::list_session_entries(*manager_, share);
  std::vector<std::shared_ptr<const ListedText>> texts(listed.size());
  std::size_t found = 0;
  {
    std::lock_guard lock(listing_texts_->mutex);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const auto& stored = listed[i].stored;
      if (!stored || stored->value) continue;
      auto it = listing_texts_->by_description.find(stored.get());
      if (it == listing_texts_->by_description.end() || !written_from(it->second, stored)) continue;
      texts[i] = it->second.text;
      ++found;
    }
  }
  auto written = co_await write_session_list(listed, texts, found);
  keep_listed_texts(*listing_texts_, listed, texts, found);
  if (!written) co_return std::unexpected(api::ApiFailure{});
  co_return std::move(*written);
}

}  // namespace qv::rest_api

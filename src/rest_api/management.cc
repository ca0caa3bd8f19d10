// RestApi over the daemon's management router; apart from rest_api.cc so the
// API can be built and tested without the router's dependencies.
#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/blocking.h"
#include "json/text_doc.h"
#include "quillvane-api/models/encode.h"
#include "rest_api/rest_api.h"
#include "router/dispatch.h"
#include "router/session_routes.h"

namespace qv::rest_api {

namespace {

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

// One listed session as the API gives it; none when it does not fit.
std::optional<api::SessionInfo> session_info(router::ListedSession& listed) {
  if (listed.stored && !listed.stored->value) {
    auto doc = json::parse_doc(listed.stored->text, kStoredMembers);
    if (!doc) return std::nullopt;
    auto info = json::read_doc<api::SessionInfo>(*doc);
    if (!info) return std::nullopt;
    // Without text "id" and "cwd" the reading above has failed already.
    auto preview = json::from_value<api::LivePreviewInfo>(listed.live_preview);
    if (!preview) return std::nullopt;
    info->live_preview = std::move(*preview);
    return std::move(*info);
  }
  json::Json description = std::move(listed).description();
  auto info = json::take_value<api::SessionInfo>(description);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// Listed sessions written as elements of the API's list of sessions,
// comma-separated; none when any of them does not fit, as the list as a
// whole would not.
std::optional<std::string> write_sessions(std::span<router::ListedSession> listed) {
  std::size_t size = 0;
  for (const router::ListedSession& session : listed) size += (session.stored ? session.stored->text.size() : 0) + 256;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto info = session_info(listed[i]);
    if (!info) return std::nullopt;
    if (i > 0) out.push_back(',');
    api::append_json(out, *info);
  }
  return out;
}

// The whole listing as the API's list of sessions, written in four parts at
// once on the blocking pool (a long list is tens of milliseconds of work).
async::Task<std::optional<std::string>> write_session_list(std::vector<router::ListedSession>& listed) {
  using namespace async::asio::experimental::awaitable_operators;
  const std::span<router::ListedSession> all(listed);
  const std::size_t quarter = (all.size() + 3) / 4;
  auto part = [&all, quarter](std::size_t i) {
    const std::size_t first = std::min(all.size(), i * quarter);
    return async::run_blocking([slice = all.subspan(first, std::min(quarter, all.size() - first))] {
      return write_sessions(slice);
    });
  };
  auto [a, b, c, d] = co_await (part(0) && part(1) && part(2) && part(3));
  if (!a || !b || !c || !d) co_return std::nullopt;
  std::string out;
  out.reserve(a->size() + b->size() + c->size() + d->size() + 5);
  out.push_back('[');
  for (const std::string* written : {&*a, &*b, &*c, &*d}) {
    if (written->empty()) continue;
    if (out.size() > 1) out.push_back(',');
    out += *written;
  }
  out.push_back(']');
  co_return out;
}

}  // namespace

RestApi::RestApi(session::SessionManager& manager)
    : dispatch_([&manager](router::RestRequest request) {
        return router::dispatch_management_request(manager, std::move(request));
      }),
      manager_(&manager) {}

async::Task<ApiResult<api::WrittenJson>> RestApi::get_sessions_written(const RequestParts& parts,
                                                                       const Header& header,
                                                                       const api::DaemonIdQueryParams& query) {
  if (!manager_) co_return co_await Api::get_sessions_written(parts, header, query);
  std::vector<router::ListedSession> listed = co_await router::list_session_entries(*manager_);
  auto written = co_await write_session_list(listed);
  if (!written) co_return std::unexpected(api::ApiFailure{});
  co_return api::WrittenJson{std::move(*written)};
}

}  // namespace qv::rest_api

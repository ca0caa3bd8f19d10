// The list of sessions written as compact JSON text straight from the
// listing: a stored session's text, as kept, is shared rather than copied,
// with its live preview written into it; what lies between those texts
// (separators, previews, live sessions) is written by the listing itself.
// The HTTP API writes its records this way, and phones and the relay get
// the route's own descriptions.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "json/json.h"
#include "json/written.h"
#include "router/session_routes.h"

namespace qv::router {

// A stored session's text as a form writes it, and where its
// "live_preview" member goes (a text of its own goes without one when the
// listing gives it none). Empty: the session has no text of its own.
struct StoredSessionText {
  std::string_view text;
  std::size_t preview_at = 0;
};

// How one form writes what the texts do not hold; each returns false when
// the value does not fit the form.
struct SessionListForm {
  // A session without a text of its own: a live one, or one the store
  // keeps as a value.
  std::function<bool(std::string& out, ListedSession& session)> append_session;
  std::function<bool(std::string& out, const json::Json& preview)> append_preview;
};

// The listing as one JSON array, `texts[i]` standing for `listed[i]`; none
// when a session does not fit the form, as the list as a whole would not.
// The segments lie in the texts, which `keep` keeps alive, and in what the
// result owns.
std::optional<json::WrittenJson> write_session_list_text(std::span<ListedSession> listed,
                                                         std::span<const StoredSessionText> texts,
                                                         const SessionListForm& form, std::shared_ptr<const void> keep);

// GET /sessions as the route answers it, written: the same text as the
// route's body written out, each stored description written from the text
// the store keeps, on the blocking pool in `share`.
async::Task<json::WrittenJson> write_session_descriptions(session::SessionManager& manager,
                                                          const async::Share& share);

}  // namespace qv::router

// Building the record store at start-up from the sessions folder.
#pragma once

#include <filesystem>
#include <memory>

#include "records/record_store.h"

namespace boost::asio {
class execution_context;
}

namespace qv::records {

namespace asio = boost::asio;

// Reads every "meta-<id>.json" of the folder with its event log, keeps the
// longest clean prefix of each log, trusts the log over the checkpoint and
// marks every session as not live. Problems are logged and only shorten or
// skip the session concerned; nothing on disk is changed here (a damaged log
// tail is cut by the session's next persist, before anything is appended).
// The events are checked, not kept: the store reads them from the log's
// clean prefix when they are asked for.
// A missing or unreadable folder gives an empty store. With a blocking pool
// (the runtime's execution context), the sessions are read in parallel on
// it while the calling thread waits; without, one after another.
std::unique_ptr<SessionRecordStore> load_session_records(const std::filesystem::path& sessions_dir,
                                                         asio::execution_context* blocking_pool = nullptr);

// Step 7 of the load on its own: a stored "active" (or missing or empty)
// status becomes "ended" with an `ended_reason`, else "suspended";
// `attached` and `waiting` become false and `active` tells whether the
// session can continue. A non-object is left as it is.
void mark_session_not_live(json::Json& session);

}  // namespace qv::records

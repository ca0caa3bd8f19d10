// Lets go of the stored histories nobody has read or written for a while.
#pragma once

#include <memory>

#include "async/asio.h"
#include "records/record_store.h"

namespace qv::session {

// Every so often, the events of sessions unused for record_hold_ms leave
// the store (to be read from their logs when asked for again), and the
// memory they took goes back to the system. Ends with the store.
async::Task<void> release_unused_histories(std::weak_ptr<records::SessionRecordStore> store);

}  // namespace qv::session

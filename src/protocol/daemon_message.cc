#include "protocol/daemon_message.h"

#include "protocol/daemon_message_json.h"

namespace qv::protocol {

json::Json serialize_daemon_to_client(const DaemonToClient& m) { return json::to_value(m); }

json::Json dir_entry_to_json(const DirEntry& e) { return json::to_value(e); }

json::Json plan_entry_to_json(const PlanEntryInfo& e) { return json::to_value(e); }

json::Json e2ee_error_reason_to_json(E2eeErrorReason r) { return json::to_value(r); }

json::Json enroll_outcome_to_json(EnrollOutcome o) { return json::to_value(o); }

}  // namespace qv::protocol

#include "protocol/terminal_types.h"

#include "protocol/terminal_types_json.h"

namespace qv::protocol {

json::Json terminal_status_to_json(TerminalStatus v) { return json::to_value(v); }

json::Json terminal_source_to_json(TerminalSource v) { return json::to_value(v); }

json::Json terminal_info_to_json(const TerminalInfo& v) { return json::to_value(v); }

json::Json terminal_launch_option_to_json(const TerminalLaunchOption& v) { return json::to_value(v); }

json::Json recent_launch_to_json(const RecentLaunch& v) {
  // Unlike reading, writing keeps every key: the absent texts become null.
  json::Json out = json::Json::object();
  out["command"] = v.command ? json::Json(*v.command) : json::Json(nullptr);
  out["args"] = v.args;
  out["label"] = v.label ? json::Json(*v.label) : json::Json(nullptr);
  out["last_used_at"] = v.last_used_at;
  out["use_count"] = v.use_count;
  return out;
}

}  // namespace qv::protocol

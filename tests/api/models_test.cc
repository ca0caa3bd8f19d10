// The reply models read from the router's JSON and written back: each row
// reads a value and shows what is written, or the reading error.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "quillvane-api/models/agents.h"
#include "quillvane-api/models/encode.h"
#include "quillvane-api/models/launch_prefs.h"
#include "quillvane-api/models/session_replies.h"

namespace qv::api {
namespace {

template <class T>
std::string through(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "bad test input: " + value.error().text();
  auto model = json::from_value<T>(*value);
  if (!model) return "error: " + model.error().text_with_path();
  // The text is written straight from the model: it must be the model's Json, written.
  std::string written = write_json(*model);
  if (std::string via_json = json::dump(json::to_value(*model)); written != via_json) return "differs from " + via_json;
  return written;
}

using Through = std::string (*)(std::string_view);

struct Row {
  const char* what;
  Through read;
  const char* in;
  const char* out;  // the written model, or "error: ..."
};

const std::string kRequired =
    R"("id":"s","agent_id":"a","agent_name":"A","cwd":"/p","created_at":1,"updated_at":2,"waiting":false,)"
    R"("attached":true,"status":"active","turn_count":0,"cost_turn":0.0,"cost_session":0.0,"tracker_mode":"git")";

std::string session(std::string_view extra) { return "{" + kRequired + std::string(extra) + "}"; }

TEST(ApiModels, ModeAndConfigOptionEdgeCases) {
  const Row rows[] = {
      {"mode without description", &through<SessionModeInfo>, R"({"id":"a","name":"A"})", R"({"id":"a","name":"A"})"},
      {"null description", &through<SessionModeInfo>, R"({"id":"a","name":"A","description":null})",
       R"({"id":"a","name":"A"})"},
      {"array form with null", &through<SessionModeInfo>, R"(["a","A",null])", R"({"id":"a","name":"A"})"},
      {"short array names the model", &through<SessionModeInfo>, R"(["a","A"])",
       "error: invalid length 2, expected struct SessionModeInfo with 3 elements"},
      {"launch mode names its own model", &through<LaunchModeInfo>, R"(["a","A"])",
       "error: invalid length 2, expected struct LaunchModeInfo with 3 elements"},
      {"long array", &through<SessionModeInfo>, R"(["a","A",null,1])",
       "error: invalid length 4, expected fewer elements in array"},
      {"empty options", &through<SessionConfigOptionInfo>,
       R"({"id":"m","name":"M","type":"select","current_value":"x","options":[]})",
       R"({"id":"m","name":"M","type":"select","current_value":"x","options":[]})"},
      {"router order is rewritten in declared order", &through<SessionConfigOptionInfo>,
       R"({"id":"m","name":"M","type":"toggle","current_value":"x","options":[],"description":"d","category":"own"})",
       R"({"id":"m","name":"M","description":"d","category":"own","type":"toggle","current_value":"x","options":[]})"},
      {"value with group, no description", &through<SessionConfigValueInfo>, R"(["v","V",null,"G"])",
       R"({"value":"v","name":"V","group":"G"})"},
      {"null options", &through<SessionConfigOptionInfo>,
       R"({"id":"m","name":"M","type":"select","current_value":"x","options":null})",
       "error: options: invalid type: null, expected a sequence"},
      {"numeric current value", &through<SessionConfigOptionInfo>,
       R"({"id":"m","name":"M","type":"select","current_value":5,"options":[]})",
       "error: current_value: invalid type: integer `5`, expected a string"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.read(r.in), r.out) << r.what;
}

TEST(ApiModels, SessionInfoEdgeCases) {
  const std::string required_only = session("");
  const std::string live = session(R"(,"available_commands":[1,{"a":[]}],"usage":{"x":1})");
  const std::string int_cost = "{" + kRequired.substr(0, kRequired.find("\"cost_turn\"")) +
                               R"("cost_turn":0,"cost_session":0,"tracker_mode":"git"})";
  const Row rows[] = {
      {"thirteen required keys", &through<SessionInfo>, required_only.c_str(), required_only.c_str()},
      {"live keys dropped", &through<SessionInfo>, live.c_str(), required_only.c_str()},
      {"integer cost reads as float", &through<SessionInfo>, int_cost.c_str(), required_only.c_str()},
  };
  for (const Row& r : rows) EXPECT_EQ(r.read(r.in), r.out) << r.what;

  const std::pair<std::string, std::string> cases[] = {
      {R"(,"restore_mode":null)", required_only},
      {R"(,"live_preview":{"enabled":true,"port":3000,"scope":"project","status":"weird","updated_at":5,"tunnel_protocol":"x"})",
       session(R"(,"live_preview":{"enabled":true,"port":3000,"scope":"project","status":"weird","updated_at":5})")},
      {R"(,"live_preview":{"enabled":true,"scope":"project","status":"s","updated_at":5})",
       "error: live_preview: missing field `port`"},
  };
  for (const auto& [extra, out] : cases) EXPECT_EQ(through<SessionInfo>(session(extra)), out) << extra;

  // Status in its map form, and the forms that fail.
  std::string s = session("");
  auto with_status = [&](std::string_view status) {
    std::string t = s;
    t.replace(t.find(R"("active")"), 8, status);
    return through<SessionInfo>(t);
  };
  EXPECT_EQ(with_status(R"({"suspended":null})"),
            session("").replace(session("").find(R"("active")"), 8, R"("suspended")"));
  EXPECT_EQ(with_status(R"("Active")"),
            "error: status: unknown variant `Active`, expected one of `active`, `suspended`, `resurrecting`, `ended`, "
            "`failed`");
  EXPECT_NE(with_status(R"({"active":1})").find("error: status"), std::string::npos);
  EXPECT_EQ(with_status("{}"), "error: status: invalid value: map, expected map with a single key");

  std::string big = s;
  big.replace(big.find(R"("turn_count":0)"), 14, R"("turn_count":2147483648)");
  EXPECT_EQ(through<SessionInfo>(big), "error: turn_count: invalid value: integer `2147483648`, expected i32");
  std::string frac = s;
  frac.replace(frac.find(R"("created_at":1)"), 14, R"("created_at":1.5)");
  EXPECT_EQ(through<SessionInfo>(frac), "error: created_at: invalid type: floating point `1.5`, expected i64");

  // NaN cost is written as null.
  SessionInfo info;
  info.cost_session = std::nan("");
  EXPECT_NE(write_json(info).find(R"("cost_session":null)"), std::string::npos);

  // The array form: 27 elements fail, 28 with null for `active` read, 29 fail.
  std::string arr = R"(["s","a","A","/p",1,2,false,null,null,null,null,true,"active",null,null,null,0,0,0,"git",)"
                    R"(null,null,null,null,null,null,null,null])";
  EXPECT_EQ(through<SessionInfo>(arr), required_only);
  std::string short_arr = arr;
  short_arr.replace(short_arr.rfind(",null]"), 6, "]");
  EXPECT_EQ(through<SessionInfo>(short_arr), "error: invalid length 27, expected struct SessionInfo with 28 elements");
  std::string long_arr = arr;
  long_arr.replace(long_arr.rfind("]"), 1, ",null]");
  EXPECT_EQ(through<SessionInfo>(long_arr), "error: invalid length 29, expected fewer elements in array");

  EXPECT_EQ(through<std::vector<SessionInfo>>("[]"), "[]");
  EXPECT_EQ(through<std::vector<SessionInfo>>("{}"), "error: invalid type: map, expected a sequence");
  EXPECT_EQ(through<std::vector<SessionInfo>>("[" + required_only + ",{}]"), "error: [1]: missing field `id`");
}

TEST(ApiModels, SessionReplyEdgeCases) {
  const Row rows[] = {
      {"empty history page", &through<SessionHistoryPage>,
       R"({"t":"session_history","session_id":"s","history":[],"history_start":0,"history_total":0,"has_more_history":false})",
       R"({"t":"session_history","session_id":"s","history":[],"history_start":0,"history_total":0,"has_more_history":false})"},
      {"largest total", &through<SessionHistoryPage>,
       R"({"t":"h","session_id":"s","history":[{"z":1,"a":2},5,"x"],"history_start":0,"history_total":2147483647,"has_more_history":false})",
       R"({"t":"h","session_id":"s","history":[{"z":1,"a":2},5,"x"],"history_start":0,"history_total":2147483647,"has_more_history":false})"},
      {"total too large", &through<SessionHistoryPage>,
       R"({"t":"h","session_id":"s","history":[],"history_start":0,"history_total":2147483648,"has_more_history":false})",
       "error: history_total: invalid value: integer `2147483648`, expected i32"},
      {"float total", &through<SessionHistoryPage>,
       R"({"t":"h","session_id":"s","history":[],"history_start":0,"history_total":3.0,"has_more_history":false})",
       "error: history_total: invalid type: floating point `3.0`, expected i32"},
      {"no tag", &through<SessionHistoryPage>,
       R"({"session_id":"s","history":[],"history_start":0,"history_total":0,"has_more_history":false})",
       "error: missing field `t`"},
      {"text ok", &through<OkSession>, R"({"ok":"true","session_id":"s"})",
       "error: ok: invalid type: string \"true\", expected a boolean"},
      {"version without latest", &through<VersionInfo>,
       R"({"version":"1","update_available":false,"latest_version":null})",
       R"({"version":"1","update_available":false})"},
      {"turn", &through<SessionTurnResponse>, R"(["t","s",[],1,2,true,1])",
       R"({"t":"t","session_id":"s","history":[],"history_start":1,"history_total":2,"has_more_history":true,"event_index":1})"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.read(r.in), r.out) << r.what;

  const std::string started_array =
      R"({"t":"session_started","session_id":"s","session":["s","a","A","/p",1,2,false,null,null,null,null,true,"active",null,null,null,0,0,0,"git",null,null,null,null,null,null,null,null]})";
  EXPECT_EQ(through<SessionStarted>(started_array),
            R"({"t":"session_started","session_id":"s","session":)" + session("") + "}");
  EXPECT_EQ(write_json(ApiError{"not_found", std::nullopt}), R"({"error":"not_found"})");
}

TEST(ApiModels, AgentAndCatalogEdgeCases) {
  const std::string entry_head = R"("id":"x","name":"X","version":"1","description":"d",)";
  const std::string tail = R"("latest_version":"1","update_available":false,"install_state":"idle")";
  const std::string not_installed = "{" + entry_head + R"("distribution":{},"installed_version":null,)" + tail + "}";
  const std::string npm_only =
      "{" + entry_head + R"("distribution":{"npm":{"package":"p"}},"installed_version":null,"prefer_bundled":true,)" +
      tail + "}";
  const std::string missing_installed = "{" + entry_head + R"("distribution":{},)" + tail + "}";
  const std::string numeric_installed = "{" + entry_head + R"("distribution":{},"installed_version":5,)" + tail + "}";
  const std::string both =
      "{" + entry_head +
      R"("distribution":{"binary":{"linux-x86_64":{"archive":"a","cmd":"c"}},"npx":{"package":"p"}},)"
      R"("installed_version":"0",)" +
      tail + "}";
  EXPECT_EQ(through<CatalogAgent>(not_installed), not_installed);
  EXPECT_EQ(through<CatalogAgent>(npm_only), not_installed);
  EXPECT_EQ(through<CatalogAgent>(missing_installed), "error: missing field `installed_version`");
  EXPECT_EQ(through<CatalogAgent>(numeric_installed),
            "error: installed_version: invalid type: integer `5`, expected a string");
  EXPECT_EQ(through<CatalogAgent>(both), both);

  const Row rows[] = {
      {"agent without version", &through<AgentInfo>, R"({"id":"a","name":"A","available":true})",
       R"({"id":"a","name":"A","available":true})"},
      {"agent array", &through<AgentInfo>, R"(["a","A",true,null,null])", R"({"id":"a","name":"A","available":true})"},
      {"agent short array", &through<AgentInfo>, R"(["a","A",true,null])",
       "error: invalid length 4, expected struct AgentInfo with 5 elements"},
      {"agent long array", &through<AgentInfo>, R"(["a","A",true,null,null,null])",
       "error: invalid length 6, expected fewer elements in array"},
      {"empty catalog", &through<CatalogResponse>, R"({"meta":{"source":"bundled","fetched_at":"t"},"agents":[]})",
       R"({"agents":[],"meta":{"source":"bundled","fetched_at":"t"}})"},
      {"null agents", &through<CatalogResponse>, R"({"agents":null,"meta":{"source":"s","fetched_at":"t"}})",
       "error: agents: invalid type: null, expected a sequence"},
      {"object agents", &through<CatalogResponse>, R"({"agents":{},"meta":{"source":"s","fetched_at":"t"}})",
       "error: agents: invalid type: map, expected a sequence"},
      {"null meta", &through<CatalogResponse>, R"({"agents":[],"meta":null})",
       "error: meta: invalid type: null, expected struct CatalogMeta"},
      {"one bad entry fails the catalog", &through<CatalogResponse>,
       R"({"agents":[{"id":"x"}],"meta":{"source":"s","fetched_at":"t"}})", "error: agents[0]: missing field `name`"},
      {"queued", &through<QueuedAgent>, R"({"queued":true,"agent_id":"nope"})", R"({"queued":true,"agent_id":"nope"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.read(r.in), r.out) << r.what;
}

TEST(ApiModels, DirectoryAndPreferenceEdgeCases) {
  const Row rows[] = {
      {"prefs without cwd", &through<LaunchPrefsResponse>, R"({"agent_id":"a","cwd":null,"prefs":{}})",
       R"({"agent_id":"a","prefs":{}})"},
      {"prefs null", &through<LaunchPrefsResponse>, R"({"agent_id":"a","prefs":null})",
       "error: prefs: invalid type: null, expected struct AgentLaunchPrefs"},
      {"prefs from nulls", &through<AgentLaunchPrefs>, "[null,null,null]", "{}"},
      {"undeclared key dropped", &through<AgentLaunchPrefs>, R"({"model":"m","x":1})", R"({"model":"m"})"},
      {"empty overrides", &through<AgentLaunchPrefs>, R"({"models":{"m":{}}})", R"({"models":{"m":{}}})"},
      {"null overrides", &through<AgentLaunchPrefs>, R"({"models":{"m":null}})",
       "error: models.m: invalid type: null, expected struct ModelOverrides"},
      {"non-text config value", &through<ModelOverrides>, R"({"config_values":{"k":1}})",
       "error: config_values.k: invalid type: integer `1`, expected a string"},
      {"launch without prefs", &through<RecentProjectLaunchInfo>,
       R"({"id":"1","cwd":"/p","agent_id":"a","agent_name":"A","updated_at":-5})",
       R"({"id":"1","cwd":"/p","agent_id":"a","agent_name":"A","updated_at":-5})"},
      {"launch with empty prefs", &through<RecentProjectLaunchInfo>,
       R"({"id":"1","cwd":"/p","agent_id":"a","agent_name":"A","updated_at":1,"launch_prefs":{}})",
       R"({"id":"1","cwd":"/p","agent_id":"a","agent_name":"A","updated_at":1,"launch_prefs":{}})"},
      {"fractional updated_at", &through<RecentProjectLaunchInfo>,
       R"({"id":"1","cwd":"/p","agent_id":"a","agent_name":"A","updated_at":1.5})",
       "error: updated_at: invalid type: floating point `1.5`, expected i64"},
      {"one bad launch fails the list", &through<std::vector<RecentProjectLaunchInfo>>,
       R"([{"id":"1","cwd":"/p","agent_id":"a","agent_name":"A"}])", "error: [0]: missing field `updated_at`"},
      {"other kind carried", &through<DirEntry>, R"(["n","dir"])", R"({"name":"n","kind":"dir"})"},
      {"one-element entry", &through<DirEntry>, R"(["n"])",
       "error: invalid length 1, expected struct DirEntry with 2 elements"},
      {"null entries", &through<DirListing>, R"({"path":"/","entries":null})",
       "error: entries: invalid type: null, expected a sequence"},
      {"empty entries", &through<DirListing>, R"({"path":"/","entries":[]})", R"({"path":"/","entries":[]})"},
      {"empty order map", &through<ModelOptionOrderMap>, "{}", "{}"},
      {"empty order list kept", &through<ModelOptionOrderMap>, R"({"m":[]})", R"({"m":[]})"},
      {"null order list", &through<ModelOptionOrderMap>, R"({"m":null})",
       "error: m: invalid type: null, expected a sequence"},
      {"order map is an object only", &through<ModelOptionOrderMap>, R"([["x"]])",
       "error: invalid type: sequence, expected a map"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.read(r.in), r.out) << r.what;
}

}  // namespace
}  // namespace qv::api

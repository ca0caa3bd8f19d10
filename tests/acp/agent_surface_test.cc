#include "acp/agent_surface.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qv::acp {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(AgentSurface, ModeStateSetsModesAndCurrentName) {
  AgentSurface s;
  apply_mode_state(s, {"code", {{"ask", "Ask", "Ask first"}, {"code", "Code", std::nullopt}, {"code", "Dup", std::nullopt}}});
  ASSERT_EQ(s.available_modes.size(), 3u);
  EXPECT_EQ(s.available_modes[0].dump(), R"({"id":"ask","name":"Ask","description":"Ask first"})");
  EXPECT_EQ(s.available_modes[1].dump(), R"({"id":"code","name":"Code"})");
  EXPECT_EQ(s.current_mode_id, "code");
  EXPECT_EQ(s.current_mode, "Code");  // the first of two modes with the same id
}

TEST(AgentSurface, UnknownCurrentModeLeavesNameAbsent) {
  AgentSurface s;
  apply_mode_state(s, {"nope", {{"ask", "Ask", std::nullopt}}});
  EXPECT_EQ(s.current_mode_id, "nope");
  EXPECT_FALSE(s.current_mode);
}

TEST(AgentSurface, SetCurrentModeNeverKeepsAnOldName) {
  AgentSurface s;
  apply_mode_state(s, {"ask", {{"ask", "Ask", std::nullopt}, {"code", "Code", std::nullopt}}});
  set_current_mode(s, "code");
  EXPECT_EQ(s.current_mode, "Code");
  set_current_mode(s, "ghost");
  EXPECT_EQ(s.current_mode_id, "ghost");
  EXPECT_FALSE(s.current_mode);
}

TEST(AgentSurface, SetCurrentModeSkipsNonObjectsAndNonTextNames) {
  AgentSurface s;
  s.available_modes = {Json(1), parse(R"({"id":"a","name":5})"), parse(R"({"id":"a","name":"Late"})")};
  set_current_mode(s, "a");
  EXPECT_FALSE(s.current_mode);  // the first match decides
}

TEST(AgentSurface, OptionShapes) {
  struct Case {
    const char* wire;
    const char* shown;
  } cases[] = {
      {R"({"id":"m","name":"Model","type":"select","currentValue":"f","category":"model",
           "options":[{"group":"g1","name":"Quick","options":[{"value":"f","name":"Fast"}]},
                      {"group":"g2","name":"Big","options":[{"value":"b","name":"Big","description":"Slow"}]}]})",
       R"({"id":"m","name":"Model","type":"select","current_value":"f","options":[{"value":"f","name":"Fast","group":"Quick"},{"value":"b","name":"Big","description":"Slow","group":"Big"}],"category":"model"})"},
      {R"({"id":"e","name":"Effort","type":"select","currentValue":"l","description":"How hard",
           "category":"thought_level","options":[{"value":"l","name":"Low"}]})",
       R"({"id":"e","name":"Effort","type":"select","current_value":"l","options":[{"value":"l","name":"Low"}],"description":"How hard","category":"thought_level"})"},
      {R"({"id":"x","name":"X","type":"select","currentValue":"","options":[]})",
       R"({"id":"x","name":"X","type":"select","current_value":"","options":[]})"},
      {R"({"id":"y","name":"Y","type":"select","currentValue":"a","category":"_custom","options":[{"value":"a","name":"A"}]})",
       R"({"id":"y","name":"Y","type":"select","current_value":"a","options":[{"value":"a","name":"A"}],"category":"_custom"})"},
      {R"({"id":"z","name":"Z","type":"select","currentValue":"a","category":"mode","options":[{"value":"a","name":"A"}]})",
       R"({"id":"z","name":"Z","type":"select","current_value":"a","options":[{"value":"a","name":"A"}],"category":"mode"})"},
  };
  for (const Case& c : cases) {
    auto option = read_config_option(parse(c.wire));
    ASSERT_TRUE(option) << option.error();
    EXPECT_EQ(config_option_to_json(*option).dump(), c.shown) << c.wire;
  }
}

TEST(AgentSurface, SetConfigOptionsReplacesAndClears) {
  AgentSurface s;
  auto options = read_config_options(parse(
      R"([{"id":"a","name":"A","type":"select","currentValue":"1","options":[]},
          {"id":"b","name":"B","type":"boolean","currentValue":true}])"));
  set_config_options(s, options);
  ASSERT_EQ(s.config_options.size(), 1u);  // only select options are shown
  set_config_options(s, {});
  EXPECT_TRUE(s.config_options.empty());
}

TEST(AgentSurface, Commands) {
  AgentSurface s;
  set_available_commands(s, read_available_commands(parse(
                                R"([{"name":"plan","description":"Make a plan","input":{"hint":"goal"}},
                                    {"name":"clear","description":"Clear"}])")));
  ASSERT_EQ(s.available_commands.size(), 2u);
  EXPECT_EQ(s.available_commands[0].dump(), R"({"name":"plan","description":"Make a plan","input_hint":"goal"})");
  EXPECT_EQ(s.available_commands[1].dump(), R"({"name":"clear","description":"Clear"})");
  set_available_commands(s, {});
  EXPECT_TRUE(s.available_commands.empty());
}

TEST(AgentSurface, UsageCostIsReplacedWhole) {
  AgentSurface s;
  set_usage(s, {5, 100, Cost{std::numeric_limits<double>::quiet_NaN(), "USD"}});
  EXPECT_EQ(s.usage->dump(), R"({"used":5,"size":100,"cost_amount":null,"cost_currency":"USD"})");
  set_usage(s, {5, 100, Cost{0.25, "EUR"}});
  EXPECT_EQ(s.usage->dump(), R"({"used":5,"size":100,"cost_amount":0.25,"cost_currency":"EUR"})");
  set_usage(s, {6, 100, std::nullopt});
  EXPECT_EQ(s.usage->dump(), R"({"used":6,"size":100})");
}

TEST(AgentSurface, UsageReadsFromWire) {
  auto u = read_usage_update(parse(R"({"used":1,"size":2,"cost":{"amount":1.5,"currency":"credits"}})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(usage_to_json(*u).dump(), R"({"used":1,"size":2,"cost_amount":1.5,"cost_currency":"credits"})");
  EXPECT_FALSE(read_usage_update(parse(R"({"used":-1,"size":2})")));
}

TEST(AgentSurface, PlanEntries) {
  auto entries = read_plan_entries(parse(
      R"([{"content":"a","priority":"high","status":"in_progress"},{"content":"b","priority":"low","status":"completed"}])"));
  auto shown = plan_entries_to_json(entries);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].dump(), R"({"content":"a","priority":"high","status":"in_progress"})");
  EXPECT_EQ(shown[1].dump(), R"({"content":"b","priority":"low","status":"completed"})");
}

}  // namespace
}  // namespace qv::acp

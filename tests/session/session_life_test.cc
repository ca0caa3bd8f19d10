// `quillvane run --local` with a phone, a second client (another paired
// phone, or the HTTP API) and the test agents, ending sessions under what a
// phone waits on (tests/session/session_life_phone.mjs): one launch of a
// session at a time, a delete (or a cancel that deletes) that stays done
// and cuts every wait short, a cancel that ends what waits, every waiting
// command answered, no connection held up by a session's wait, an attach
// answered at once, a turn sent to the connection that last prompted,
// attached or sent a command (the one sent last), one prompt waiting at a
// time, what a session and a device hold for later bounded whichever of
// the device's connections sent it, a stop button and an undo never
// refused while commands wait, an undo carried out before an end
// sent after it, no agent left running by a stop while an idle session's
// agent has its grace. Each ordering is forced through a gate of the
// agent's, a stand-in for git, or the agent's closed input or exit; the
// undo and the end behind it are sent as one phone sends them.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

#include "session/paired_phones.h"
#include "support/node_script.h"
#include "support/temp_dir.h"

namespace qv::session {
namespace {

struct Case {
  const char* scenario;
  // "http" or "phone": the second client that deletes ("forget_..." a
  // cancel that deletes the record); "leave" or "stay": whether the first
  // connection goes before the second attaches; the misbehaviour, or the
  // command; "reconnecting": a connection each; "" when the scenario has no
  // variants.
  const char* variant;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario << ' ' << c.variant; }

class SessionLife : public ::testing::TestWithParam<Case> {
 protected:
  test_support::TempDir home_;
  test_support::TempDir project_;
  test_support::TempDir work_;
  std::vector<std::string> credentials_ = testing::pair_local_phones(home_.path(), 2);
};

TEST_P(SessionLife, EndsEveryCommandAPhoneWaitsOn) {
  const Case& c = GetParam();
  auto ran = test_support::run_node_script(
      "tests/session/session_life_phone.mjs", {c.scenario, c.variant},
      {{"QV_BIN", QV_QUILLVANE_BIN},
       {"QV_HOME", home_.path().string()},
       {"QV_CREDENTIAL", credentials_[0]},
       {"QV_CREDENTIAL_2", credentials_[1]},
       {"QV_AGENT", std::string(QV_SOURCE_DIR) + "/tests/agents/session_agent.mjs"},
       {"QV_MISBEHAVING", std::string(QV_SOURCE_DIR) + "/tests/agents/misbehaving_agent.mjs"},
       {"QV_PROJECT", project_.path().string()},
       {"QV_WORK", work_.path().string()}},
      // Each scenario bounds its own waits; a busy machine may take minutes for the largest.
      std::chrono::minutes(10));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
}

INSTANTIATE_TEST_SUITE_P(Orderings, SessionLife,
                         ::testing::Values(Case{"cancel_stuck", ""}, Case{"cancel_then_prompt", ""},
                                           Case{"delete_coming_back", "http"}, Case{"delete_coming_back", "phone"},
                                           Case{"prompt_goes_back", "close_stdin_in_prompt"},
                                           Case{"prompt_goes_back", "exit_unanswered"},
                                           Case{"exits_on_every_prompt", ""},
                                           Case{"waiting_commands", "http"}, Case{"waiting_commands", "phone"},
                                           Case{"grace_holds_no_one", ""}, Case{"delete_in_grace", "http"},
                                           Case{"delete_in_grace", "phone"}, Case{"attach_while_loading", "leave"},
                                           Case{"attach_while_loading", "stay"},
                                           Case{"delete_in_grace", "forget_phone"},
                                           Case{"delete_in_grace", "forget_http"},
                                           Case{"delete_in_grace", "forget_alone"},
                                           Case{"cancel_behind_prompt", ""}, Case{"attach_in_grace", ""},
                                           Case{"command_in_revival", "set_mode"},
                                           Case{"command_in_revival", "set_live_preview"},
                                           Case{"prompt_flood", ""}, Case{"stop_in_idle_teardown", ""},
                                           Case{"undo_before_end", "delete"}, Case{"undo_before_end", "cancel"},
                                           Case{"undo_before_end", "forget"},
                                           Case{"command_moves_turn", "set_mode"},
                                           Case{"command_moves_turn", "set_config_option"},
                                           Case{"command_moves_turn", "set_live_preview"},
                                           Case{"commands_flood", ""}, Case{"device_waiting", ""},
                                           Case{"device_waiting", "reconnecting"},
                                           Case{"stop_while_commands_wait", ""}, Case{"turn_to_last_sent", ""},
                                           Case{"start_over_then_delete", ""}),
                         [](const auto& info) {
                           std::string name = info.param.scenario;
                           if (*info.param.variant != '\0') name = name + "_" + info.param.variant;
                           return name;
                         });

}  // namespace
}  // namespace qv::session

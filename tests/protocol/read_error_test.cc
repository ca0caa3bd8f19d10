// Loggable read errors carry no piece of the input.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/client_message.h"
#include "protocol/read_error.h"

namespace qv::protocol {
namespace {

std::string loggable(std::string_view text) {
  auto r = parse_client_to_daemon_text(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : loggable_error_text(r.error());
}

TEST(ReadError, LoggableTextDropsInput) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"t":"enc","n":"s3cr\"et`","c":"x"})", "invalid type: a string, expected u64 at line 1 column 35"},
      {R"({"t":"auth","credential":12345})", "invalid type: an integer, expected a string at line 1 column 31"},
      {R"({"t":"enc","n":1.5,"c":"x"})", "invalid type: a floating point number, expected u64 at line 1 column 27"},
      {R"({"t":"enc","n":-7,"c":"x"})", "invalid value: an integer, expected u64 at line 1 column 26"},
      {R"({"t":"s3cr`et"})",
       "unknown variant, expected one of `auth`, `list_dir`, `get_recent_project_launches`, `start_session`, "
       "`prompt`, `permission_response`, `attach_session`, `load_turn_detail`, `load_session_history`, "
       "`load_session_turn`, `set_mode`, `set_config_option`, `set_live_preview`, `get_model_option_order`, "
       "`set_model_option_order`, `delete_session`, `cancel`, `interrupt`, `reject_changes`, "
       "`terminal_launch_options_request`, `terminal_rescan`, `terminal_start`, `terminal_input`, "
       "`terminal_resize`, `terminal_interrupt`, `terminal_stop`, `terminal_attach`, `terminal_list`, "
       "`register_push_token`, `unregister_push_token`, `e2ee_enroll`, `e2ee_hs1`, `enc`, `rest_request` "
       "at line 1 column 14"},
      {R"({"t":"auth","credential":true})", "invalid type: boolean `true`, expected a string at line 1 column 30"},
      {R"({"t":"e2ee_hs1","device_id":"d"})", "missing field `eph_pub` at line 1 column 32"},
      {R"({"t":"rest_request","id":"1","method":"G","path":"/","query":{"api_key_x":5}})",
       "invalid type: an integer, expected a string at line 1 column 77"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable(c.input), c.want) << c.input;

  // Without a position (the value form) nothing is appended.
  json::ReadError e{"invalid type: string \"k\", expected u64", "n", {}};
  EXPECT_EQ(loggable_error_text(e), "invalid type: a string, expected u64");
}

}  // namespace
}  // namespace qv::protocol

// The project and preference messages and the sealed management request, as
// an admitted phone sees them: folder listings, recent launches, the model
// option order read and stored, and the router's answers.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/gate_fixture.h"
#include "json/writer.h"
#include "session/session_manager.h"

namespace qv::client::testing {
namespace {

class ProjectArms : public GateFixture {
 protected:
  ProjectArms() { authorize_plain("c"); }

  // The payloads sent to "c" for one message.
  std::vector<Json> answer(Json message) {
    send_json("c", std::move(message));
    std::vector<Json> payloads;
    for (const Json& envelope : sent()) {
      EXPECT_EQ(envelope.value("target_client_id", ""), "c") << envelope;
      payloads.push_back(envelope.value("payload", Json()));
    }
    return payloads;
  }

  std::filesystem::path data_dir() const { return state.sessions->data_dir.value(); }
};

TEST_F(ProjectArms, ListDirListsFoldersFirstWithoutHiddenItems) {
  test_support::TempDir folder;
  std::filesystem::create_directory(folder.path() / "b-dir");
  std::ofstream(folder.path() / "a-file") << "x";
  std::ofstream(folder.path() / ".hidden") << "x";
  EXPECT_EQ(answer(Json{{"t", "list_dir"}, {"path", folder.path().string()}}),
            (std::vector<Json>{Json{{"t", "dir_listing"},
                                    {"path", folder.path().string()},
                                    {"entries", Json::array({Json{{"name", "b-dir"}, {"kind", "dir"}},
                                                             Json{{"name", "a-file"}, {"kind", "file"}}})}}}));
}

TEST_F(ProjectArms, ListDirOfAMissingFolderAnswersEmpty) {
  const std::string missing = (home.path() / "no-such-folder").string();
  EXPECT_EQ(answer(Json{{"t", "list_dir"}, {"path", missing}}),
            (std::vector<Json>{Json{{"t", "dir_listing"}, {"path", missing}, {"entries", Json::array()}}}));
}

TEST_F(ProjectArms, RecentProjectLaunchesComeNewestFirst) {
  EXPECT_EQ(answer(Json{{"t", "get_recent_project_launches"}}),
            (std::vector<Json>{Json{{"t", "recent_project_launches"}, {"list", Json::array()}}}))
      << "nothing stored yet";
  const Json older{{"id", "1"}, {"cwd", "/a"}, {"agent_id", "x"}, {"agent_name", "X"}, {"updated_at", 10}};
  const Json newer{{"id", "2"}, {"cwd", "/b"}, {"agent_id", "y"}, {"agent_name", "Y"}, {"updated_at", 20}};
  std::filesystem::create_directories(data_dir());
  std::ofstream(data_dir() / "preferences.json")
      << json::dump(Json{{"recent_project_launches", Json::array({older, Json{{"id", 3}}, newer})}});
  EXPECT_EQ(answer(Json{{"t", "get_recent_project_launches"}}),
            (std::vector<Json>{Json{{"t", "recent_project_launches"}, {"list", Json::array({newer, older})}}}));
}

TEST_F(ProjectArms, ModelOptionOrderIsStoredAndReadBackPerScope) {
  auto reply = [](Json session_id, Json values) {
    return std::vector<Json>{Json{{"t", "model_option_order"}, {"scope", "global"}, {"session_id", session_id},
                                  {"values", values}}};
  };
  EXPECT_EQ(answer(Json{{"t", "get_model_option_order"}, {"scope", "global"}}), reply(nullptr, Json::object()))
      << "no session id answers null";
  EXPECT_EQ(answer(Json{{"t", "set_model_option_order"}, {"scope", "global"}, {"config_id", "model"},
                        {"values", Json::array({"big", "", "small", "big"})}}),
            reply(nullptr, Json{{"model", Json::array({"big", "small"})}}));
  EXPECT_EQ(answer(Json{{"t", "get_model_option_order"}, {"scope", "global"}, {"session_id", "s1"}}),
            reply("s1", Json{{"model", Json::array({"big", "small"})}}));

  // A session's order is its own.
  EXPECT_EQ(answer(Json{{"t", "set_model_option_order"}, {"scope", "session"}, {"session_id", "s1"},
                        {"config_id", "mode"}, {"values", Json::array({"plan"})}}),
            (std::vector<Json>{Json{{"t", "model_option_order"}, {"scope", "session"}, {"session_id", "s1"},
                                    {"values", Json{{"mode", Json::array({"plan"})}}}}}));
  EXPECT_EQ(answer(Json{{"t", "get_model_option_order"}, {"scope", "session"}, {"session_id", "s2"}}),
            (std::vector<Json>{Json{{"t", "model_option_order"}, {"scope", "session"}, {"session_id", "s2"},
                                    {"values", Json::object()}}}));
}

using SealedRest = GateFixture;

TEST_F(SealedRest, TheRouterAnswersUnderTheRequestsId) {
  PhoneChannel phone = sealed_login("c");
  test_support::TempDir folder;
  std::filesystem::create_directory(folder.path() / "sub");
  send_json("c", phone.seal(Json{{"t", "rest_request"}, {"id", "q1"}, {"method", "get"}, {"path", "/dir"},
                                 {"query", Json{{"path", folder.path().string()}}}}));
  // Without a query the router sees an empty one and asks for the path.
  send_json("c", phone.seal(Json{{"t", "rest_request"}, {"id", "q2"}, {"method", "GET"}, {"path", "/dir"}}));
  send_json("c", phone.seal(Json{{"t", "rest_request"}, {"id", "q3"}, {"method", "GET"}, {"path", "/nowhere"}}));
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(phone.open(out[0].at("payload")),
            (Json{{"t", "rest_response"}, {"id", "q1"}, {"status", 200},
                  {"body", Json{{"path", folder.path().string()},
                                {"entries", Json::array({Json{{"name", "sub"}, {"kind", "dir"}}})}}}}));
  Json missing_path = phone.open(out[1].at("payload"));
  EXPECT_EQ(missing_path.value("id", ""), "q2");
  EXPECT_EQ(missing_path.value("status", 0), 400) << missing_path;
  EXPECT_EQ(phone.open(out[2].at("payload")),
            (Json{{"t", "rest_response"}, {"id", "q3"}, {"status", 404},
                  {"body", Json{{"error", "not_found"}, {"path", "/nowhere"}}}}));
}

}  // namespace
}  // namespace qv::client::testing

#include "service/systemd_unit.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace qv::service {
namespace {

using test_support::ScopedEnv;

TEST(SystemdUnit, ExecStartWordsKeepTheirTextThroughSystemd) {
  struct Case {
    const char* text;
    const char* word;
  };
  const Case cases[] = {
      {"run", R"("run")"},
      {"/opt/Quill Vane/quillvane", R"("/opt/Quill Vane/quillvane")"},
      {"a b$1%x", R"("a b$$1%%x")"},
      {R"(back\slash "quoted")", R"("back\\slash \"quoted\"")"},
      {"${HOME} %h", R"("$${HOME} %%h")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_start_word(c.text), c.word) << c.text;
}

TEST(SystemdUnit, UnitRunsTheDaemonWithThePathOfStart) {
  auto command = daemon_command("/opt/Quill Vane/quillvane", true, {"--token", "a b"});
  EXPECT_EQ(command, (std::vector<std::string>{"/opt/Quill Vane/quillvane", "run", "--local", "--token", "a b"}));
  EXPECT_EQ(unit_text(command, "/usr/local/bin:/home/u/$bin%"),
            "[Unit]\n"
            "Description=QuillVane daemon\n"
            "\n"
            "[Service]\n"
            R"(ExecStart="/opt/Quill Vane/quillvane" "run" "--local" "--token" "a b")"
            "\n"
            R"(Environment="PATH=/usr/local/bin:/home/u/$bin%%")"
            "\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(unit_text(daemon_command("/q", false, {}), std::nullopt).find("Environment="), std::string::npos);
}

TEST(SystemdUnit, UnitFileLivesInTheUsersConfigFolder) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(unit_file_path(), std::filesystem::path("/home/u/.config/systemd/user/quillvane.service"));
  xdg.set("/x/cfg");
  EXPECT_EQ(unit_file_path(), std::filesystem::path("/x/cfg/systemd/user/quillvane.service"));
  xdg.set("relative");  // not absolute: ignored, as systemd does
  EXPECT_EQ(unit_file_path(), std::filesystem::path("/home/u/.config/systemd/user/quillvane.service"));
  home.set(nullptr);
  EXPECT_EQ(unit_file_path(), std::nullopt);
}

}  // namespace
}  // namespace qv::service

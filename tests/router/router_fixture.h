// A session manager over temporary folders with the router in front of it:
// requests go through dispatch_management_request as any caller's would.
// curl on PATH is a stand-in that fails, so a version request never reaches
// the network.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "json/reader.h"
#include "router/dispatch.h"
#include "router/request_fields.h"
#include "session/manager_fixture.h"

namespace qv::router::testing {

class RouterFixture : public session::testing::ManagerFixture {
 protected:
  RouterFixture() {
    const auto curl = fake_bin.path() / "curl";
    std::ofstream(curl) << "#!/bin/sh\nexit 22\n";
    ::chmod(curl.c_str(), 0755);
  }

  // body: JSON text, or none for a request without a body.
  RestResponse request(std::string method, std::string path, Query query = {}, const char* body = nullptr) {
    RestRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    if (body) r.body = json::parse(body).value();
    return run(dispatch_management_request(*manager, std::move(r)));
  }

  std::filesystem::path data_dir() const { return home.path() / ".quillvane"; }

  void write_preferences(const std::string& text) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "preferences.json", std::ios::binary) << text;
  }

  test_support::TempDir fake_bin;
  test_support::ScopedEnv path_env{"PATH", fake_bin.path().string() + ":" + (getenv("PATH") ? getenv("PATH") : "")};
};

}  // namespace qv::router::testing

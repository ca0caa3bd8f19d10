// A test certificate authority trusted as the system's roots (through
// SSL_CERT_FILE) and a runtime for probe tests.
#pragma once

#include <filesystem>
#include <string>

#include "async/runtime.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tunnel/fake_client.h"
#include "tunnel/test_tls.h"

namespace qv::tunnel::testing {

inline constexpr char kHost[] = "quiet-river-1234.trycloudflare.com";

struct TrustedTestRoot {
  TrustedTestRoot() { write_text(ca_file, pki.ca_pem); }

  TestPki pki{{kHost, "*.trycloudflare.com"}, {"127.0.0.1", "::1"}};
  test_support::TempDir dir;
  std::filesystem::path ca_file = dir.path() / "ca.pem";
  test_support::ScopedEnv cert_file{"SSL_CERT_FILE", ca_file.string()};
  test_support::ScopedEnv cert_dir{"SSL_CERT_DIR", dir.path().string()};
};

}  // namespace qv::tunnel::testing

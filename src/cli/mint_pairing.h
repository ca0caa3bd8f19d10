// The hidden `mint-pairing` command: adds a "relay" device with a fresh
// credential to the pairing store at an explicit path and prints the
// credential, for tests and smoke checks. Refused while a daemon runs on
// the store's folder; mints of one folder run one at a time.
#pragma once

#include <filesystem>
#include <string>

namespace qv::cli {

// 0 after printing the credential and a line break on `out_fd`; 1 after one
// "error: ..." line on `err_fd`.
int mint_pairing(const std::filesystem::path& path, const std::string& device_name, int out_fd = 1,
                 int err_fd = 2);

}  // namespace qv::cli

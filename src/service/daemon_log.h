// What a daemon started in the background wrote to daemon.log: `start` shows
// it when the daemon ends before it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::service {

// The log's size now (0 when it is missing or unreadable): where the output
// of a daemon started next begins, the log being appended to.
std::uintmax_t daemon_log_size(const std::filesystem::path& path);

// The last `count` lines written after the first `offset` bytes (the whole
// file when it has since become shorter), without their line feeds; empty
// lines are left out. None when the file cannot be read.
std::vector<std::string> daemon_log_tail(const std::filesystem::path& path, std::uintmax_t offset, std::size_t count);

}  // namespace qv::service

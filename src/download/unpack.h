// Unpacking a downloaded archive into a folder of its own: its entries are
// checked and counted first (archive_check.h), bsdtar unpacks it without
// restoring owners or special permission bits, and what it made is checked
// again with every setuid, setgid and sticky bit cleared.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/archive_check.h"
#include "proc/error.h"
#include "proc/exit_status.h"

namespace qv::download {

// The unpacker: bsdtar reads ".zip" as well as the tar kinds.
inline constexpr const char* kTarProgram = "bsdtar";

struct UnpackError {
  enum class Kind {
    refused,  // the archive or what it made broke a rule: `text` says which
    start,    // tar could not be started: `start`
    tar,      // tar failed: `status`, and `text` holds its last line of errors
  };
  Kind kind = Kind::refused;
  std::string text;
  std::optional<proc::Error> start;
  proc::ExitStatus status;

  // The failure as one text, the caller wording the two kinds that involve
  // tar itself; tar's own last line follows its exit, after ": ".
  std::string describe(const std::function<std::string(const proc::Error&)>& not_started,
                       const std::function<std::string(const proc::ExitStatus&)>& failed) const;
};

// Unpacks `archive` into the existing folder `into` with `option` ("-xf",
// or "-xzf" for gzip). Nothing is written when the entries are refused;
// after a later failure the caller removes `into`.
std::expected<void, UnpackError> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& into, const UnpackBounds& bounds,
                                                std::string_view option = "-xf");

// Clears setuid, setgid and sticky on everything under `root` that is not a
// link (links carry no mode of their own).
std::expected<void, std::string> clear_special_bits(const std::filesystem::path& root);

}  // namespace qv::download

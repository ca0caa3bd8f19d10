// The program's version: shown by the command line, reported by status and
// GET /version, and compared with by the update check.
#pragma once

namespace qv::core {

inline constexpr char kVersion[] = "0.1.144";

}  // namespace qv::core

// Byte counts as people read them in messages and progress lines.
#pragma once

#include <cstdint>
#include <string>

namespace qv::download {

// "512 bytes", "16 MiB", "1 GiB", "1.5 MiB": below 1024 the exact count,
// else the largest binary unit, whole when exact, otherwise one decimal.
std::string size_text(std::uint64_t bytes);

}  // namespace qv::download

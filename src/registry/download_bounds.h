// How much the registry's downloads may fetch and unpack. The defaults hold
// for every real registry; the QUILLVANE_DM_ variables narrow them (the
// tests' small fixtures) or widen them.
#pragma once

#include <chrono>
#include <cstdint>

#include "download/archive_check.h"

namespace qv::registry {

inline constexpr std::chrono::seconds kRegistryMaxTime{20};
inline constexpr std::chrono::seconds kArchiveMaxTime{1800};

// QUILLVANE_DM_REGISTRY_MAX_BYTES, else 16 MiB.
std::uint64_t registry_document_max_bytes();

// QUILLVANE_DM_AGENT_ARCHIVE_MAX_BYTES, else 1 GiB.
std::uint64_t agent_archive_max_bytes();

// QUILLVANE_DM_AGENT_UNPACK_MAX_BYTES, else 4 GiB, and
// QUILLVANE_DM_AGENT_UNPACK_MAX_ENTRIES, else 100,000.
download::UnpackBounds agent_unpack_bounds();

}  // namespace qv::registry

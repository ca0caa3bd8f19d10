#include "registry/download_bounds.h"

#include "core/env.h"

namespace qv::registry {

std::uint64_t registry_document_max_bytes() {
  return core::env_number<std::uint64_t>("QUILLVANE_DM_REGISTRY_MAX_BYTES", std::uint64_t{16} << 20);
}

std::uint64_t agent_archive_max_bytes() {
  return core::env_number<std::uint64_t>("QUILLVANE_DM_AGENT_ARCHIVE_MAX_BYTES", std::uint64_t{1} << 30);
}

download::UnpackBounds agent_unpack_bounds() {
  const download::UnpackBounds defaults;
  return {.max_bytes = core::env_number<std::uint64_t>("QUILLVANE_DM_AGENT_UNPACK_MAX_BYTES", defaults.max_bytes),
          .max_entries =
              core::env_number<std::uint64_t>("QUILLVANE_DM_AGENT_UNPACK_MAX_ENTRIES", defaults.max_entries)};
}

}  // namespace qv::registry

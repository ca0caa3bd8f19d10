#include "control/local_ipc_metadata.h"

#include "core/files.h"
#include "core/utf8.h"

namespace qv::control {

std::optional<std::filesystem::path> local_ipc_metadata_path(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  return *config_dir / kLocalIpcFileName;
}

std::string describe_local_ipc_metadata_path(const std::optional<std::filesystem::path>& metadata_path) {
  return metadata_path ? metadata_path->string() : "<home directory unavailable>";
}

std::expected<Metadata, IoError> read_local_ipc_metadata(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::unexpected(io_error_from(text.error().code));
  if (!core::is_valid_utf8(*text)) return std::unexpected(IoError{IoKind::InvalidData, "stream did not contain valid UTF-8"});
  auto metadata = parse_local_ipc_metadata(*text);
  if (!metadata) {
    return std::unexpected(IoError{IoKind::InvalidData, "invalid local IPC metadata at " + path.string() + ": " +
                                                            metadata.error().text()});
  }
  return std::move(*metadata);
}

std::expected<void, IoError> write_local_ipc_metadata(const std::filesystem::path& path, const Metadata& metadata) {
  if (!path.has_parent_path()) return std::unexpected(IoError{IoKind::Other, "metadata path has no parent directory"});
  if (auto made = core::create_private_dir(path.parent_path()); !made) {
    return std::unexpected(io_error_from(made.error().code));
  }
  if (auto written = core::atomic_write(path, serialize_local_ipc_metadata(metadata)); !written) {
    return std::unexpected(io_error_from(written.error().code));
  }
  return {};
}

std::optional<std::uint32_t> local_ipc_daemon_pid(const std::optional<std::filesystem::path>& metadata_path) {
  if (!metadata_path) return std::nullopt;
  auto metadata = read_local_ipc_metadata(*metadata_path);
  if (!metadata) return std::nullopt;
  return metadata->pid;
}

}  // namespace qv::control

// An archive from the registry may only unpack inside its staging folder:
// its entries are checked before tar runs, and what tar made after.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qv::registry {

// Reads the archive's headers (no data is unpacked) and refuses absolute
// names, ".." components, links whose target leaves the archive's root,
// entries written through an earlier link, hard links to anything but an
// earlier file, and entries that are neither file, folder nor link.
std::expected<void, std::string> check_archive_entries(const std::filesystem::path& archive);

// After unpacking: every link under `root` resolves inside `root`, and
// nothing there is a device, pipe or socket.
std::expected<void, std::string> check_unpacked_tree(const std::filesystem::path& root);

}  // namespace qv::registry

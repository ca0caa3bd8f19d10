// A downloaded archive may only unpack inside its own folder, and only so
// far: its entries are checked before tar runs, and what tar made after.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace qv::download {

// How much one archive may unpack to.
struct UnpackBounds {
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_entries = 100000;
};

// Reads the archive through once, writing nothing, and refuses absolute
// names, ".." components, links whose target leaves the archive's root,
// entries written through an earlier link, hard links to anything but an
// earlier file, entries that are neither file, folder nor link, more
// entries than the bound ("archive has more than {n} entries") and more
// bytes than the bound, counted from each entry's stated size and from the
// data itself, whichever is larger ("archive unpacks to more than {size}").
// A bound is hit as soon as it is passed, so a compressed bomb is refused
// without being unpacked in full.
std::expected<void, std::string> check_archive_entries(const std::filesystem::path& archive,
                                                       const UnpackBounds& bounds);

// After unpacking: every link under `root` resolves inside `root`, and
// nothing there is a device, pipe or socket.
std::expected<void, std::string> check_unpacked_tree(const std::filesystem::path& root);

}  // namespace qv::download

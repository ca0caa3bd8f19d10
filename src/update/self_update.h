// Installing a release archive in place of the running program: download,
// verify, extract, and swap the executable so that its path never goes
// missing.
#pragma once

#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_manifest.h"

namespace qv::update {

inline constexpr char kProgramName[] = "quillvane";
inline constexpr char kArchiveMaxTimeSecs[] = "300";

// The files beside the executable (its extension replaced): the staging
// folder of one run, the new executable while it is put in place, and the
// previous executable kept after a swap.
struct SideFiles {
  std::filesystem::path stage;     // .update-stage
  std::filesystem::path new_file;  // .new
  std::filesystem::path old_file;  // .old
};
SideFiles side_files(const std::filesystem::path& executable);

// The text after the last "/" of the address, or "quillvane-update-archive"
// when that is empty.
std::string archive_file_name(std::string_view url);

// The archive's SHA-256 (lower-case hex) against the manifest's, letter case
// ignored.
bool checksum_matches(std::string_view manifest_sha256, std::string_view computed);

// The first regular file named "quillvane" in a depth-first walk of `dir`.
// No symbolic link is followed or taken: an archive's links may loop or lead
// anywhere on the disk.
std::optional<std::filesystem::path> find_executable_in_tree(const std::filesystem::path& dir);

// Copies `found` to a fresh .new (0755, synced), links the running file to
// .old, then renames .new over the running path: the path names either the
// old or the new program at every moment. Errors: "staging new binary: {}",
// "setting aside running binary: {}", "activating new binary: {}".
std::expected<void, std::string> install_new_executable(const std::filesystem::path& found,
                                                        const std::filesystem::path& running);

// Steps from the download to the swap, in the staging folder (which the
// caller created and removes): download with curl, verify the checksum
// (nothing is extracted or swapped on a mismatch), extract with tar, find
// and install the program. Progress lines go to `out`.
std::expected<void, std::string> download_and_install(const UpdateManifest& manifest,
                                                      const std::filesystem::path& stage,
                                                      const std::filesystem::path& executable, std::ostream& out);

}  // namespace qv::update

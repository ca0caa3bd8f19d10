// Installing a release archive in place of the running program: download,
// verify, extract, and swap the executable so that its path never goes
// missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "download/cancel.h"
#include "update/update_manifest.h"

namespace qv::update {

inline constexpr char kProgramName[] = "quillvane";
inline constexpr std::chrono::seconds kArchiveMaxTime{300};
inline constexpr std::uint64_t kArchiveMaxBytes = std::uint64_t{1} << 30;

// The files beside the executable (its extension replaced): the staging
// folder of one run, the new executable while it is put in place, the
// previous executable kept after a swap, and the running one's second name
// while it waits to take .old's place.
struct SideFiles {
  std::filesystem::path stage;        // .update-stage
  std::filesystem::path new_file;     // .new
  std::filesystem::path old_file;     // .old
  std::filesystem::path old_pending;  // .old-pending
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

inline constexpr char kInterrupted[] = "update interrupted";

// The moments of the swap, for the test seam below.
enum class SwapStep {
  starting,   // nothing done yet
  staged,     // .new written
  set_aside,  // the running file linked to .old-pending
  activated,  // .new renamed over the running path
};

// Copies `found` to a fresh .new (0755, synced), links the running file to
// .old-pending, renames .new over the running path, and only then renames
// .old-pending over .old: the path names either the old or the new program
// at every moment, and the .old of the previous update stays until the new
// program is in place. A `cancel` requested before that rename undoes what
// was done (.new and .old-pending removed, .old as it was) and gives
// kInterrupted; after it, the swap is finished. `at_step` (tests) is called
// at each moment. Errors: "staging new binary: {}", "setting aside running
// binary: {}", "activating new binary: {}".
std::expected<void, std::string> install_new_executable(const std::filesystem::path& found,
                                                        const std::filesystem::path& running,
                                                        const download::Cancel* cancel = nullptr,
                                                        const std::function<void(SwapStep)>& at_step = {});

struct InstallControls {
  // Redraw the download's size and percentage on one line of `out`.
  bool show_progress = false;
  // Once requested, no further step starts (the download stops at once)
  // and the result is kInterrupted; the program is swapped whole or not at all.
  const download::Cancel* cancel = nullptr;
  // Test seam: called at each moment of the swap.
  std::function<void(SwapStep)> at_swap_step;
};

// Steps from the download to the swap, in the staging folder (which the
// caller created and removes): download with curl (https only, redirects
// included, 300 s, 1 GiB at most), verify the checksum (nothing is extracted
// or swapped on a mismatch), unpack within the default bounds (no owners,
// no special mode bits), find and install the program. Progress lines go to
// `out`.
std::expected<void, std::string> download_and_install(const UpdateManifest& manifest,
                                                      const std::filesystem::path& stage,
                                                      const std::filesystem::path& executable, std::ostream& out,
                                                      const InstallControls& controls = {});

}  // namespace qv::update

// Temporaries that writers of the data directory leave when they die in the
// middle of a write (killed, power lost): `<name>.<pid>.<count>.tmp` beside
// the file they were replacing. They hold what that file was about to hold
// (credential hashes, keys), and one whose pid and count a later process
// meets again makes that write fail once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace qv::cli {

// Removes the plain files directly inside `folder` whose names are those of
// a writer's temporaries and whose writer is no longer alive; a live
// writer's temporary is its own and is kept. This process counts as gone:
// call it before this process writes into `folder` (a temporary with its pid
// is then another process's, which had this pid before). Links and folders
// of such names, and every other name, are left alone; a removal that fails
// is logged and skipped. Returns how many were removed.
std::size_t remove_dead_writer_temporaries(const std::filesystem::path& folder);

// At daemon start, once the data directory is locked and before anything is
// written: the data directory and the sessions folder, each logged at INFO
// with how many were removed when there were any.
void sweep_dead_writer_temporaries(const std::optional<std::filesystem::path>& data_dir);

}  // namespace qv::cli

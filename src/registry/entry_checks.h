// Registry texts that reach a command line or a path are checked before
// anything is written: none may become a tool's option or lead out of the
// agent's folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::registry {

// An https address, or plain http to a loopback host; no white space or
// control characters.
std::expected<void, std::string> check_archive_address(std::string_view address);

// A package specification that a package runner cannot read as an option.
std::expected<void, std::string> check_package_spec(std::string_view spec);

// `bin`: a plain file name that is not an option.
std::expected<void, std::string> check_bin_name(std::string_view bin);

// `cmd`: a relative path that stays inside the folder it is joined to.
std::expected<void, std::string> check_relative_cmd(std::string_view cmd);

// `version`: one plain folder name, not one of a staging folder's.
std::expected<void, std::string> check_version_folder(std::string_view version);

// The part of the address after its last "/"; "archive" when that is empty,
// "." or "..".
std::string archive_file_name(std::string_view address);

}  // namespace qv::registry

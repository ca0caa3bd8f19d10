#pragma once

// Splitting a command text into words with POSIX shell quoting, without a shell:
// no expansion of variables, globs or substitutions ever happens.
//
//   white space (space, tab, newline) outside quotes separates words;
//   '...'  keeps everything literally;
//   "..."  keeps everything, except that a backslash escapes \ " $ ` and newline
//          (an escaped newline is removed);
//   \c     outside quotes keeps c literally (a backslash-newline is removed);
//   ''/""  make an empty word.
// An unterminated quote, or a backslash at the very end, is an error.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::proc {

struct CommandLineError {
  std::string text;
  const std::string& message() const { return text; }
};

// The words of text; an empty or all-blank text gives no words.
std::expected<std::vector<std::string>, CommandLineError> split_command_line(std::string_view text);

}  // namespace qv::proc

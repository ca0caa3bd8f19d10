#include "proc/command_line.h"

#include <optional>
#include <utility>

namespace qv::proc {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::expected<std::vector<std::string>, CommandLineError> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  std::optional<std::string> word;  // absent between words; quotes start an empty one
  std::size_t i = 0;
  auto cur = [&]() -> std::string& {
    if (!word) word.emplace();
    return *word;
  };
  while (i < text.size()) {
    char c = text[i];
    if (is_blank(c)) {
      if (word) words.push_back(std::move(*std::exchange(word, std::nullopt)));
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::unexpected(CommandLineError{"trailing backslash at end of command line"});
      if (text[i + 1] != '\n') cur().push_back(text[i + 1]);
      i += 2;
    } else if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) {
        return std::unexpected(CommandLineError{"unterminated single quote at position " + std::to_string(i)});
      }
      cur().append(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      std::size_t open = i++;
      std::string& w = cur();
      while (true) {
        if (i >= text.size()) {
          return std::unexpected(CommandLineError{"unterminated double quote at position " + std::to_string(open)});
        }
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size()) {
          char e = text[i + 1];
          if (e == '\\' || e == '"' || e == '$' || e == '`') {
            w.push_back(e);
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        w.push_back(d);
        ++i;
      }
    } else {
      cur().push_back(c);
      ++i;
    }
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

}  // namespace qv::proc

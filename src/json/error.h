// Reading errors: the message, the field path and, for text input, the position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::json {

struct Position {
  uint32_t line = 0;    // from 1; 0 when there is no position
  uint32_t column = 0;  // bytes of that line read when the error was found
};

// Line and column of a byte offset into text, the way error texts count them.
Position position_at(std::string_view text, size_t offset);

// What kind of fault a reading error is: well-formed JSON that does not fit
// the type, malformed JSON, or JSON that ends too early.
enum class ErrorClass : uint8_t { Data, Syntax, Eof };

struct ReadError {
  std::string message;  // "missing field `token`", "trailing characters", ...
  std::string path;     // "initial_config_values.model", "values[2]"; empty at the top
  Position position;    // line 0: read from an in-memory value, no position
  ErrorClass error_class = ErrorClass::Data;

  bool has_position() const { return position.line != 0; }
  // The message with " at line {} column {}" when there is a position.
  std::string text() const;
  // "{path}: {text}", or the text alone when the path is empty.
  std::string text_with_path() const;
};

}  // namespace qv::json

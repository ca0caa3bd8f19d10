// Decimal forms of binary floating-point values.
#pragma once

#include <string>

namespace qv::json {

// The shortest round-trip digits and decimal exponent of a finite value:
// value = 0.d1d2d3... × 10^(exponent + 1), i.e. d1.d2d3... × 10^exponent.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading zeros except for zero itself ("0")
  int exponent = 0;
};
ShortestDigits shortest_digits(double value);

// Positional notation, never an exponent, with ".0" for whole numbers
// ("80.0", "0.0000001", "100000000000000000000.0"): how error texts show a float.
std::string plain_float_text(double value);

}  // namespace qv::json

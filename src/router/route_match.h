// Matching a request against the route table: the method's upper-casing,
// route templates with one ":id" placeholder, and the capture's decoding
// (with the encoder that callers use to put an id into a path).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::router {

// ASCII a-z upper-cased; every other byte, non-ASCII included, unchanged.
std::string normalize_method(std::string_view method);

// Splits both texts at every "/" (empty segments count) and compares them
// pairwise: literal segments byte for byte, a ":" segment matching any one
// segment, the empty one included. The decoded capture on a match.
std::optional<std::string> match_route_template(std::string_view path, std::string_view route_template);

// A captured segment as a form-urlencoded name: the first non-empty piece
// between "&"s, cut at its first "=", with "+" as a space and "%XX" as that
// byte ("%" without two hex digits stays), read as UTF-8 with U+FFFD for
// invalid sequences. A segment with no non-empty piece comes back unchanged.
std::string decode_route_capture(std::string_view segment);

// The id as a path segment that decode_route_capture turns back into it:
// every byte outside A-Z a-z 0-9 "-" "." "_" "~" and "/" becomes "%XX". A
// "/" is kept, so an id holding one matches no route.
std::string encode_route_capture(std::string_view id);

}  // namespace qv::router

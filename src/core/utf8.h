#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed sequence at the start of `bytes` (1 to 4), or 0
// when it does not start with one.
std::size_t utf8_sequence_length(std::string_view bytes);

// The code point at text[i], moving i past it; an invalid sequence reads as
// U+FFFD and moves i past its maximal subpart. Requires i < text.size().
char32_t next_code_point(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

// Replaces each maximal invalid subsequence with U+FFFD (the usual
// "substitution of maximal subparts"), so valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// The Unicode White_Space property (not just ASCII blanks).
bool is_unicode_whitespace(char32_t c);

// True when any code point of the valid parts of `text` is White_Space.
bool contains_unicode_whitespace(std::string_view text);

// Strips White_Space code points from both ends. Invalid bytes at an end stop
// the trimming there; the result is a view into `text`.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the text is empty or made only of White_Space.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace qv::core

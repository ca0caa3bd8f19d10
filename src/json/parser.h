// The strict JSON tokenizer shared by every reader: one pass, events to a
// handler, error texts and positions as the system reports them.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace qv::json::detail {

// Arrays and objects nested this deep (the outermost counted) are refused.
inline constexpr int kDepthBudget = 128;

struct SyntaxError {
  const char* message = nullptr;  // static text
  size_t offset = 0;              // byte offset for the position
};

// Takes no events: for values that are checked and dropped.
struct NullHandler {
  void on_null(size_t, size_t) {}
  void on_bool(bool, size_t, size_t) {}
  void on_uint(uint64_t, size_t, size_t) {}
  void on_int(int64_t, size_t, size_t) {}
  void on_double(double, size_t, size_t) {}
  void on_string(std::string_view, size_t, size_t) {}
  void begin_array(size_t) {}
  void end_array(size_t) {}
  void begin_object(size_t) {}
  template <class P>
  bool on_key(std::string_view, size_t, size_t, P&) {
    return true;
  }
  void end_object(size_t) {}
};

// Handler events (b, e: byte offsets of the token's first byte and one past its last):
//   on_null(b, e) on_bool(v, b, e) on_uint(u64, b, e) on_int(i64, b, e) on_double(d, b, e)
//   on_string(sv, b, e) begin_array(b) end_array(e) begin_object(b)
//   on_key(sv, b, e) -> bool (false stops with the handler's own error) end_object(e)
// Optionally skip_next_value() -> bool, asked after each key: true has the
// member's value checked by skip_value() and not reported.
template <class Handler>
class Parser {
 public:
  Parser(std::string_view text, Handler& handler)
      : s_(text.data()), n_(text.size()), h_(handler) {}

  // A whole document: one value, then only white space.
  bool parse_document() {
    if (!parse_value()) return false;
    skip_ws();
    if (i_ < n_) return fail_peek("trailing characters");
    return true;
  }

  // One value, leaving the position just after it.
  bool parse_value() {
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing a value");
    const size_t b = i_;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        h_.on_null(b, i_);
        return true;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        h_.on_bool(true, b, i_);
        return true;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        h_.on_bool(false, b, i_);
        return true;
      case '-':
        ++i_;
        return number(false, b);
      case '"': {
        ++i_;
        std::string_view sv;
        if (!string(sv)) return false;
        h_.on_string(sv, b, i_);
        return true;
      }
      case '[':
        return array();
      case '{':
        return object();
      default:
        if (s_[i_] >= '0' && s_[i_] <= '9') return number(true, b);
        return fail_peek("expected value");
    }
  }

  // One value, checked like any other but reported to no handler and
  // nested to any depth: for values that are dropped unread. Iterative, so
  // hostile nesting costs heap, not stack.
  bool skip_value() {
    std::string open;  // '[' or '{' for each container entered
    for (;;) {
      skip_ws();
      if (i_ >= n_) return fail_peek("EOF while parsing a value");
      const char c = s_[i_];
      if (c == '[' || c == '{') {
        ++i_;
        skip_ws();
        if (i_ >= n_) return fail_peek(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (s_[i_] != (c == '[' ? ']' : '}')) {
          open.push_back(c);
          if (c == '{' && !skip_key()) return false;
          continue;
        }
        ++i_;
      } else if (!skip_scalar()) {
        return false;
      }
      // After a value: close what ends here, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        const bool list = open.back() == '[';
        const char close = list ? ']' : '}';
        skip_ws();
        if (i_ >= n_) return fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
        if (s_[i_] == close) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (s_[i_] != ',') return fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
        ++i_;
        skip_ws();
        if (i_ < n_ && s_[i_] == close) return fail_peek("trailing comma");
        if (!list && !skip_key()) return false;
        break;
      }
    }
  }

  // Starts over on another text with the same handler, keeping the room
  // the last one's texts took: for many small documents in a row.
  void reset(std::string_view text) {
    s_ = text.data();
    n_ = text.size();
    i_ = 0;
    depth_ = kDepthBudget;
    err_ = {};
  }

  const SyntaxError& error() const { return err_; }
  size_t offset() const { return i_; }
  // Lets a handler stop the parse with its own message at a position.
  void set_error(const char* message, size_t offset) { err_ = {message, offset}; }

 private:
  bool fail_at(const char* m) {  // position of the byte under the cursor
    err_ = {m, i_};
    return false;
  }
  bool fail_peek(const char* m) {  // position one byte further, as a look-ahead error
    err_ = {m, i_ < n_ ? i_ + 1 : n_};
    return false;
  }

  void skip_ws() {
    while (i_ < n_) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }

  bool ident(const char* rest) {
    for (; *rest; ++rest) {
      if (i_ >= n_) return fail_at("EOF while parsing a value");
      if (s_[i_++] != *rest) return fail_at("expected ident");
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(bool positive, size_t b) {
    const size_t digits_at = i_;
    if (i_ >= n_) return fail_at("EOF while parsing a value");
    char c = s_[i_];
    bool is_float = false;
    if (c == '0') {
      ++i_;
      if (i_ < n_ && digit(s_[i_])) return fail_peek("invalid number");
    } else if (digit(c)) {
      while (i_ < n_ && digit(s_[i_])) ++i_;
    } else {
      ++i_;
      return fail_at("invalid number");
    }
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= n_) return fail_peek("EOF while parsing a value");
      if (!digit(s_[i_])) return fail_peek("invalid number");
      while (i_ < n_ && digit(s_[i_])) ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) return fail_at("EOF while parsing a value");
      if (!digit(s_[i_])) {
        ++i_;
        return fail_at("invalid number");
      }
      while (i_ < n_ && digit(s_[i_])) ++i_;
    }
    const char* first = s_ + digits_at;
    const char* last = s_ + i_;
    if (!is_float) {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && p == last) {
        if (positive) {
          h_.on_uint(u, b, i_);
          return true;
        }
        if (u != 0 && u <= uint64_t{1} << 63) {
          h_.on_int(static_cast<int64_t>(0 - u), b, i_);
          return true;
        }
        if (u == 0) {  // "-0" is the floating-point negative zero
          h_.on_double(-0.0, b, i_);
          return true;
        }
      }
      // Too wide for 64 bits: read as floating point.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      if (!below_smallest(first, last)) return fail_at("number out of range");
      d = 0.0;
    } else if (ec != std::errc() || p != last || !std::isfinite(d)) {
      return fail_at("number out of range");
    }
    h_.on_double(positive ? d : -d, b, i_);
    return true;
  }

  // For a well-formed number without its sign that does not fit a double:
  // whether it is too small rather than too large. Its first significant
  // digit stands at 10^(place + exponent), far below 10^0 for an underflow
  // and far above for an overflow, so the sign of that power decides.
  static bool below_smallest(const char* p, const char* last) {
    constexpr int64_t kCap = int64_t{1} << 50;  // past any length or exponent that matters
    int64_t power = 0;
    bool significant = false;
    for (; p < last && digit(*p); ++p) {
      if (significant) {
        ++power;
      } else {
        significant = *p != '0';
      }
    }
    if (p < last && *p == '.') {
      int64_t place = 0;
      for (++p; p < last && digit(*p); ++p) {
        --place;
        if (!significant && *p != '0') {
          significant = true;
          power = place;
        }
      }
    }
    int64_t exponent = 0;
    bool negative = false;
    if (p < last && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < last && (*p == '+' || *p == '-')) negative = *p++ == '-';
      for (; p < last; ++p) exponent = std::min(exponent * 10 + (*p - '0'), kCap);
    }
    return power + (negative ? -exponent : exponent) < 0;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= n_) return fail_at("EOF while parsing a string");
      int v = hex(s_[i_++]);
      if (v < 0) return fail_at("invalid escape");
      out = out << 4 | static_cast<uint32_t>(v);
    }
    return true;
  }

  // After the opening quote; out views the source when there is no escape.
  bool string(std::string_view& out) {
    const size_t start = i_;
    bool escaped = false;
    scratch_.clear();
    size_t run = start;  // start of the unescaped run not yet copied
    for (;;) {
      if (i_ >= n_) return fail_at("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (!escaped) {
          out = std::string_view(s_ + start, i_ - start);
        } else {
          scratch_.append(s_ + run, i_ - run);
          out = scratch_;
        }
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) escaped = true;
        scratch_.append(s_ + run, i_ - run);
        ++i_;
        if (i_ >= n_) return fail_at("EOF while parsing a string");
        char e = s_[i_++];
        switch (e) {
          case '"': scratch_.push_back('"'); break;
          case '\\': scratch_.push_back('\\'); break;
          case '/': scratch_.push_back('/'); break;
          case 'b': scratch_.push_back('\b'); break;
          case 'f': scratch_.push_back('\f'); break;
          case 'n': scratch_.push_back('\n'); break;
          case 'r': scratch_.push_back('\r'); break;
          case 't': scratch_.push_back('\t'); break;
          case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= n_ || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (i_ >= n_) return fail_at("EOF while parsing a string");
                return fail_at("unexpected end of hex escape");
              }
              i_ += 2;
              uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail_at("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            core::append_utf8(scratch_, cp);
            break;
          }
          default:
            return fail_at("invalid escape");
        }
        run = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return fail_at("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        size_t len = core::utf8_sequence_length(std::string_view(s_ + i_, n_ - i_));
        if (len == 0) {
          ++i_;
          return fail_at("invalid unicode code point");
        }
        i_ += len;
        continue;
      }
      ++i_;
    }
  }

  // A key and its colon inside a skipped object.
  bool skip_key() {
    if (i_ >= n_) return fail_peek("EOF while parsing a value");
    if (s_[i_] != '"') return fail_peek("key must be a string");
    ++i_;
    std::string_view key;
    if (!string(key)) return false;
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing an object");
    if (s_[i_] != ':') return fail_peek("expected `:`");
    ++i_;
    return true;
  }

  // A string, number or literal, checked by a parser that reports nothing.
  bool skip_scalar() {
    NullHandler null;
    Parser<NullHandler> sub(std::string_view(s_ + i_, n_ - i_), null);
    if (!sub.parse_value()) {
      err_ = {sub.error().message, i_ + sub.error().offset};
      return false;
    }
    i_ += sub.offset();
    return true;
  }

  // The value after a key: read, or skipped when the handler asks.
  bool member_value() {
    if constexpr (requires { h_.skip_next_value(); }) {
      if (h_.skip_next_value()) return skip_value();
    }
    return parse_value();
  }

  bool enter() {
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    return true;
  }

  bool array() {
    if (!enter()) return false;
    h_.begin_array(i_);
    ++i_;
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      h_.end_array(i_);
      ++depth_;
      return true;
    }
    for (;;) {
      if (!parse_value()) return false;
      skip_ws();
      if (i_ >= n_) return fail_peek("EOF while parsing a list");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < n_ && s_[i_] == ']') return fail_peek("trailing comma");
        continue;
      }
      if (c == ']') {
        ++i_;
        h_.end_array(i_);
        ++depth_;
        return true;
      }
      return fail_peek("expected `,` or `]`");
    }
  }

  bool object() {
    if (!enter()) return false;
    h_.begin_object(i_);
    ++i_;
    skip_ws();
    if (i_ >= n_) return fail_peek("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      h_.end_object(i_);
      ++depth_;
      return true;
    }
    for (;;) {
      if (i_ >= n_) return fail_peek("EOF while parsing a value");
      if (s_[i_] != '"') return fail_peek("key must be a string");
      const size_t kb = i_;
      ++i_;
      std::string_view key;
      if (!string(key)) return false;
      if (!h_.on_key(key, kb, i_, *this)) return false;
      skip_ws();
      if (i_ >= n_) return fail_peek("EOF while parsing an object");
      if (s_[i_] != ':') return fail_peek("expected `:`");
      ++i_;
      if (!member_value()) return false;
      skip_ws();
      if (i_ >= n_) return fail_peek("EOF while parsing an object");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < n_ && s_[i_] == '}') return fail_peek("trailing comma");
        continue;
      }
      if (c == '}') {
        ++i_;
        h_.end_object(i_);
        ++depth_;
        return true;
      }
      return fail_peek("expected `,` or `}`");
    }
  }

  const char* s_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = kDepthBudget;
  Handler& h_;
  SyntaxError err_;
  std::string scratch_;
};

}  // namespace qv::json::detail

#include "core/time.h"

#include <fmt/format.h>

namespace qv::core {

namespace {

using namespace std::chrono;

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool digits(std::size_t count, int& value) {
    if (text_.size() - pos_ < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip() { ++pos_; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::unexpected<TimeParseError> fail(std::string_view what) {
  return std::unexpected(TimeParseError{fmt::format("invalid RFC 3339 time: {}", what)});
}

}  // namespace

std::uint64_t unix_millis(SysTime t) {
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_millis() { return unix_millis(time_point_cast<nanoseconds>(system_clock::now())); }

std::string format_rfc3339(sys_seconds secs, nanoseconds fraction) {
  if (fraction < nanoseconds{0} || fraction >= seconds{1}) return std::string(kEpochRfc3339);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  if (!ymd.ok() || y < 0 || y > 9999) return std::string(kEpochRfc3339);
  hh_mm_ss<seconds> tod{secs - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                                tod.seconds().count());
  if (fraction.count() != 0) {
    std::string digits = fmt::format("{:09}", fraction.count());
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string format_rfc3339(SysTime t) {
  auto secs = floor<seconds>(t);
  return format_rfc3339(secs, t - secs);
}

std::string now_rfc3339() { return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now())); }

std::expected<SysTime, TimeParseError> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.literal('-') || !c.digits(2, mo) || !c.literal('-') || !c.digits(2, d)) {
    return fail("bad date");
  }
  if (!(c.literal('T') || c.literal('t') || c.literal(' '))) return fail("missing T separator");
  if (!c.digits(2, h) || !c.literal(':') || !c.digits(2, mi) || !c.literal(':') || !c.digits(2, s)) {
    return fail("bad time of day");
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return fail("no such date");
  if (h > 23 || mi > 59) return fail("bad time of day");
  if (s == 60) return fail("leap seconds are not supported");
  if (s > 59) return fail("bad time of day");

  std::int64_t nanos = 0;
  if (c.literal('.')) {
    int digits = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      // Digits beyond nanoseconds are accepted and truncated.
      if (digits < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++digits;
      c.skip();
    }
    if (digits == 0) return fail("empty fraction");
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }

  minutes offset{0};
  if (c.literal('Z') || c.literal('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    bool negative = c.peek() == '-';
    c.skip();
    int oh, om;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) {
      return fail("bad offset");
    }
    offset = hours{oh} + minutes{om};
    if (negative) offset = -offset;
  } else {
    return fail("missing offset");
  }
  if (!c.done()) return fail("trailing characters");

  sys_seconds utc = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - offset;
  // Keep a second of margin so adding the fraction cannot overflow.
  constexpr auto kMin = floor<seconds>(SysTime::min()) + seconds{1};
  constexpr auto kMax = floor<seconds>(SysTime::max()) - seconds{1};
  if (utc < kMin || utc > kMax) return fail("out of range");
  return time_point_cast<nanoseconds>(utc) + nanoseconds{nanos};
}

}  // namespace qv::core

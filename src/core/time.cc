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

namespace {

// A date-time's fields, each within its own range; the instant they name is
// not looked at.
struct Rfc3339Fields {
  year_month_day date;
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 for a leap second
  std::int64_t nanos = 0;
  minutes offset{0};
};

std::expected<Rfc3339Fields, TimeParseError> read_rfc3339_fields(std::string_view text) {
  Cursor c(text);
  Rfc3339Fields f;
  int y, mo, d;
  if (!c.digits(4, y) || !c.literal('-') || !c.digits(2, mo) || !c.literal('-') || !c.digits(2, d)) {
    return fail("bad date");
  }
  if (!(c.literal('T') || c.literal('t') || c.literal(' '))) return fail("missing T separator");
  if (!c.digits(2, f.hour) || !c.literal(':') || !c.digits(2, f.minute) || !c.literal(':') || !c.digits(2, f.second)) {
    return fail("bad time of day");
  }
  f.date = year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!f.date.ok()) return fail("no such date");
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return fail("bad time of day");

  if (c.literal('.')) {
    int digits = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      // Digits beyond nanoseconds are accepted and truncated.
      if (digits < 9) f.nanos = f.nanos * 10 + (c.peek() - '0');
      ++digits;
      c.skip();
    }
    if (digits == 0) return fail("empty fraction");
    for (int i = digits; i < 9; ++i) f.nanos *= 10;
  }

  if (c.literal('Z') || c.literal('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    bool negative = c.peek() == '-';
    c.skip();
    int oh, om;
    if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) {
      return fail("bad offset");
    }
    f.offset = hours{oh} + minutes{om};
    if (negative) f.offset = -f.offset;
  } else {
    return fail("missing offset");
  }
  if (!c.done()) return fail("trailing characters");
  return f;
}

}  // namespace

std::expected<SysTime, TimeParseError> parse_rfc3339(std::string_view text) {
  auto f = read_rfc3339_fields(text);
  if (!f) return std::unexpected(std::move(f.error()));
  if (f->second == 60) return fail("leap seconds are not supported");
  sys_seconds utc = sys_days{f->date} + hours{f->hour} + minutes{f->minute} + seconds{f->second} - f->offset;
  // Keep a second of margin so adding the fraction cannot overflow.
  constexpr auto kMin = floor<seconds>(SysTime::min()) + seconds{1};
  constexpr auto kMax = floor<seconds>(SysTime::max()) - seconds{1};
  if (utc < kMin || utc > kMax) return fail("out of range");
  return time_point_cast<nanoseconds>(utc) + nanoseconds{f->nanos};
}

bool is_rfc3339_date_time(std::string_view text) { return read_rfc3339_fields(text).has_value(); }

}  // namespace qv::core

#include "records/history_commands.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/fd.h"
#include "records/binary_history.h"

namespace qv::records {

using json::Json;

namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }


int fail(int err_fd, const std::string& line) {
  (void)core::write_all(err_fd, line + "\n");
  return 1;
}

}  // namespace

Json sample_history_payload() {
  Json user = Json::object();
  user["t"] = "user_message";
  user["session_id"] = "s1";
  user["text"] = "hello";
  Json chunk = Json::object();
  chunk["t"] = "chunk";
  chunk["session_id"] = "s1";
  chunk["kind"] = "text";
  chunk["data"] = std::string(2048, 'x');
  Json done = Json::object();
  done["t"] = "turn_done";
  done["session_id"] = "s1";

  Json payload = Json::object();
  payload["t"] = "session_history";
  payload["session_id"] = "s1";
  payload["history"] = Json::array({std::move(user), std::move(chunk), std::move(done)});
  payload["history_start"] = 0;
  payload["history_total"] = 3;
  payload["has_more_history"] = false;
  return payload;
}

int run_encode_history_sample(int out_fd, int err_fd) {
  HistoryEncoding encoding =
      encode_binary_history_frame("session_history", "s1", sample_history_payload(), true, 1, 0.85);
  const auto* binary = std::get_if<BinaryHistory>(&encoding);
  if (binary == nullptr) return fail(err_fd, "error: expected a binary frame, got " + debug_text(encoding));
  if (!core::write_all(out_fd, core::as_chars(binary->frame))) {
    return fail(err_fd, "error: failed to write frame: " + os_text(errno));
  }
  return 0;
}

int run_decode_history_frame(int in_fd, int out_fd, int err_fd) {
  std::string input;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err_fd, "error: failed to read frame from stdin: " + os_text(errno));
    }
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  auto body = unpack_binary_history_frame(core::as_bytes(input));
  if (!body) return fail(err_fd, "error: failed to decode frame: " + body.error());
  if (!core::write_all(out_fd, *body)) return fail(err_fd, "error: failed to write body: " + os_text(errno));
  return 0;
}

}  // namespace qv::records

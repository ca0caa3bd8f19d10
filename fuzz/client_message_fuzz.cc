// The phone message reader on arbitrary bytes: text and value forms agree,
// and what was read writes back to a value that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/reader.h"
#include "protocol/client_message.h"
#include "protocol/client_message_json.h"
#include "protocol/read_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = parse_client_to_daemon_text(text);
  if (!msg) {
    (void)loggable_error_text(msg.error());
    return 0;
  }
  // A text that reads also reads as a generic value (which only drops repeated keys).
  auto value = qv::json::parse(text);
  if (!value) __builtin_trap();
  auto from_value = client_to_daemon_from_value(std::move(*value));
  if (!from_value || from_value->index() != msg->index()) __builtin_trap();
  // Written and read again, the message is unchanged.
  qv::json::Json written = qv::json::to_value(*msg);
  auto again = client_to_daemon_from_value(written);
  if (!again || qv::json::to_value(*again) != written) __builtin_trap();
  return 0;
}

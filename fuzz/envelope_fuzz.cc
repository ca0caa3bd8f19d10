// The relay envelope reader on arbitrary bytes: what reads writes back to a
// text that reads to the same envelope.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/read_error.h"
#include "protocol/relay_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_notify_kind(text);
  auto env = parse_relay_envelope(text);
  if (!env) {
    (void)loggable_error_text(env.error());
    return 0;
  }
  std::string written = write_relay_envelope(*env);
  auto again = parse_relay_envelope(written);
  if (!again || write_relay_envelope(*again) != written) __builtin_trap();
  if (env->payload) {
    (void)read_rest_request(*env->payload);
    (void)notify_hint_for(*env->payload);
  }
  return 0;
}

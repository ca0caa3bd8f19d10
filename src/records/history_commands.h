// The two hidden developer commands over binary history frames. Each returns
// the process exit status (0, or 1 after one "error: ..." line on `err_fd`).
#pragma once

#include <unistd.h>

#include "json/json.h"

namespace qv::records {

// {"t": "session_history", "session_id": "s1", "history": [user_message,
// chunk of 2048 'x', turn_done], "history_start": 0, "history_total": 3,
// "has_more_history": false}
json::Json sample_history_payload();

// encode-history-sample: writes the sample payload's frame, nothing else.
int run_encode_history_sample(int out_fd = STDOUT_FILENO, int err_fd = STDERR_FILENO);

// decode-history-frame: reads one frame to the end of `in_fd` and writes its
// decompressed body exactly as decoded.
int run_decode_history_frame(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO, int err_fd = STDERR_FILENO);

}  // namespace qv::records

// Runs one of the two hidden history commands, for the command tests.
#include <cstring>

#include "records/history_commands.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "encode-history-sample") == 0) return qv::records::run_encode_history_sample();
  if (argc == 2 && std::strcmp(argv[1], "decode-history-frame") == 0) return qv::records::run_decode_history_frame();
  return 2;
}

// The machine's TCP sockets on one local port, as /proc/net/tcp and tcp6 list
// them: how a test sees what the daemon listens on and which connections it
// still holds open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qv::control::testing {

inline constexpr std::string_view kTcpListen = "0A";

struct TcpSocketRow {
  std::string local;  // "0100007F:1F90": the address and port in hexadecimal
  std::string state;  // kTcpListen for a listener
};

inline std::string hex_port(std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", port);
  return hex;
}

inline std::vector<TcpSocketRow> tcp_sockets_on(std::uint16_t port) {
  std::vector<TcpSocketRow> out;
  const std::string suffix = std::string(":").append(hex_port(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.ends_with(suffix)) out.push_back({local, state});
    }
  }
  return out;
}

}  // namespace qv::control::testing

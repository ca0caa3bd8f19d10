// The daemon's control endpoint: a TCP listener on 127.0.0.1 at a port the
// system picks, published with a fresh token and the daemon's pid in
// `local_ipc.json`. The listener owns the file it wrote: destroying it
// removes the file, unless another daemon has published its own since.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "async/asio.h"
#include "control/io_error.h"

namespace qv::control {

using tcp = boost::asio::ip::tcp;

// The token is a secret: shared read-only with the connections that check
// it, never logged.
using SharedToken = std::shared_ptr<const std::string>;

class LocalIpcListener {
 public:
  LocalIpcListener(tcp::acceptor listener, std::filesystem::path metadata_path, SharedToken token,
                   std::uint16_t port);
  // Closes the listener, then removes the metadata file when it still reads
  // as this endpoint's (same port, same pid); a failed removal is ignored.
  ~LocalIpcListener();
  LocalIpcListener(const LocalIpcListener&) = delete;
  LocalIpcListener& operator=(const LocalIpcListener&) = delete;

  tcp::acceptor& listener() { return listener_; }
  const std::filesystem::path& metadata_path() const { return metadata_path_; }
  const SharedToken& token() const { return token_; }
  std::uint16_t port() const { return port_; }

 private:
  tcp::acceptor listener_;
  std::filesystem::path metadata_path_;
  SharedToken token_;
  std::uint16_t port_;
};

// Refuses to take over a published endpoint that still accepts connections
// (probed on 127.0.0.1 for at most `probe_limit`); a missing, unreadable or
// unparsable file is not probed and is overwritten.
async::Task<std::expected<std::unique_ptr<LocalIpcListener>, IoError>> bind_local_ipc(
    std::optional<std::filesystem::path> metadata_path,
    std::chrono::steady_clock::duration probe_limit = std::chrono::milliseconds(500));

async::Task<std::expected<tcp::socket, IoError>> accept_local_ipc(LocalIpcListener& listener);

// 32 bytes from the system's random source in base64url: 43 characters.
std::expected<std::string, IoError> new_local_ipc_token();

// Compares the SHA-256 digests of both tokens in constant time.
bool tokens_match(std::string_view expected, std::string_view given);

}  // namespace qv::control

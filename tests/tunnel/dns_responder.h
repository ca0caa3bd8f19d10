// The loopback DNS server of the tests (a few lines of Python), run for the
// length of a test.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "async/runtime.h"
#include "proc/child.h"

namespace qv::tunnel::testing {

class DnsResponder {
 public:
  // `zones`: the JSON mapping dns_responder.py documents.
  DnsResponder(async::Runtime& rt, const std::string& zones) {
    proc::Command command;
    command.argv = {"python3", QV_DNS_RESPONDER, zones};
    command.in = proc::Stdio::null;
    command.err = proc::Stdio::inherit;
    auto child = proc::Child::spawn(rt.executor(), command);
    if (!child) throw std::runtime_error(child.error().message());
    child_.emplace(std::move(*child));
    auto line = rt.block_on(child_->stdout_pipe()->read_line());
    if (!line) throw std::runtime_error("dns responder printed no port");
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
  }

  std::uint16_t port() const { return port_; }

 private:
  std::optional<proc::Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace qv::tunnel::testing

// The error of the end-to-end-encryption code: the identity file, the
// handshake's key schedule and the opening of sealed frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::e2ee {

struct E2eeError {
  enum class Kind {
    NoConfigDir,
    IdentityIo,
    IdentityParse,
    IdentityInconsistent,
    NonContributoryDh,
    KeyDerivation,
    CounterViolation,
    AeadOpen,
  };
  Kind kind;
  std::filesystem::path path;  // IdentityIo, IdentityParse, IdentityInconsistent
  std::string detail;          // IdentityIo, IdentityParse, KeyDerivation: the cause
  std::uint64_t expected = 0;  // CounterViolation: the counter that was required
  std::uint64_t got = 0;       // CounterViolation: the counter received

  // The display text, e.g. "e2ee identity io error at {path}: {err}".
  std::string message() const;
};

}  // namespace qv::e2ee

#include "e2ee/verification_phrase.h"

#include "core/sha256.h"
#include "e2ee/e2ee_labels.h"

namespace qv::e2ee {

std::vector<std::string> verification_words(core::ByteView daemon_public_key, core::ByteView device_public_key) {
  core::Sha256 hash;
  hash.update(daemon_public_key);
  hash.update(device_public_key);
  const core::Sha256Digest digest = hash.finish();
  std::vector<std::string> words;
  words.reserve(8);
  for (std::size_t i = 0; i < 8; ++i) words.emplace_back(kVerificationWords[digest[i] % kVerificationWords.size()]);
  return words;
}

}  // namespace qv::e2ee

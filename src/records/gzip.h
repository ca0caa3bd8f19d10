// gzip (RFC 1952) through zlib: one member, no file name or comment.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qv::records {

// Inflated bodies beyond this are refused, so a small crafted frame cannot
// claim gigabytes of memory.
inline constexpr size_t kMaxGunzipBytes = size_t{256} << 20;

std::expected<std::string, std::string> gzip_compress(std::string_view data, int level = 6);

// Decompresses one gzip member (bytes after it are ignored) through a 32 KiB
// buffer; errors are the decompressor's texts.
std::expected<std::string, std::string> gunzip(std::string_view data, size_t max_bytes = kMaxGunzipBytes);

}  // namespace qv::records

#include "records/gzip.h"

#include <limits>

#include <zlib.h>

namespace qv::records {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper

std::string zlib_text(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  switch (rc) {
    case Z_MEM_ERROR: return "out of memory";
    case Z_BUF_ERROR: return "unexpected end of file";
    case Z_DATA_ERROR: return "corrupt deflate stream";
    case Z_STREAM_ERROR: return "invalid compression state";
    default: return "zlib error " + std::to_string(rc);
  }
}

}  // namespace

std::expected<std::string, std::string> gzip_compress(std::string_view data, int level) {
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return std::unexpected(zlib_text(zs, rc));
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (data.size() > std::numeric_limits<uInt>::max() || out.size() > std::numeric_limits<uInt>::max()) {
    deflateEnd(&zs);
    return std::unexpected("input too large to compress at once");
  }
  rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    std::string text = zlib_text(zs, rc);
    deflateEnd(&zs);
    return std::unexpected(std::move(text));
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::expected<std::string, std::string> gunzip(std::string_view data, size_t max_bytes) {
  z_stream zs{};
  int rc = inflateInit2(&zs, kGzipWindowBits);
  if (rc != Z_OK) return std::unexpected(zlib_text(zs, rc));
  std::string out;
  unsigned char buf[32768];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t remaining = data.size();
  auto fail = [&](std::string text) {
    inflateEnd(&zs);
    return std::unexpected(std::move(text));
  };
  for (;;) {
    if (zs.avail_in == 0 && remaining > 0) {
      zs.avail_in = static_cast<uInt>(std::min<size_t>(remaining, std::numeric_limits<uInt>::max()));
      remaining -= zs.avail_in;
    }
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    if (out.size() + produced > max_bytes) {
      return fail("decompressed body exceeds " + std::to_string(max_bytes) + " bytes");
    }
    out.append(reinterpret_cast<const char*>(buf), produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && zs.avail_in == 0 && remaining == 0)) {
      return fail("unexpected end of file");
    }
    if (rc != Z_OK) return fail(zlib_text(zs, rc));
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace qv::records

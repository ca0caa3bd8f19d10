#include "records/binary_history.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "json/writer.h"
#include "records/gzip.h"
#include "test_util.h"

namespace qv::records {
namespace {

using json::Json;
using test::parse_or_die;

core::Bytes bytes(std::string_view s) { return core::to_bytes(s); }

// A payload whose compact JSON is exactly `size` bytes, with a history of
// half-compressible text.
Json payload_of_size(size_t size) {
  std::mt19937 rng(7);
  std::string data;
  for (size_t i = 0; i < size / 3; ++i) data.push_back("0123456789abcdef"[rng() % 16]);
  Json p = Json::object();
  p["t"] = "session_history";
  p["history"] = Json::array({Json::object({{"t", "chunk"}, {"data", data}})});
  p["pad"] = "";
  const size_t base = json::dump(p).size();
  p["pad"] = std::string(size - base, 'p');
  return p;
}

TEST(Frame, BuildWritesTheHeader) {
  auto frame = build_binary_history_frame("", {});
  EXPECT_EQ(frame, bytes(std::string_view("QVH1\x01\0\0\0\0", 9)));
  frame = build_binary_history_frame("{}", core::as_bytes("xyz"));
  EXPECT_EQ(frame, bytes(std::string_view("QVH1\x01\0\0\0\x02{}xyz", 14)));
}

TEST(Frame, DecodeErrors) {
  struct Case {
    std::string frame;
    std::string error;
  } cases[] = {
      {"", "binary history frame too short"},
      {std::string("QVH1\x01\0\0\0", 8), "binary history frame too short"},
      {R"({"t":"session_history"})", "bad binary history magic"},
      {std::string("QVH1\x02\0\0\0\0", 9), "unsupported binary history version 2"},
      {std::string("QVH1\x01\0\0\0\x64", 9) + std::string(50, ' '),
       "binary history metadata length exceeds frame size"},
      {std::string("QVH1\x01\0\0\0\0", 9), "bad metadata json: EOF while parsing a value at line 1 column 0"},
      {std::string("QVH1\x01\0\0\0\x03{}x", 12), "bad metadata json: trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_binary_history_frame(core::as_bytes(c.frame));
    ASSERT_FALSE(decoded) << c.error;
    EXPECT_EQ(decoded.error(), c.error);
  }
  auto ok = decode_binary_history_frame(core::as_bytes(std::string("QVH1\x01\0\0\0\x03 7 body", 17)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->metadata, 7);
  EXPECT_EQ(ok->body_offset, 12u);
}

TEST(Frame, EncodeDecisions) {
  Json big = payload_of_size(1048576);
  auto no_binary = encode_binary_history_frame("session_history", "s1", big, false, 1048576, 0.85);
  auto& nb = std::get<JsonHistory>(no_binary);
  EXPECT_EQ(nb.reason, JsonFallbackReason::ClientNoBinary);
  EXPECT_EQ(nb.stats.raw_json_bytes, 1048576u);
  EXPECT_EQ(nb.stats.binary_frame_bytes, 0u);
  EXPECT_EQ(nb.stats.compression_ratio, 1.0);

  auto below = encode_binary_history_frame("session_history", "s1", payload_of_size(1048575), true, 1048576, 0.85);
  EXPECT_EQ(std::get<JsonHistory>(below).reason, JsonFallbackReason::BelowThreshold);
  EXPECT_EQ(std::get<JsonHistory>(below).stats.raw_json_bytes, 1048575u);

  auto at = encode_binary_history_frame("session_history", "s1", big, true, 1048576, 1.0);
  ASSERT_TRUE(std::holds_alternative<BinaryHistory>(at));
  const uint64_t frame_bytes = std::get<BinaryHistory>(at).stats.binary_frame_bytes;
  // 2^20 raw bytes make the products exact: equal is binary, one byte less is not.
  auto exact = encode_binary_history_frame("session_history", "s1", big, true, 1, frame_bytes / 1048576.0);
  EXPECT_TRUE(std::holds_alternative<BinaryHistory>(exact));
  auto short_by_one = encode_binary_history_frame("session_history", "s1", big, true, 1, (frame_bytes - 1) / 1048576.0);
  auto& sbo = std::get<JsonHistory>(short_by_one);
  EXPECT_EQ(sbo.reason, JsonFallbackReason::InsufficientSavings);
  EXPECT_EQ(sbo.stats.binary_frame_bytes, frame_bytes);
  EXPECT_EQ(sbo.stats.compression_ratio, frame_bytes / 1048576.0);
}

TEST(Frame, MetadataAndBody) {
  Json payload = parse_or_die(
      R"({"t":"session_state","session_id":"old","history":[{"t":"x"}],"type":"mine","history_start":4})");
  auto encoded = encode_binary_history_frame("session_state", "s9", payload, true, 1, 10.0);
  auto& binary = std::get<BinaryHistory>(encoded);
  auto decoded = decode_binary_history_frame(binary.frame);
  ASSERT_TRUE(decoded);
  const std::string gz_len = std::to_string(binary.stats.body_compressed_bytes);
  EXPECT_EQ(json::dump(decoded->metadata),
            R"({"t":"session_state","session_id":"s9","type":"binary_history","history_start":4,)"
            R"("payload_type":"session_state","encoding":"gzip","body_shape":"events_json",)"
            R"("body_uncompressed_bytes":11,"body_compressed_bytes":)" +
                gz_len + "}");
  EXPECT_EQ(binary.stats.metadata_bytes, decoded->body_offset - 9);
  EXPECT_EQ(*unpack_binary_history_frame(binary.frame), R"([{"t":"x"}])");

  auto empty = encode_binary_history_frame("p", "s", parse_or_die(R"({"a":1})"), true, 1, 100.0);
  EXPECT_EQ(std::get<BinaryHistory>(empty).stats.body_uncompressed_bytes, 2u);
  EXPECT_EQ(*unpack_binary_history_frame(std::get<BinaryHistory>(empty).frame), "[]");
  auto not_object = encode_binary_history_frame("p", "s", Json(5), true, 1, 1000.0);
  EXPECT_EQ(*unpack_binary_history_frame(std::get<BinaryHistory>(not_object).frame), "[]");
}

TEST(Frame, DebugText) {
  auto below = encode_binary_history_frame("session_history", "s1", parse_or_die(R"({"a":1})"), true, 100, 0.85);
  EXPECT_EQ(debug_text(below),
            R"(Json { reason: BelowThreshold, stats: Stats { payload_type: "session_history", session_id: "s1", )"
            R"(raw_json_bytes: 7, body_uncompressed_bytes: 0, body_compressed_bytes: 0, metadata_bytes: 0, )"
            R"(binary_frame_bytes: 0, compression_ratio: 1.0 } })");
  HistoryEncoding binary = BinaryHistory{{81, 86}, Stats{"p", "s", 1, 2, 3, 4, 5, 0.5}};
  EXPECT_EQ(debug_text(binary),
            R"(Binary { frame: [81, 86], stats: Stats { payload_type: "p", session_id: "s", raw_json_bytes: 1, )"
            R"(body_uncompressed_bytes: 2, body_compressed_bytes: 3, metadata_bytes: 4, binary_frame_bytes: 5, )"
            R"(compression_ratio: 0.5 } })");
}

TEST(Frame, UnpackErrors) {
  auto not_gzip = build_binary_history_frame("{}", core::as_bytes("not gzip at all"));
  auto r = unpack_binary_history_frame(not_gzip);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("gunzip failed: ")) << r.error();
  auto gz = *gzip_compress(std::string(1000, 'a'));
  auto truncated = build_binary_history_frame("{}", core::as_bytes(std::string_view(gz).substr(0, gz.size() / 2)));
  r = unpack_binary_history_frame(truncated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gunzip failed: unexpected end of file");
  EXPECT_EQ(unpack_binary_history_frame(core::as_bytes("QVH1")).error(), "binary history frame too short");
}

TEST(Frame, InflationIsBounded) {
  auto gz = *gzip_compress(std::string(5000, 'a'));
  EXPECT_TRUE(gunzip(gz, 5000));
  EXPECT_EQ(gunzip(gz, 4999).error(), "decompressed body exceeds 4999 bytes");

  // A real bomb: 300 MiB of zeros in a few hundred kilobytes.
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0'), bomb;
  char out[65536];
  for (int i = 0; i < 300; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    int flush = i == 299 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      deflate(&zs, flush);
      bomb.append(out, sizeof out - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ASSERT_LT(bomb.size(), 1u << 20);
  auto frame = build_binary_history_frame("{}", core::as_bytes(bomb));
  auto r = unpack_binary_history_frame(frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gunzip failed: decompressed body exceeds 268435456 bytes");
}

TEST(Frame, RewriteMetadata) {
  auto encoded = encode_binary_history_frame("p", "s", parse_or_die(R"({"history":[1,2]})"), true, 1, 100.0);
  const auto& frame = std::get<BinaryHistory>(encoded).frame;
  auto once = rewrite_binary_history_metadata(frame, parse_or_die(R"({"target_client_id":"c1"})"));
  ASSERT_TRUE(once);
  auto twice = rewrite_binary_history_metadata(*once, parse_or_die(R"({"target_client_id":"c2"})"));
  ASSERT_TRUE(twice);
  auto m1 = decode_binary_history_frame(*once);
  auto m2 = decode_binary_history_frame(*twice);
  EXPECT_EQ(std::prev(m1->metadata.end()).key(), "target_client_id");
  EXPECT_EQ(m2->metadata["target_client_id"], "c2");
  EXPECT_EQ(std::prev(m2->metadata.end()).key(), "target_client_id");
  auto body = [](const core::Bytes& f) {
    auto d = decode_binary_history_frame(f);
    return core::Bytes(f.begin() + static_cast<ptrdiff_t>(d->body_offset), f.end());
  };
  EXPECT_EQ(body(frame), body(*once));
  EXPECT_EQ(body(frame), body(*twice));

  auto scalar = build_binary_history_frame("7", core::as_bytes("body"));
  auto replaced = rewrite_binary_history_metadata(scalar, parse_or_die(R"({"a":1})"));
  EXPECT_EQ(json::dump(decode_binary_history_frame(*replaced)->metadata), R"({"a":1})");
  EXPECT_EQ(rewrite_binary_history_metadata(core::as_bytes("QVH0xxxxxx"), Json::object()).error(),
            "bad binary history magic");
}

}  // namespace
}  // namespace qv::records

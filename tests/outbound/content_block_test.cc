// content_block messages, the base64 size estimate and data URLs.
#include "outbound/content_block.h"

#include <gtest/gtest.h>

namespace qv::outbound {
namespace {

using json::Json;

TEST(ContentBlock, MessagesByKind) {
  struct Case {
    const char* block;
    const char* expected;  // the "block" member, or "" for no message
  };
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", ""},
      {R"({"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"})",
       R"({"type":"image","data":"iVBORw0KGgo=","mime_type":"image/png"})"},
      {R"({"type":"image","mimeType":"image/png","data":"QUJD","uri":"file:///a.png","annotations":{}})",
       R"({"type":"image","data":"QUJD","mime_type":"image/png","uri":"file:///a.png"})"},
      {R"({"type":"audio","data":"QUJDRA==","mimeType":"audio/wav"})",
       R"({"type":"audio","mime_type":"audio/wav","bytes":4})"},
      {R"({"type":"resource_link","name":"a","uri":"file:///a","mimeType":"text/plain"})",
       R"({"type":"resource_link","name":"a","uri":"file:///a","mime_type":"text/plain"})"},
      {R"({"type":"resource_link","mimeType":"text/plain","description":"d","name":"a","uri":"u","title":"T"})",
       R"({"type":"resource_link","name":"a","uri":"u","description":"d","mime_type":"text/plain"})"},
      {R"({"type":"resource","resource":{"uri":"file:///n","text":"héllo"}})",
       R"({"type":"resource","uri":"file:///n","kind":"text","bytes":6})"},
      {R"({"type":"resource","resource":{"uri":"u","mimeType":"application/pdf","blob":"QUJDREVG"}})",
       R"({"type":"resource","uri":"u","kind":"blob","bytes":6,"mime_type":"application/pdf"})"},
      // Blocks that do not fit their type, and unknown types.
      {R"({"type":"image","mimeType":"image/png"})", ""},
      {R"({"type":"resource","resource":{"uri":"u"}})", ""},
      {R"({"type":"video","data":"QUJD"})", ""},
      {R"({"text":"no type"})", ""},
      {R"("text")", ""},
  };
  for (const Case& c : cases) {
    auto m = content_block_message("s1", Json::parse(c.block));
    if (*c.expected == '\0') {
      EXPECT_FALSE(m.has_value()) << c.block;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.block;
    EXPECT_EQ(m->dump(), std::string(R"({"t":"content_block","session_id":"s1","block":)") + c.expected + "}")
        << c.block;
  }
}

TEST(ContentBlock, DecodedSizeEstimate) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  };
  const Case cases[] = {{"", 0},         {"Q", 0},        {"QUJ", 0},      {"QQ==", 1},     {"QUI=", 2},
                        {"QUJD", 3},     {"QUJDR", 3},    {"====", 1},     {"===", 0},      {"Q===", 1},
                        {"QUJDRA==", 4}, {"QUJDREU=", 5}, {"QUJDREVG", 6}, {"QUJDREVGRw", 6},
                        // A data URL is estimated whole, its prefix included, as the prompt gate counts it.
                        {"data:image/png;base64,AAAA", 18}};
  for (const Case& c : cases) EXPECT_EQ(estimate_base64_decoded_size(c.text), c.bytes) << c.text;
}

TEST(ContentBlock, SplitDataUrl) {
  struct Case {
    const char* image;
    const char* media;
    const char* payload;
  };
  const Case cases[] = {
      {"data:image/png;base64,QUJD", "image/png", "QUJD"},
      {"data:image/gif,QUJD,x", "image/gif", "QUJD,x"},
      {"data:,QUJD", "", "QUJD"},
      {"data:;base64,QUJD", "", "QUJD"},
      {"data:image/png;base64", "image/jpeg", "data:image/png;base64"},
      {"QUJD", "image/jpeg", "QUJD"},
  };
  for (const Case& c : cases) {
    auto [media, payload] = split_data_url(c.image);
    EXPECT_EQ(media, c.media) << c.image;
    EXPECT_EQ(payload, c.payload) << c.image;
  }
}

}  // namespace
}  // namespace qv::outbound

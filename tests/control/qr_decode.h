// Reads a text-drawn QR code back with zbarimg: the drawing becomes a
// grey-scale image (ink light, blanks dark, as a dark terminal shows it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "proc/capture.h"

namespace qv::control::testing {

// The text the QR code drawn in `art` holds, or none when zbarimg finds none.
inline std::optional<std::string> decode_qr_text(const std::string& art, const std::filesystem::path& folder) {
  std::vector<std::string> rows;  // one string of 0/1 per module row
  std::size_t start = 0;
  while (start <= art.size()) {
    std::size_t end = art.find('\n', start);
    if (end == std::string::npos) end = art.size();
    std::string upper, lower;
    const std::string line = art.substr(start, end - start);
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper += '0', lower += '0', i += 1;
      } else if (line.compare(i, 3, "█") == 0) {
        upper += '1', lower += '1', i += 3;
      } else if (line.compare(i, 3, "▀") == 0) {
        upper += '1', lower += '0', i += 3;
      } else if (line.compare(i, 3, "▄") == 0) {
        upper += '0', lower += '1', i += 3;
      } else {
        ADD_FAILURE() << "unexpected byte in QR drawing";
        return std::nullopt;
      }
    }
    rows.push_back(upper);
    rows.push_back(lower);
    start = end + 1;
  }
  const int scale = 4, margin = 8;
  const int width = static_cast<int>(rows.at(0).size()) * scale + 2 * margin;
  const int height = static_cast<int>(rows.size()) * scale + 2 * margin;
  const auto image = folder / "qr.pgm";
  std::ofstream out(image, std::ios::binary);
  out << "P5\n" << width << " " << height << "\n255\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int mx = (x - margin) / scale, my = (y - margin) / scale;
      bool light = true;  // the margin around the drawing
      if (x >= margin && y >= margin && my < static_cast<int>(rows.size()) && mx < static_cast<int>(rows[my].size())) {
        light = rows[my][mx] == '1';
      }
      out.put(static_cast<char>(light ? 255 : 0));
    }
  }
  out.close();
  proc::Command cmd;
  cmd.argv = {"zbarimg", "--quiet", "--raw", "-Sqrcode.enable", image.string()};
  auto result = proc::run_capture(std::move(cmd), {}, std::chrono::minutes(1));
  if (!result || result->status.code != 0) return std::nullopt;
  std::string text = result->out;
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace qv::control::testing

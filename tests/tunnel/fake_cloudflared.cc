// A stand-in for the tunnel client, scripted by environment variables:
//   FAKE_CF_MODE      stderr (default) | stdout | both | api-first | silent |
//                     fail | flood | exit-at-once
//   FAKE_CF_URL       the public address printed (https://quiet-river-1234.trycloudflare.com)
//   FAKE_CF_ARGV_FILE its arguments are written there, one per line
//   FAKE_CF_PID_FILE  its process id is written there
//   FAKE_CF_STARTS_FILE one line is added there per start
//   FAKE_CF_EXIT_FILE once this file exists it exits with the code written in it
//   FAKE_CF_DONE_FILE flood: created once everything has been written
//   FAKE_CF_FLOOD_BYTES flood: how much undecodable output (4 MiB)
// It prints start-up lines in the real client's manner, then stays up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void write_file(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  std::ofstream out(path + ".part");
  out << text;
  out.close();
  std::rename((path + ".part").c_str(), path.c_str());
}

void line(std::FILE* stream, const std::string& text) {
  std::fputs((text + "\n").c_str(), stream);
  std::fflush(stream);
}

void startup(std::FILE* stream, const std::string& url) {
  line(stream, "2024-12-01T10:00:00Z INF Thank you for trying Cloudflare Tunnel.");
  line(stream, "2024-12-01T10:00:00Z INF Requesting new quick Tunnel on trycloudflare.com...");
  line(stream, "2024-12-01T10:00:01Z INF +--------------------------------------------------------------------------------------------+");
  line(stream, "2024-12-01T10:00:01Z INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |");
  line(stream, "2024-12-01T10:00:01Z INF |  " + url + "                                      |");
  line(stream, "2024-12-01T10:00:01Z INF +--------------------------------------------------------------------------------------------+");
  line(stream, "2024-12-01T10:00:01Z INF Initial protocol quic");
  line(stream, "2024-12-01T10:00:02Z INF Registered tunnel connection connIndex=0 location=ams01 protocol=quic");
}

[[noreturn]] void stay_up() {
  const std::string exit_file = env("FAKE_CF_EXIT_FILE");
  while (true) {
    if (!exit_file.empty()) {
      std::ifstream in(exit_file);
      int code = 0;
      if (in >> code) std::_Exit(code);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ostringstream args;
  for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
  write_file(env("FAKE_CF_ARGV_FILE"), args.str());
  write_file(env("FAKE_CF_PID_FILE"), std::to_string(::getpid()));
  if (const std::string starts = env("FAKE_CF_STARTS_FILE"); !starts.empty()) {
    std::ofstream(starts, std::ios::app) << ::getpid() << "\n";
  }

  const std::string mode = env("FAKE_CF_MODE", "stderr");
  const std::string url = env("FAKE_CF_URL", "https://quiet-river-1234.trycloudflare.com");
  if (mode == "fail") {
    line(stderr, "2024-12-01T10:00:00Z ERR failed to parse flags: unknown option");
    line(stderr, "Incorrect Usage.");
    return 1;
  }
  if (mode == "exit-at-once") return 0;
  if (mode == "stderr") startup(stderr, url);
  if (mode == "stdout") startup(stdout, url);
  if (mode == "both") {
    startup(stdout, url);
    startup(stderr, url);
  }
  if (mode == "api-first") {
    line(stderr, "2024-12-01T10:00:00Z WRN Cannot determine default origin certificate path. https://api.trycloudflare.com");
    startup(stderr, url);
  }
  if (mode == "flood") {
    startup(stderr, url);
    const long total = std::atol(env("FAKE_CF_FLOOD_BYTES", "4194304").c_str());
    std::string chunk;
    for (int i = 0; i < 63; ++i) chunk += "\xff\xfe\xc3";
    chunk += "\n";
    for (long written = 0; written < total; written += static_cast<long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    std::fflush(stderr);
    write_file(env("FAKE_CF_DONE_FILE"), "done");
  }
  stay_up();
}

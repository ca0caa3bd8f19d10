// A small HTTP server on 127.0.0.1 for the registry tests: fixed replies by
// path, a 404 for anything else, and replies that wait until the test lets
// them go (the seam that forces an ordering without timing).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::test_support {

class LoopbackServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    bool hold = false;  // answered only after release()
  };

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void set(const std::string& path, Reply reply);
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

  // Requests seen for a path, and the most that were open at once.
  std::size_t hits(const std::string& path) const;
  std::size_t max_in_flight(const std::string& path) const;
  // Blocks until `count` requests of the path are held.
  void wait_held(const std::string& path, std::size_t count);
  // Lets every held reply (and every later one) go.
  void release();

 private:
  void accept_loop();
  void serve(int fd);

  unsigned short port_ = 0;
  int listen_fd_ = -1;
  bool stopping_ = false;
  bool released_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::size_t> hits_, in_flight_, max_in_flight_, held_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace qv::test_support

// How fast the local server takes a flood of connections from one address
// once its strangers' room is full: the connections it closes a second.
//   qv_flood_bench [--seconds S] [--rounds R] [--server-cpu C] [--client-cpu C] BIN...
// Each BIN (a built `quillvane`) runs `run --local` on a fresh data folder
// under a descriptor limit of 2,048 (room for 1,024 strangers), pinned to
// one core (`taskset`). One client thread on another core opens silent
// connections as fast as it can, keeping up to 8,000 open or on their way,
// from loopback's addresses in turn (all of loopback is one address to the
// server), and counts those the server closed, after the first second.
// First the same client against a listener that closes each connection as
// it accepts it, on the server's core: as fast as the machine lets one
// client process open them. The binaries run in turn, round after round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 8000;
constexpr int kAddresses = 1000;

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

struct Counts {
  double closed_per_second = 0;
  double opened_per_second = 0;
  long refused_opens = 0;
};

// Opens connections to `port` as fast as it can for `seconds`, and counts,
// after the first second, those opened and those the server closed.
Counts flood(std::uint16_t port, int seconds) {
  const int poller = epoll_create1(0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int open = 0;
  int next_address = 0;
  long opened = 0;
  long closed = 0;
  long refused = 0;
  const auto start = Clock::now();
  const auto counting = start + std::chrono::seconds(1);
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<epoll_event> events(1024);
  char scratch[256];
  std::vector<bool> mine(1 << 16);
  for (auto now = start; now < end; now = Clock::now()) {
    const bool count = now >= counting;
    for (int batch = 0; open < kInFlight && batch < 256; ++batch) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      const int yes = 1;
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof(yes));
      sockaddr_in local{};
      local.sin_family = AF_INET;
      const int n = next_address++ % kAddresses;
      local.sin_addr.s_addr = htonl((127u << 24) | ((1u + n / 250) << 8) | (1u + n % 250));
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
          (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0 && errno != EINPROGRESS)) {
        close(fd);
        ++refused;
        break;
      }
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.fd = fd;
      epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
      if (fd < static_cast<int>(mine.size())) mine[fd] = true;
      ++open;
      if (count) ++opened;
    }
    const int ready = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      const ssize_t got = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
      if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
      close(fd);
      if (fd < static_cast<int>(mine.size())) mine[fd] = false;
      --open;
      if (count) ++closed;
    }
  }
  close(poller);
  for (int fd = 0; fd < static_cast<int>(mine.size()); ++fd) {
    if (mine[fd]) close(fd);
  }
  const double counted = seconds - 1.0;
  return {static_cast<double>(closed) / counted, static_cast<double>(opened) / counted, refused};
}

// A listener on `cpu` that closes each connection as it accepts it.
class BareListener {
 public:
  explicit BareListener(int cpu) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, SOMAXCONN);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread_ = std::thread([this, cpu] {
      pin_to(cpu);
      while (!stop_) {
        const int accepted = accept(fd_, nullptr, nullptr);
        if (accepted >= 0) close(accepted);
      }
    });
  }
  ~BareListener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// `bin run --local` on `port` and `cpu`, with 2,048 descriptors, until it goes.
class Daemon {
 public:
  Daemon(const std::string& bin, std::uint16_t port, int cpu) {
    char pattern[] = "/tmp/qv-flood-bench-XXXXXX";
    home_ = mkdtemp(pattern);
    int out[2];
    pipe(out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string cpu_text = std::to_string(cpu);
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args = {"prlimit", "--nofile=2048:2048", "--", "taskset", "-c", cpu_text, bin,
                                     "run",     "--local",            "--local-port", port_text};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "QUILLVANE_", 10) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("HOME=" + home_.string());
    env_text.push_back("QUILLVANE_LOG=warn");
    env_text.push_back("QUILLVANE_UPDATE_ORIGIN=https://127.0.0.1:1");
    env_text.push_back("QUILLVANE_REGISTRY_URL=http://127.0.0.1:1/r.json");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnp(&pid_, "prlimit", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Its listening line.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
    out_ = out[0];
  }
  ~Daemon() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
    std::filesystem::remove_all(home_);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::filesystem::path home_;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 6;
  int rounds = 3;
  int server_cpu = 2;
  int client_cpu = 3;
  std::vector<std::string> bins;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (arg == "--server-cpu" && i + 1 < argc) server_cpu = std::atoi(argv[++i]);
    else if (arg == "--client-cpu" && i + 1 < argc) client_cpu = std::atoi(argv[++i]);
    else bins.push_back(arg);
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  signal(SIGPIPE, SIG_IGN);
  pin_to(client_cpu);
  for (int round = 0; round < rounds; ++round) {
    {
      BareListener bare(server_cpu);
      const Counts counts = flood(bare.port, seconds);
      std::printf("round %d  %-40s closed %9.0f/s  opened %9.0f/s\n", round + 1, "accept-and-close listener",
                  counts.closed_per_second, counts.opened_per_second);
    }
    for (const std::string& bin : bins) {
      const std::uint16_t port = free_port();
      Daemon daemon(bin, port, server_cpu);
      const Counts counts = flood(port, seconds);
      std::printf("round %d  %-40s closed %9.0f/s  opened %9.0f/s\n", round + 1, bin.c_str(),
                  counts.closed_per_second, counts.opened_per_second);
    }
    std::fflush(stdout);
  }
  return 0;
}

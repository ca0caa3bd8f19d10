// The relay link against the stand-in relay, in one process:
//   Phones/1000: 1,000 phones on one relay connection authenticate (auths per
//     second), then all send `set_mode` for a session nobody has at once;
//     each must get exactly its own answer. Round trips as p50 and p99.
//   Outbound/{plain,tls}: 200-byte daemon messages for 10 phones from the
//     sink to a relay that only counts them, checking that none is lost or
//     reordered per phone. Messages per second.
//   SessionList/5050: GET /sessions over 5,050 stored sessions, described
//     as those of records_folder, asked by the relay as a REST request:
//     from the request to its whole reply at the relay (relay_ms); the
//     same list as that reply's body is written, in this process
//     (relay_writer_ms), against the local HTTP API's writer listing the
//     same sessions (http_writer_ms). Medians of 9 after one.
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>

#include "bench/records/stored_description.h"
#include "outbound/daemon_message.h"
#include "pairing/pairing_context.h"
#include "pairing/pairing_store.h"
#include "records/record_files.h"
#include "relay/phone_client.h"
#include "relay/relay_run.h"
#include "relay/standin_relay.h"
#include "rest_api/rest_api.h"
#include "router/dispatch.h"
#include "session/session_manager.h"

namespace qv::relay {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

struct Folder {
  Folder() {
    char pattern[] = "/tmp/qv-relay-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void raise_file_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string mint_credential(const std::filesystem::path& data_dir) {
  auto store = pairing::open_pairing_store(data_dir);
  return pairing::mint_device_credential(*store, pairing::ProfileType::Relay, "bench phone", std::nullopt)->credential;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_Phones(benchmark::State& state) {
  raise_file_limit();
  const int phones = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Folder data;
    const std::string credential = mint_credential(data.path);
    std::mutex mutex;
    std::condition_variable changed;
    int authed = 0;
    Clock::time_point last_authed;
    StandinRelay relay(StandinOptions{.record = false, .on_daemon_text = [&](std::string_view text) {
      if (text.find(R"("type":"client_authed")") == std::string_view::npos) return;
      std::lock_guard lock(mutex);
      ++authed;
      last_authed = Clock::now();
      changed.notify_all();
    }, .threads = 2});
    RelayRun daemon(data.path, relay.daemon_url(), {.daemon_id = "qv-bench"});
    if (!relay.wait_open_daemons(1)) state.SkipWithError("no daemon connection");

    boost::asio::io_context context;
    auto guard = boost::asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

    // What each phone received, and when.
    std::vector<std::vector<std::string>> answers(phones);
    std::vector<Clock::time_point> sent(phones), answered(phones);
    std::vector<std::unique_ptr<PhoneClient>> clients;
    for (int i = 0; i < phones; ++i) {
      clients.push_back(std::make_unique<PhoneClient>(context, relay.port(), "qv-bench", [&, i](const PhoneMessage& m) {
        if (m.kind != PhoneMessage::Kind::Text) return;
        std::lock_guard lock(mutex);
        answers[i].push_back(m.data);
        answered[i] = Clock::now();
        changed.notify_all();
      }));
    }

    const auto auth_start = Clock::now();
    for (auto& c : clients) c->send(Json{{"t", "auth"}, {"credential", credential}});
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return authed == phones; })) {
        state.SkipWithError("not every phone was authorized");
      }
    }
    const double auth_secs = std::chrono::duration<double>(last_authed - auth_start).count();

    for (int i = 0; i < phones; ++i) {
      sent[i] = Clock::now();
      clients[i]->send(Json{{"t", "set_mode"}, {"session_id", "missing-" + std::to_string(i)}, {"mode_id", "plan"}});
    }
    int complete = 0;
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(120), [&] {
        complete = static_cast<int>(std::count_if(answers.begin(), answers.end(), [](auto& a) { return !a.empty(); }));
        return complete == phones;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // any stray second answer arrives meanwhile
    std::vector<double> round_trips;
    int wrong = 0;
    {
      std::lock_guard lock(mutex);
      for (int i = 0; i < phones; ++i) {
        const bool own = answers[i].size() == 1 &&
                         answers[i][0].find("\"missing-" + std::to_string(i) + "\"") != std::string::npos;
        wrong += !own;
        round_trips.push_back(std::chrono::duration<double, std::milli>(answered[i] - sent[i]).count());
      }
    }
    if (wrong != 0) state.SkipWithError("a phone did not get exactly its own answer");
    state.counters["auths_per_s"] = phones / auth_secs;
    state.counters["p50_ms"] = percentile(round_trips, 0.50);
    state.counters["p99_ms"] = percentile(round_trips, 0.99);
    state.counters["answered"] = complete;

    clients.clear();
    relay.close_daemons();
    guard.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }
}
BENCHMARK(BM_Phones)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decimal number right after `marker` in `text`.
std::optional<int> number_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  int value = 0;
  const char* begin = text.data() + at + marker.size();
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc{} || end == begin) return std::nullopt;
  return value;
}

// A daemon message of about 200 bytes on the wire.
json::Json message(int seq) {
  return json::Json{{"t", "chunk"}, {"session_id", "s-0123456789"}, {"seq", seq}, {"text", std::string(100, 'x')}};
}

void BM_Outbound(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  constexpr int kPhones = 10;
  constexpr int kMessages = 200000;
  Folder data;
  std::optional<TlsFiles> files;
  if (tls) {
    files = make_self_signed_certificate(data.path, {"IP:127.0.0.1"});
    ::setenv("SSL_CERT_FILE", files->certificate.c_str(), 1);
  }
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> next(kPhones, 0);
    int counted = 0, disorder = 0;
    Clock::time_point last;
    // The relay only counts: a JSON parse per frame would make it, not the
    // daemon, the thing measured.
    StandinRelay relay(StandinOptions{.tls = files, .record = false, .on_daemon_text = [&](std::string_view text) {
      const auto phone = number_after(text, R"({"type":"daemon_message","target_client_id":"p-)");
      const auto seq = number_after(text, R"("seq":)");
      if (!phone || !seq || *phone >= kPhones) return;
      std::lock_guard lock(mutex);
      disorder += *seq != next[*phone];
      next[*phone] = *seq + 1;
      ++counted;
      if (counted == kMessages) last = Clock::now();
      if (counted == kMessages || counted % 1000 == 0) changed.notify_all();
    }, .route = false});
    RelayRun daemon(data.path, relay.daemon_url(), {.daemon_id = "qv-bench"});
    if (!relay.wait_open_daemons(1)) state.SkipWithError("no daemon connection");
    // The sink is plugged just after the connect; a message sent before would be dropped.
    while (!daemon.sink().is_connected()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Messages leave only for phones admitted on this connection.
    std::vector<std::uint64_t> admissions;
    for (int phone = 0; phone < kPhones; ++phone) {
      pairing::record_client_authorization(daemon.pairing(), "p-" + std::to_string(phone),
                                           pairing::VerifiedDevice{"bench-device", pairing::ProfileType::Relay});
      admissions.push_back(pairing::client_admission(daemon.pairing(), "p-" + std::to_string(phone)));
    }
    const int wire_bytes = static_cast<int>(
        protocol::write_relay_envelope(protocol::daemon_message_envelope("p-0", message(0))).size());

    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      outbound::send_daemon_message(daemon.sink(), {"p-" + std::to_string(i % kPhones), admissions[i % kPhones]},
                                    message(i / kPhones));
    }
    const auto queued = Clock::now();
    // Slow is not lost: give up only once nothing has arrived for a while.
    {
      std::unique_lock lock(mutex);
      int seen = -1;
      while (counted != kMessages && counted != seen) {
        seen = counted;
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return counted == kMessages || counted != seen; });
      }
      if (counted != kMessages) {
        state.SkipWithError(("messages were lost: " + std::to_string(counted) + " of " + std::to_string(kMessages) +
                             " arrived, " + std::to_string(daemon.sink().dropped()) + " dropped by the sink")
                                .c_str());
      }
    }
    if (disorder != 0) state.SkipWithError("messages were reordered");
    if (daemon.sink().dropped() != 0) state.SkipWithError("the sink dropped messages");
    state.counters["msgs_per_s"] = kMessages / std::chrono::duration<double>(last - start).count();
    // How fast the one producer builds and queues them: above msgs_per_s, the
    // link, not the producer, sets the pace.
    state.counters["queued_per_s"] = kMessages / std::chrono::duration<double>(queued - start).count();
    state.counters["wire_bytes"] = wire_bytes;
    relay.close_daemons();
  }
}
BENCHMARK(BM_Outbound)->Arg(0)->Arg(1)->ArgName("tls")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// `count` stored sessions, each a metadata file with no events, its
// description as the store writes it (no longer waiting or attached).
void write_stored_sessions(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::string id = "stored-" + std::to_string(i);
    json::Json session = bench::stored_description(id, i, 1, i % 5 == 4);
    session["waiting"] = false;
    session["attached"] = false;
    const records::SessionMetaFile meta{.session = std::move(session), .log = {.log_file = "log-" + id + ".jsonl"}};
    std::ofstream(dir / ("meta-" + id + ".json")) << records::format_meta_file(meta);
  }
}

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_SessionList(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  constexpr int kRounds = 10;  // the first is left out of the medians
  for (auto _ : state) {
    Folder data;
    ::setenv("HOME", data.path.c_str(), 1);
    ::setenv("QUILLVANE_DM_SESSIONS_DIR", (data.path / "sessions").c_str(), 1);
    write_stored_sessions(data.path / "sessions", sessions);
    const std::string credential = mint_credential(data.path);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> answered;
    std::size_t reply_bytes = 0;
    // The relay only takes the time: reading each reply as JSON would make
    // it, not the daemon, what is measured.
    StandinRelay relay(StandinOptions{.record = false, .on_daemon_text = [&](std::string_view text) {
      if (text.find(R"("type":"rest_response")") == std::string_view::npos) return;
      std::lock_guard lock(mutex);
      answered = Clock::now();
      reply_bytes = text.size();
      changed.notify_all();
    }, .route = false});
    RelayRun daemon(data.path, relay.daemon_url(), {.daemon_id = "qv-bench"});
    if (!relay.wait_open_daemons(1)) state.SkipWithError("no daemon connection");

    std::vector<double> relay_ms;
    for (int round = 0; round < kRounds; ++round) {
      {
        std::lock_guard lock(mutex);
        answered.reset();
      }
      const auto asked = Clock::now();
      relay.inject_envelope(Json{{"id", "r-" + std::to_string(round)},
                                 {"type", "rest_request"},
                                 {"payload", {{"method", "GET"}, {"path", "/sessions"}, {"credential", credential}}}});
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return answered.has_value(); })) {
        state.SkipWithError("the relay's listing was not answered");
        break;
      }
      if (round > 0) relay_ms.push_back(std::chrono::duration<double, std::milli>(*answered - asked).count());
    }

    // The same list as the relay's reply writes it, in this process.
    std::vector<double> written_ms;
    for (int round = 0; round < kRounds; ++round) {
      router::RestRequest request;
      request.method = "GET";
      request.path = "/sessions";
      const auto start = Clock::now();
      auto written = daemon.block_on(router::dispatch_management_request_written(daemon.sessions(), std::move(request)));
      const auto end = Clock::now();
      if (round > 0) written_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }

    rest_api::RestApi api(daemon.sessions());
    std::vector<double> http_ms;
    std::size_t http_bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      auto written = daemon.block_on(api.get_sessions_written({}, {}, {}));
      const auto end = Clock::now();
      if (!written) {
        state.SkipWithError("the HTTP API's listing failed");
        break;
      }
      http_bytes = json::written_size(*written);
      if (round > 0) http_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    if (relay_ms.empty() || http_ms.empty()) break;
    state.counters["relay_ms"] = median_ms(relay_ms);
    state.counters["http_writer_ms"] = median_ms(http_ms);
    state.counters["relay_writer_ms"] = median_ms(written_ms);
    state.counters["relay_reply_bytes"] = static_cast<double>(reply_bytes);
    state.counters["http_bytes"] = static_cast<double>(http_bytes);
    relay.close_daemons();
  }
}
BENCHMARK(BM_SessionList)->Arg(5050)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::relay

BENCHMARK_MAIN();

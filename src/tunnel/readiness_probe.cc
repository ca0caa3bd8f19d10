#include "tunnel/readiness_probe.h"

#include <optional>

#include "async/sleep.h"
#include "core/ascii.h"
#include "core/log.h"

namespace qv::tunnel {
namespace {

constexpr char kProbeLogTarget[] = "quillvane::live_preview_probe";

std::uint64_t elapsed_ms(async::Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(async::Clock::now() - since).count());
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The host of scheme://[user@]host[:port][/...], when the text has one.
std::optional<std::string> absolute_url_host(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos || !is_scheme(url.substr(0, separator))) return std::nullopt;
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return core::ascii_lowercase(host);
}

async::Task<PublicDnsAnswer> ask(const ReadinessProbeConfig& config, const std::string& host,
                                 const IpAddress& resolver) {
  if (config.dns) {
    auto answer = co_await config.dns(host, resolver);
    co_return answer;
  }
  auto answer = co_await query_public_dns(host, resolver, config.dns_port, config.dns_timeout);
  co_return answer;
}

// One pass over the resolvers: the first positive answer, if any.
async::Task<std::optional<std::vector<IpAddress>>> resolve(const ReadinessProbeConfig& config,
                                                           const std::string& host) {
  for (const IpAddress& resolver : config.resolvers) {
    const auto t0 = async::Clock::now();
    PublicDnsAnswer answer = co_await ask(config, host, resolver);
    const std::string resolver_text = resolver.to_string();
    if (auto* positive = std::get_if<DnsPositive>(&answer)) {
      core::log::info(kProbeLogTarget, "live preview public DNS positive",
                      {{"host", host},
                       {"resolver", resolver_text},
                       {"answers", positive->addresses.size()},
                       {"elapsed_ms", elapsed_ms(t0)}});
      co_return std::move(positive->addresses);
    }
    core::log::debug(kProbeLogTarget,
                     std::holds_alternative<DnsNotYet>(answer) ? "live preview public DNS not yet"
                                                                : "live preview public DNS resolver unreachable",
                     {{"host", host}, {"resolver", resolver_text}, {"elapsed_ms", elapsed_ms(t0)}});
  }
  co_return std::nullopt;
}

}  // namespace

ReadinessProbeConfig default_readiness_probe_config() {
  ReadinessProbeConfig config;
  for (const char* resolver : {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4"}) {
    config.resolvers.push_back(boost::asio::ip::make_address(resolver));
  }
  return config;
}

std::string strip_url_scheme(std::string_view url) {
  if (auto host = absolute_url_host(url)) return *host;
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

async::Task<ReadinessOutcome> wait_for_public_readiness(std::string host, ReadinessProbeConfig config,
                                                        ProbeClient client) {
  co_await async::sleep_for(config.initial_delay);
  const auto deadline_at = async::Clock::now() + config.deadline;
  while (true) {
    std::optional<std::vector<IpAddress>> addresses = co_await resolve(config, host);
    if (addresses) {
      std::vector<IpAddress> ordered = order_ipv4_first(std::move(*addresses));
      if (ordered.size() > kMaxAddressesPerCycle) ordered.resize(kMaxAddressesPerCycle);
      for (const IpAddress& ip : ordered) {
        const auto t1 = async::Clock::now();
        auto result = co_await probe_public_url(client, host, ip, config.https_port);
        const std::string ip_text = ip.to_string();
        if (result && *result >= 200 && *result <= 499) {
          core::log::info(kProbeLogTarget, "live preview public HTTPS ready",
                          {{"host", host}, {"ip", ip_text}, {"status", *result}, {"elapsed_ms", elapsed_ms(t1)}});
          co_return ProbeReady{ip, *result};
        }
        const std::string reason = result ? "http " + std::to_string(*result) : result.error();
        core::log::debug(kProbeLogTarget, "live preview public HTTPS not ready",
                         {{"host", host}, {"ip", ip_text}, {"reason", reason}, {"elapsed_ms", elapsed_ms(t1)}});
      }
    }
    if (async::Clock::now() >= deadline_at) co_return ProbeNotReady{};
    co_await async::sleep_for(config.retry_pause);
  }
}

}  // namespace qv::tunnel

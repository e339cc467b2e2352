#include "host/tunnel.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/utf8.hpp"
#include "http/http_client.hpp"

// GCC 12 takes the recycling allocator of Asio's coroutine frames for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// Replies of the resolver and of "/health" are tiny; anything large is not what we asked for.
constexpr std::size_t max_check_reply_bytes = 64 * 1024;

// What the output readers tell the address waiter, in the order they saw it.
struct TunnelAddress {
  std::string host;
};
struct TunnelRateLimited {};
struct TunnelStreamEnded {};
using TunnelOutputEvent = std::variant<TunnelAddress, TunnelRateLimited, TunnelStreamEnded>;

// One attempt's unbounded channel from its two output readers to the address waiter. Everyone
// using it runs on the attempt's strand, so it needs no lock.
struct OutputChannel {
  explicit OutputChannel(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}

  void send(TunnelOutputEvent event) {
    if (receiver_gone) return;  // nobody listens any more: dropped
    events.push_back(std::move(event));
    wake.cancel();
  }

  std::deque<TunnelOutputEvent> events;
  int senders = 0;
  bool receiver_gone = false;
  asio::steady_timer wake;  // cancelled to wake the waiter
};

// Ends a stopping task's coroutine the way Asio ends cancelled operations.
[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_seconds(const TunnelSettings& settings, std::uint64_t seconds) {
  co_await sleep_for(settings.second * static_cast<std::int64_t>(seconds));
}

bool shows_rate_limit(std::string_view line) {
  return line.find("status 429") != std::string_view::npos ||
         line.find("429 Too Many Requests") != std::string_view::npos;
}

// Reads one output stream of the child for the attempt's whole life, logging every line.
asio::awaitable<void> read_cloudflared_output(platform::LineReader stream,
                                              std::shared_ptr<OutputChannel> channel,
                                              std::string domain) {
  bool sent_address = false;
  for (;;) {
    auto line = co_await stream.read_line();
    if (!line || !*line || !is_valid_utf8(**line)) break;  // end, read error or bad text
    const std::string& text = **line;
    spdlog::debug("{}", text);
    if (!sent_address) {
      if (auto host = parse_tunnel_url(text, domain)) {
        channel->send(TunnelAddress{*host});
        sent_address = true;
      }
    }
    if (shows_rate_limit(text)) channel->send(TunnelRateLimited{});
  }
  channel->send(TunnelStreamEnded{});
  --channel->senders;
  channel->wake.cancel();
}

// The reader ends at the end of its stream, which comes when the attempt kills the child.
void start_reader(platform::LineReader stream, const std::shared_ptr<OutputChannel>& channel,
                  const std::string& domain) {
  ++channel->senders;
  asio::co_spawn(channel->wake.get_executor(),
                 read_cloudflared_output(std::move(stream), channel, domain), asio::detached);
}

// Receives events in order until one decides the attempt's host name.
asio::awaitable<Result<std::string, TunnelError>> wait_tunnel_address(
    std::shared_ptr<OutputChannel> channel) {
  for (;;) {
    while (!channel->events.empty()) {
      auto event = std::move(channel->events.front());
      channel->events.pop_front();
      if (auto* address = std::get_if<TunnelAddress>(&event)) co_return address->host;
      if (std::holds_alternative<TunnelRateLimited>(event)) {
        co_return unexpected(TunnelError{"Cloudflare is busy (rate limited)", {}});
      }
    }
    if (channel->senders == 0) {
      co_return unexpected(TunnelError{"cloudflared exited before giving an address", {}});
    }
    co_await channel->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
  }
}

TunnelError exited_error(const std::optional<platform::ExitStatus>& status) {
  return TunnelError{
      "cloudflared exited (" + exit_status_text(status.value_or(platform::ExitStatus{})) + ")", {}};
}

// Checks the new tunnel until it answers; an error when it never does or the child exits.
asio::awaitable<std::optional<TunnelError>> come_online(const TunnelSettings& settings,
                                                        platform::Child& child,
                                                        const std::string& host) {
  for (std::uint32_t check = 0; check < settings.online_checks; ++check) {
    if (co_await resolve_over_https(settings, host)) co_return std::nullopt;
    if (auto status = child.try_wait()) co_return exited_error(status);
    co_await sleep_seconds(settings, settings.online_check_pause);
  }
  co_return TunnelError{"tunnel " + host + " never answered", {}};
}

// Checks an online tunnel every period until the child exits or too many checks fail in a row.
asio::awaitable<TunnelError> watch_tunnel(const TunnelSettings& settings,
                                          const TunnelReport& report, platform::Child& child,
                                          const std::string& host) {
  std::uint32_t failures = 0;
  for (;;) {
    auto outcome = co_await (child.wait() || sleep_seconds(settings, settings.health_period));
    if (outcome.index() == 0) {
      auto& status = std::get<0>(outcome);
      if (!status) throw_cancelled();  // the wait was cancelled: the task is stopping
      co_return exited_error(status);
    }
    if (co_await resolve_over_https(settings, host)) {
      failures = 0;
      continue;
    }
    ++failures;
    report.log("Tunnel health check failed (" + std::to_string(failures) + "/" +
               std::to_string(settings.health_failures_allowed) + ")");
    if (failures >= settings.health_failures_allowed) {
      co_return TunnelError{"tunnel stopped answering", {}};
    }
  }
}

// One tunnel from the start of its child to the error that ends it. Runs on a strand.
asio::awaitable<TunnelError> run_tunnel_attempt(const TunnelSettings& settings,
                                                const TunnelReport& report, const fs::path& program,
                                                std::uint16_t port, std::uint32_t& attempt) {
  auto executor = co_await asio::this_coro::executor;
  auto child = platform::spawn_child(
      executor, program,
      {"tunnel", "--url", "http://127.0.0.1:" + std::to_string(port), "--no-autoupdate"});
  if (!child) co_return TunnelError{"could not start cloudflared", {child.error().message()}};

  auto channel = std::make_shared<OutputChannel>(executor);
  start_reader(*child->take_stdout(), channel, settings.quick_tunnel_domain);
  start_reader(*child->take_stderr(), channel, settings.quick_tunnel_domain);

  auto address =
      co_await (wait_tunnel_address(channel) || sleep_seconds(settings, settings.address_wait));
  channel->receiver_gone = true;
  if (address.index() == 1) {
    co_return TunnelError{
        "no tunnel address within " + std::to_string(settings.address_wait) + " s", {}};
  }
  auto& host = std::get<0>(address);
  if (!host) co_return host.error();

  report.set_status(TunnelStatus::Starting{"waiting for " + *host + " to come online..."});
  co_await sleep_seconds(settings, settings.online_delay);
  if (auto error = co_await come_online(settings, *child, *host)) co_return *error;
  report.set_status(TunnelStatus::Online{*host});
  attempt = 0;
  co_return co_await watch_tunnel(settings, report, *child, *host);
}

// The program's path: found, or downloaded after saying so; none (and `Failed`) when the
// download fails.
asio::awaitable<std::optional<fs::path>> locate_cloudflared(const TunnelSettings& settings,
                                                            const TunnelReport& report) {
  if (auto found = find_cloudflared(settings.places)) co_return found;
  report.set_status(TunnelStatus::Starting{"downloading cloudflared (first run)..."});
  auto downloaded = co_await download_cloudflared(settings.download);
  if (!downloaded) {
    report.set_status(TunnelStatus::Failed{full_text(downloaded.error())});
    co_return std::nullopt;
  }
  co_return *downloaded;
}

// The address of the first type-1 answer whose data is a whole IPv4 or IPv6 address.
std::optional<std::string> first_address(const std::string& body) {
  auto reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  auto answers = reply.find("Answer");
  if (answers == reply.end() || !answers->is_array() || answers->empty()) return std::nullopt;
  for (const auto& entry : *answers) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    auto data = entry.find("data");
    if (type == entry.end() || !type->is_number_integer() || *type != 1) continue;
    if (data == entry.end() || !data->is_string()) continue;
    auto text = data->get<std::string>();
    boost::system::error_code ec;
    asio::ip::make_address(text, ec);
    if (!ec && text.find('%') == std::string::npos) return text;  // no IPv6 zone suffix
  }
  return std::nullopt;
}

std::string health_url(const TunnelSettings& settings, const std::string& host) {
  bool default_port = (settings.health_scheme == "https" && settings.health_port == 443) ||
                      (settings.health_scheme == "http" && settings.health_port == 80);
  return settings.health_scheme + "://" + host +
         (default_port ? "" : ":" + std::to_string(settings.health_port)) + "/health";
}

}  // namespace

std::optional<std::string> parse_tunnel_url(std::string_view line, std::string_view domain) {
  auto scheme = line.find("https://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto start = scheme + 8;
  auto end = start;
  auto host_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  };
  while (end < line.size() && host_char(line[end])) ++end;
  std::string run(line.substr(start, end - start));
  std::string suffix = "." + std::string(domain);
  if (run.empty() || run.size() < suffix.size()) return std::nullopt;
  if (run.compare(run.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  if (run == "api" + suffix) return std::nullopt;  // the service's own address
  return run;
}

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.code) {
    auto code = static_cast<std::uint32_t>(*status.code);
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return "exit code: " + std::to_string(*status.code);
  }
  if (status.signal) return "signal " + std::to_string(*status.signal);
  return "";
}

std::uint64_t retry_delay(const TunnelSettings& settings, std::uint32_t attempt) {
  std::uint32_t index = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1,
                                                settings.retry_delays.size() - 1);
  return settings.retry_delays[index];
}

asio::awaitable<bool> resolve_over_https(const TunnelSettings& settings, std::string host) {
  HttpClientOptions lookup;
  lookup.time_limit = settings.lookup_time_limit;
  lookup.ca_file = settings.ca_file;
  lookup.max_body_bytes = max_check_reply_bytes;
  std::vector<HttpHeader> headers{HttpHeader{"accept", "application/dns-json"}};
  std::string url = settings.doh_endpoint + "?name=" + host + "&type=A";
  auto answer = co_await async_http_get(lookup, std::move(url), std::move(headers));
  if (!answer) co_return false;
  auto address = first_address(answer->body);
  if (!address) co_return false;

  HttpClientOptions health;
  health.time_limit = settings.health_time_limit;
  health.ca_file = settings.ca_file;
  health.max_body_bytes = max_check_reply_bytes;
  health.pinned = {HttpPinnedAddress{host, settings.health_port, *address}};
  auto reply = co_await async_http_get(health, health_url(settings, host));
  co_return reply && reply->status >= 200 && reply->status <= 299 && reply->body == "ok";
}

asio::awaitable<void> run_tunnel(TunnelSettings settings, TunnelReport report, std::uint16_t port) {
  auto program = co_await locate_cloudflared(settings, report);
  if (!program) co_return;
  report.log("Using " + program->string());
  // The attempt and its output readers share one strand, so their channel needs no lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::uint32_t attempt = 0;
  for (;;) {
    ++attempt;
    report.set_status(TunnelStatus::Starting{"asking Cloudflare for a tunnel..."});
    TunnelError error = co_await asio::co_spawn(
        strand, run_tunnel_attempt(settings, report, *program, port, attempt), asio::use_awaitable);
    auto pause = retry_delay(settings, attempt);
    report.set_status(TunnelStatus::Retrying{attempt, full_text(error), pause});
    co_await sleep_seconds(settings, pause);
  }
}

}  // namespace velmora

/*
 * Drives the headless mode's text protocol. run_headless_command splits a line into words,
 * dispatches it to apply_host_command and turns the outcome into one reply such as "ANSWERED 7",
 * "NO-SUCH-REQUEST 7" or "NOT-ALLOWED …"; a malformed id or role gets no reply. report_changes
 * compares the link, local-only port, pending requests and people with what HeadlessReport last
 * saw and writes only what differs; start_headless_reports runs it every 500 ms on one shared
 * report until a link-file write fails.
 */
#include "host/headless.hpp"

#include <fmt/format.h>

#include <charconv>

#include "host/console.hpp"
#include "host/host_command.hpp"
#include "host/periodic.hpp"
#include "platform/secure_file.hpp"
#include "relay/join_requests.hpp"

namespace velmora {

using namespace std::chrono_literals;

namespace {

// A decimal id with an optional leading "+", at most `max`.
std::optional<std::uint32_t> parse_id(std::string_view word, std::uint32_t max) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  // Accumulated in 64 bits and checked after every digit, so an overlong id like "99999999999" is
  // refused before it could wrap; "" and a lone "+" give none.
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string_view> word_at(const std::vector<std::string_view>& words,
                                        std::size_t index) {
  if (index < words.size()) return words[index];
  return std::nullopt;
}

std::string answer_reply(bool ok, std::uint32_t id) {
  return fmt::format("{} {}", ok ? "ANSWERED" : "NO-SUCH-REQUEST", id);
}

// "accept", "always" and "decline": answers a waiting join request. A missing or unknown role
// means the room's default role.
std::optional<std::string> answer_request(HostState& state,
                                          const std::vector<std::string_view>& words) {
  // Request ids may use the full 32-bit range, while peer ids below are capped at 0xFFFF so they
  // fit a uint16_t.
  auto id = parse_id(word_at(words, 1).value_or(""), 0xFFFFFFFFu);
  if (!id) return std::nullopt;
  HostCommand command = cmd::Decline{*id};
  if (words[0] != "decline") {
    auto typed = word_at(words, 2);
    command = cmd::Accept{*id, typed ? parse_role(*typed) : std::nullopt, words[0] == "always"};
  }
  // Any failure to answer is reported as NO-SUCH-REQUEST, whatever its reason text.
  return answer_reply(apply_host_command(state, command).has_value(), *id);
}

// "remove", "block" and "role": acts on a person in the session, or, for "remove" and "block",
// on one whose connection dropped a moment ago. The answer names the person's id when done, and
// the rules' refusal otherwise: a peer id is no request.
std::optional<std::string> act_on_peer(HostState& state,
                                       const std::vector<std::string_view>& words) {
  auto id = parse_id(word_at(words, 1).value_or(""), 0xFFFF);
  if (!id) return std::nullopt;
  auto peer = static_cast<std::uint16_t>(*id);
  // Remove is built first and replaced only for "role"; "block" is the same removal with its flag
  // set.
  HostCommand command = cmd::Remove{peer, words[0] == "block"};
  if (words[0] == "role") {
    auto typed = word_at(words, 2);
    auto role = typed ? parse_role(*typed) : std::nullopt;
    // Unlike accept, "role" with a missing or unknown role word gets no reply at all.
    if (!role) return std::nullopt;
    command = cmd::SetRole{peer, *role};
  }
  auto done = apply_host_command(state, command);
  if (!done) return "NOT-ALLOWED " + done.error();
  return answer_reply(true, *id);
}

}  // namespace

std::string request_line(const RequestInfo& request) {
  return fmt::format("REQUEST {} code {} {} <{}> via {}{}", request.id, request.code, request.name,
                     request.email.value_or("no Google sign-in"), via_text(request.via),
                     request.has_link ? "" : " (no link)");
}

std::string people_line(const std::vector<PeerInfo>& people) {
  std::string line = "PEOPLE ";
  for (std::size_t i = 0; i < people.size(); ++i) {
    const auto& p = people[i];
    line += fmt::format("{}{}#{}({}, {})", i == 0 ? "" : ", ", p.name, p.id, via_text(p.via),
                        role_lower_name(p.role));
  }
  return line;
}

std::optional<std::string> run_headless_command(HostState& state, std::string_view line) {
  auto words = command_words(line);
  if (words.empty()) return std::nullopt;
  auto command = words[0];
  if (command == "newlink") {
    auto made = apply_host_command(state, cmd::NewLink{});
    if (!made) return "NOT-ALLOWED " + made.error();
    return "NEWLINK";
  }
  if (command == "unblock") {
    // A missing account word becomes an empty string, which is still sent as the command and
    // echoed after the reply word.
    std::string account(word_at(words, 1).value_or(""));
    bool was_blocked = apply_host_command(state, cmd::Unblock{account}).has_value();
    return (was_blocked ? "UNBLOCKED " : "NOT-BLOCKED ") + account;
  }
  if (command == "accept" || command == "always" || command == "decline") {
    return answer_request(state, words);
  }
  if (command == "remove" || command == "block" || command == "role") {
    return act_on_peer(state, words);
  }
  return std::nullopt;
}

Result<void, HostError> report_changes(HostState& state, HeadlessReport& report,
                                       const std::optional<std::filesystem::path>& link_file,
                                       const std::function<void(std::string_view)>& write) {
  auto link = invite_link(state);
  // A link that disappears updates last_link without writing a line, so a link that appears later
  // is written again even if it equals an earlier one.
  if (link != report.last_link) {
    if (link) {
      write("INVITE " + *link);
      if (link_file) {
        // A write error returns before last_link is updated and before the port, requests and
        // people are reported.
        if (auto ec = platform::write_private_new_file(*link_file, *link)) {
          return unexpected(host_error("couldn't write " + link_file->string(), ec));
        }
      }
    }
    report.last_link = std::move(link);
  }
  auto local_port = local_only_port(state);
  // last_local_port is stored every tick, none included, so NO-NETWORK is written again if the
  // local-only state ends and later returns.
  if (local_port && local_port != report.last_local_port) {
    write("NO-NETWORK " + local_join_line(*local_port));
  }
  report.last_local_port = local_port;
  for (const auto& request : pending_requests(*state.relay)) {
    // Ids stay in reported_requests for good, so each request is written once even while it stays
    // pending across many ticks.
    if (report.reported_requests.insert(request.id).second) write(request_line(request));
  }
  auto people = list_peers(*state.relay);
  if (people != report.last_people) {
    write(people_line(people));
    report.last_people = std::move(people);
  }
  return {};
}

void start_headless_reports(const std::shared_ptr<HostState>& state,
                            std::optional<std::filesystem::path> link_file,
                            std::function<void(HostError)> on_error) {
  auto report = std::make_shared<HeadlessReport>();
  spawn_periodic(state->runtime, 500ms, [state, report, link_file, on_error] {
    auto reported = report_changes(*state, *report, link_file, write_output_line);
    // True keeps the periodic task going; after on_error, false ends it.
    if (reported) return true;
    on_error(reported.error());
    return false;
  });
}

}  // namespace velmora

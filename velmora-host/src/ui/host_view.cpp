/*
 * Builds one frame's HostView from the shared HostState. A single snapshot of the relay's policy
 * is taken in host_view and passed to the invite, request and More builders, so every section of a
 * frame agrees on ask and the default role. Status and log are read inside read_status callbacks.
 * HostApp::request_roles is the only state written back: request_views prunes it and fills it for
 * new requests, while copied_at is only compared against copied_for.
 */
#include "ui/host_view.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "relay/join_requests.hpp"
#include "ui/google_row.hpp"
#include "ui/texts.hpp"

namespace velmora::ui {
namespace {

InviteView invite_view(HostApp& app, const Policy& policy, Clock::time_point now) {
  HostState& state = *app.state;
  InviteView view;
  auto invite = invite_data(state);
  // No invite data yet. The local line is set only when a local-only port exists, so link_ready
  // false without a local line means a link is still on its way, which the window draws as the
  // spinner row.
  if (!invite) {
    if (auto port = local_only_port(state)) view.local_line = local_join_line(*port);
    return view;
  }
  view.link_ready = true;
  view.ask = policy.ask;
  // The comparison is strict. After a click at t, a frame at t+1.5 s shows "Copied" and a frame at
  // t+2 s is back to the copy label.
  bool copied = app.copied_at && now - *app.copied_at < copied_for;
  view.copy_label = copied ? text::copied : text::copy_link;
  auto web = web_invite_link(state, web_join_page(state));
  // The web link is preferred, and the encoded invite link is copied only when web_invite_link
  // gives none.
  view.copy_text = web ? *web : encode_invite_link(*invite);
  view.status = state.read_status([&](const HostStatus& status) {
    return status_line(state.mode, !status.lan_addresses.empty(), status.tunnel, policy.ask);
  });
  view.key_line = "Session key: " + host_fingerprint(state);
  return view;
}

std::string via_line(const std::optional<std::string>& checked_email, Via via) {
  if (checked_email) return fmt::format("{} \u00b7 via {}", *checked_email, via_text(via));
  return fmt::format("Not signed in with Google \u00b7 via {}", via_text(via));
}

std::vector<RequestView> request_views(HostApp& app, const std::vector<RequestInfo>& waiting,
                                       Role default_role) {
  std::set<std::uint32_t> ids;
  for (const auto& request : waiting) ids.insert(request.id);
  // Roles picked for requests that stopped waiting are dropped, so a later request with the same
  // id starts from the default again. host_view calls this only while some request waits, so with
  // an empty list the map is left as it is.
  std::erase_if(app.request_roles, [&](const auto& entry) { return !ids.contains(entry.first); });
  std::vector<RequestView> views;
  for (const auto& request : waiting) {
    RequestView view;
    view.id = request.id;
    view.name = request.name;
    view.code = request.code;
    // A request with an e-mail is labelled Google checked. Without one, the detail falls back to
    // the not-signed-in via line.
    view.detail = request.email ? fmt::format("{} (Google checked) \u00b7 via {}", *request.email,
                                              via_text(request.via))
                                : via_line(std::nullopt, request.via);
    view.without_link = !request.has_link;
    // try_emplace keeps an earlier pick and inserts the default only for a new id. With default
    // Editor and Viewer picked for id 7, id 7 still shows Viewer next frame while a new id 8 shows
    // Editor.
    view.role = app.request_roles.try_emplace(request.id, default_role).first->second;
    view.can_always = request.email.has_value();
    views.push_back(std::move(view));
  }
  return views;
}

std::vector<PersonView> person_views(const std::vector<PeerInfo>& people) {
  std::vector<PersonView> views;
  for (const auto& person : people) {
    // An e-mail that isn't verified is left out of the hover text and gets no block entry.
    bool checked = person.email && person.verified;
    PersonView view;
    view.id = person.id;
    view.name = person.name;
    view.colour = person_colour(person.color);
    view.hover = via_line(checked ? person.email : std::nullopt, person.via);
    view.role = person.role;
    view.is_host = person.role == Role::Owner;
    if (checked) view.block_label = "Block " + *person.email;
    views.push_back(std::move(view));
  }
  return views;
}

MoreView more_view(HostApp& app, const Policy& policy) {
  HostState& state = *app.state;
  MoreView view;
  view.default_role = policy.default_role;
  view.ask = policy.ask;
  view.google = google_view(app);
  for (const auto& account : policy.allow) {
    auto role = policy.roles.find(account);
    // An allowed account with no entry in the roles map gets no role rather than the default role.
    view.allowed.push_back(
        {account, role == policy.roles.end() ? std::nullopt : std::optional(role->second)});
  }
  view.blocked.assign(policy.banned.begin(), policy.banned.end());
  state.read_status([&](const HostStatus& status) {
    const auto& log = status.log;
    auto first = log.size() > shown_log_lines ? log.size() - shown_log_lines : 0;
    view.log_lines.assign(log.begin() + static_cast<std::ptrdiff_t>(first), log.end());
  });
  return view;
}

}  // namespace

std::string window_title(const std::string& session_name) {
  return session_name + " \u2014 Velmora";
}

ColouredText reach_text(HostMode mode, bool has_lan_address, const TunnelStatus& tunnel) {
  constexpr std::string_view network_now = "Works on your network now. ";
  // In LAN mode the tunnel is ignored and only the presence of a LAN address matters. Otherwise
  // the tunnel's state alone picks the text, and the final branch takes every remaining
  // alternative and shows its error in orange.
  if (mode == HostMode::Lan) {
    if (has_lan_address) return {"Works on your network.", colour::grey};
    return {"No network found.", colour::red};
  }
  return std::visit(
      [&](const auto& s) -> ColouredText {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, TunnelStatus::Off>) {
          return {"Works on your network.", colour::grey};
        } else if constexpr (std::is_same_v<S, TunnelStatus::Starting>) {
          // Only a start text beginning with "downloading" gets the first-time wording. Any other
          // start text, and Retrying, share the "getting ready" text.
          if (s.text.starts_with("downloading")) {
            return {std::string(network_now) + "Setting up internet links (first time only)\u2026",
                    colour::grey};
          }
          return {std::string(network_now) + "Getting an internet link ready\u2026", colour::grey};
        } else if constexpr (std::is_same_v<S, TunnelStatus::Retrying>) {
          return {std::string(network_now) + "Getting an internet link ready\u2026", colour::grey};
        } else if constexpr (std::is_same_v<S, TunnelStatus::Online>) {
          return {"Works over the internet.", colour::grey};
        } else {
          return {fmt::format("Works on your network only: couldn't get an internet link ({}).",
                              s.error),
                  colour::orange};
        }
      },
      tunnel.state);
}

ColouredText status_line(HostMode mode, bool has_lan_address, const TunnelStatus& tunnel,
                         bool ask) {
  auto reach = reach_text(mode, has_lan_address, tunnel);
  reach.text +=
      ask ? " You'll be asked before anyone gets in." : " Anyone with the link gets straight in.";
  return reach;
}

std::string sharing_line(const std::string& project_dir) {
  std::filesystem::path path(project_dir);
  auto name = path.filename();
  // A path ending in a separator has an empty filename, so its parent's name is used:
  // "/work/site/" shows "site". A root such as "/" has no relative path and shows the whole text.
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
  auto shown = name.empty() ? project_dir : name.string();
  return "Sharing the project folder \"" + shown + "\"";
}

HostView host_view(HostApp& app, Clock::time_point now) {
  HostState& state = *app.state;
  // Taken once so that every section of this frame sees the same policy.
  auto policy = policy_snapshot(*state.relay);
  HostView view;
  view.session_name = state.session_name;
  view.title = window_title(state.session_name);
  view.sharing_line = sharing_line(state.project_dir);
  view.project_dir = state.project_dir;
  view.invite = invite_view(app, policy, now);
  auto waiting = pending_requests(*state.relay);
  if (!waiting.empty()) {
    // One request reads "Wants to join" and three read "Wants to join (3)". With none, the heading
    // stays empty and request_views isn't called.
    view.requests_heading = waiting.size() == 1 ? std::string("Wants to join")
                                                : fmt::format("Wants to join ({})", waiting.size());
    view.requests = request_views(app, waiting, policy.default_role);
  }
  auto people = list_peers(*state.relay);
  // Counts only the people in the room; away people are listed after them and left out of the
  // count.
  view.people_heading = fmt::format("People ({})", people.size());
  view.people = person_views(people);
  view.away = person_views(list_away_peers(*state.relay));
  // The away flag is set here because person_views builds both lists the same way.
  for (PersonView& person : view.away) person.away = true;
  view.more = more_view(app, policy);
  return view;
}

}  // namespace velmora::ui

/*
 * Turns a TunnelStatus into its activity-log line, its status-file text or its online host name,
 * each by visiting the state variant with one lambda per state.
 */
#include "host/tunnel_status.hpp"

namespace velmora {
namespace {

// Merges the given lambdas into one visitor, so std::visit calls the lambda whose parameter
// matches the state held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string tunnel_log_line(const TunnelStatus& status) {
  return std::visit(Overloaded{
                        [](const TunnelStatus::Off&) -> std::string { return "Tunnel off"; },
                        [](const TunnelStatus::Starting& s) { return "Tunnel: " + s.text; },
                        [](const TunnelStatus::Retrying& r) {
                          // For example, attempt 2 with error "timeout" and 20 seconds gives
                          // "Tunnel attempt 2 failed (timeout); retrying in 20s".
                          return "Tunnel attempt " + std::to_string(r.attempt) + " failed (" +
                                 r.error + "); retrying in " + std::to_string(r.seconds) + "s";
                        },
                        [](const TunnelStatus::Online& o) { return "Tunnel online: " + o.host; },
                        [](const TunnelStatus::Failed& f) { return "Tunnel failed: " + f.error; },
                    },
                    status.state);
}

std::string tunnel_status_file_text(const TunnelStatus& status) {
  // Off and Online give just the state word and the tab, with an empty detail.
  return std::visit(Overloaded{
                        [](const TunnelStatus::Off&) -> std::string { return "off\t"; },
                        [](const TunnelStatus::Starting& s) { return "starting\t" + s.text; },
                        [](const TunnelStatus::Retrying& r) {
                          // The file shows Retrying as "starting" and leaves out the attempt
                          // number.
                          return "starting\t" + r.error + "; trying again in " +
                                 std::to_string(r.seconds) + "s";
                        },
                        [](const TunnelStatus::Online&) -> std::string { return "online\t"; },
                        [](const TunnelStatus::Failed& f) { return "failed\t" + f.error; },
                    },
                    status.state);
}

std::optional<std::string> tunnel_host(const TunnelStatus& status) {
  // Only Online carries a host; every other state gives none.
  if (const auto* online = std::get_if<TunnelStatus::Online>(&status.state)) return online->host;
  return std::nullopt;
}

}  // namespace velmora

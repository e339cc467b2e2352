/*
 * Checks how a TunnelStatus turns into text and how two of them compare. A TunnelStatus holds one
 * of five states: Off, Starting, Retrying, Online or Failed. Each state's log line and status-file
 * text must match fixed strings. The file text is a keyword, a tab, then a detail; the detail is
 * empty for off and online, and retrying is written with the keyword starting.
 */
#include "host/tunnel_status.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TunnelStatus, TextsOfEveryState) {
  struct Case {
    const char* name;
    TunnelStatus status;
    std::string log_line;
    std::string file_text;
  };
  const Case cases[] = {
      {"off", TunnelStatus::Off{}, "Tunnel off", "off\t"},
      {"starting", TunnelStatus::Starting{"asking Cloudflare for a tunnel..."},
       "Tunnel: asking Cloudflare for a tunnel...", "starting\tasking Cloudflare for a tunnel..."},
      {"retrying", TunnelStatus::Retrying{3, "Cloudflare is busy (rate limited)", 40},
       "Tunnel attempt 3 failed (Cloudflare is busy (rate limited)); retrying in 40s",
       "starting\tCloudflare is busy (rate limited); trying again in 40s"},
      {"online", TunnelStatus::Online{"a-b.trycloudflare.com"},
       "Tunnel online: a-b.trycloudflare.com", "online\t"},
      {"failed", TunnelStatus::Failed{"release has no file for this platform"},
       "Tunnel failed: release has no file for this platform",
       "failed\trelease has no file for this platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tunnel_log_line(c.status), c.log_line);
    EXPECT_EQ(tunnel_status_file_text(c.status), c.file_text);
  }
}

TEST(TunnelStatus, EqualOnlyWithTheSameStateAndContents) {
  // A default-built TunnelStatus is the Off state.
  EXPECT_EQ(TunnelStatus{}, TunnelStatus::Off{});
  EXPECT_EQ(TunnelStatus(TunnelStatus::Starting{"x"}), TunnelStatus::Starting{"x"});
  EXPECT_NE(TunnelStatus(TunnelStatus::Starting{"x"}), TunnelStatus::Failed{"x"});
  // Two Retrying values are equal only when their attempt numbers and pauses also match.
  EXPECT_NE(TunnelStatus(TunnelStatus::Retrying{1, "e", 10}), (TunnelStatus::Retrying{1, "e", 20}));
  EXPECT_NE(TunnelStatus(TunnelStatus::Retrying{1, "e", 10}), (TunnelStatus::Retrying{2, "e", 10}));
}

TEST(TunnelStatus, OnlyOnlineCarriesAHost) {
  EXPECT_EQ(tunnel_host(TunnelStatus::Online{"h.example"}), "h.example");
  // Only the Online state yields a host, even when a Starting text names one.
  EXPECT_EQ(tunnel_host(TunnelStatus::Starting{"waiting for h.example to come online..."}),
            std::nullopt);
  EXPECT_EQ(tunnel_host(TunnelStatus::Off{}), std::nullopt);
}

}  // namespace
}  // namespace velmora

/*
 * Tests the text status file: the tunnel column built from mode and tunnel state, the six-line
 * layout, and the temporary name written beside the file.
 */
#include "host/status_file.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(StatusFile, TunnelTextFollowsModeAndState) {
  struct Case {
    const char* name;
    HostMode mode;
    TunnelStatus tunnel;
    std::string expected;
  };
  const Case cases[] = {
      {"lan mode hides the tunnel", HostMode::Lan, TunnelStatus::Online{"h"}, "off\t"},
      {"off", HostMode::Both, TunnelStatus::Off{}, "off\t"},
      {"starting", HostMode::Both, TunnelStatus::Starting{"asking"}, "starting\tasking"},
      {"retrying", HostMode::Internet, TunnelStatus::Retrying{2, "busy", 20},
       "starting\tbusy; trying again in 20s"},
      {"online", HostMode::Both, TunnelStatus::Online{"h.example"}, "online\t"},
      {"failed with line feeds", HostMode::Both, TunnelStatus::Failed{"a\nb\r\tc\n"},
       "failed\ta b\r\tc "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_tunnel_text(c.mode, c.tunnel), c.expected);
  }
}

TEST(StatusFile, HasSixLines) {
  StatusFacts facts{47777, "velmora://join?n=a", "failed\tx y", 2, true, "ABCD-EFGH-IJ"};
  // The first two lines are the bare port and link, and the other four each start with a label and
  // a tab.
  EXPECT_EQ(status_file_text(facts),
            "47777\nvelmora://join?n=a\ninternet\tfailed\tx y\nlan\t2\nask\ttrue\n"
            "key\tABCD-EFGH-IJ\n");
}

TEST(StatusFile, TemporaryNameReplacesTheExtension) {
  // Only the last extension is replaced, and .tmp is added when there is none.
  EXPECT_EQ(status_temp_path("/x/status.txt"), "/x/status.tmp");
  EXPECT_EQ(status_temp_path("/x/status"), "/x/status.tmp");
  EXPECT_EQ(status_temp_path("/x/a.b.c"), "/x/a.b.tmp");
}

}  // namespace
}  // namespace velmora

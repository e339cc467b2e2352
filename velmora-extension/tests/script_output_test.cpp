/*
 * Checks two shapes of output that scripts receive. Remote presence records are flattened into one
 * float array, and file-sync events become dictionaries typed by their kind. The first test traces
 * exact offsets in the flat array and reads a record back from its slice. The second checks each
 * event's "type" and fields.
 */
#include "lib/script_output.hpp"

#include "lib/event_output.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ScriptOutput, RemotePresenceIsTheIdThenTheRecordPerPerson) {
  PresenceLive first;
  first.kind = 2;
  first.values[0] = 1.5f;
  first.values[12] = -3.0f;
  // The ints go out as floats; ±(1 << 20) is exactly representable, so they can be compared
  // exactly below.
  first.ints = {7, -8, 1 << 20, -(1 << 20)};
  PresenceLive second;
  second.kind = 1;
  gdext::Floats flat = flatten_remote_presence({{3, first}, {65535, second}});
  ASSERT_EQ(flat.size(), 2 * presence_stride);
  // Each person is an id and then the record: kind at 1, values[0..12] at 2..14, ints at 15..18.
  // So values[12] lands at 14, the second id sits at 19, and the record alone is the 18 floats
  // after an id.
  EXPECT_EQ(flat[0], 3.0f);
  EXPECT_EQ(flat[1], 2.0f);
  EXPECT_EQ(flat[2], 1.5f);
  EXPECT_EQ(flat[14], -3.0f);
  EXPECT_EQ((gdext::Floats(flat.begin() + 15, flat.begin() + 19)),
            (gdext::Floats{7.0f, -8.0f, 1048576.0f, -1048576.0f}));
  EXPECT_EQ(flat[19], 65535.0f);
  EXPECT_EQ(flat[20], 1.0f);
  // What a script sends back for a person reads as the same record.
  EXPECT_EQ(presence_live_from_floats(std::span(flat).subspan(1, 18)), first);
  EXPECT_TRUE(flatten_remote_presence({}).empty());
}

TEST(ScriptOutput, FileEventsAreTypedByTheirKind) {
  using gdext::Dictionary;
  using gdext::Value;
  auto dict = [](FileSyncEvent event) {
    return event_to_dictionary(net_event::Files{std::move(event)});
  };
  EXPECT_EQ(dict(sync_event::Sent{"scripts/a.gd"}),
            (Dictionary{{"type", Value("files_sent")}, {"path", Value("res://scripts/a.gd")}}));
  // A missing backup still gives a "backup" key, holding an empty string.
  EXPECT_EQ(dict(sync_event::Synced{2, 1, std::nullopt}),
            (Dictionary{{"type", Value("files_synced")},
                        {"downloaded", Value(std::int64_t{2})},
                        {"removed", Value(std::int64_t{1})},
                        {"backup", Value("")}}));
  EXPECT_EQ(dict(sync_event::Changed{{"a.gd", "b/c.tscn"}}),
            (Dictionary{{"type", Value("files_changed")},
                        {"paths", Value(gdext::Strings{"a.gd", "b/c.tscn"})}}));
  // Only the leading "type" entry is checked here, and only the count and the final "message"
  // entry for the next two.
  EXPECT_EQ(dict(sync_event::Confirm{3, 4, 30}).front().second, Value("files_confirm"));
  EXPECT_EQ(dict(sync_event::Progress{1, 2, 3}).size(), 4u);
  EXPECT_EQ(dict(sync_event::Note{"x"}).back(),
            (std::pair<std::string, Value>{"message", Value("x")}));
  EXPECT_EQ(dict(sync_event::SameFolder{}), (Dictionary{{"type", Value("files_same_folder")}}));
}

}  // namespace
}  // namespace velmora

// The processors the process may run on follow its affinity, as taskset sets it.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "platform/processors.hpp"

namespace velmora::platform {
namespace {

TEST(Processors, TheCountFollowsTheCallingThreadsAffinity) {
  const unsigned all = usable_processor_count();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // A thread pinned to one processor (one it may use) counts one; the others are untouched.
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(set), &set), 0);
    pinned = usable_processor_count();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(usable_processor_count(), all);
}

}  // namespace
}  // namespace velmora::platform

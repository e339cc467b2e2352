#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace velmora::platform {

void set_current_thread_name(std::string_view name) {
  // Linux keeps 15 bytes and a terminator; a longer name would be refused whole.
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace velmora::platform

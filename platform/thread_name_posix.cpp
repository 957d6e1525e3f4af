#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace qmar {

void set_current_thread_name(std::string_view name) {
  // Linux keeps 15 characters and the terminating zero.
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace qmar

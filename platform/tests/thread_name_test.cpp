/*
 * Checks that a thread's name reads back as set, on a joined helper thread so the test runner's
 * own thread keeps its name.
 */
#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace qmar {
namespace {

std::string name_of_this_thread() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadName, NamesTheCallingThreadCutToWhatTheSystemKeeps) {
  std::string short_name, long_name;
  std::thread([&] {
    set_current_thread_name("kept-peers");
    short_name = name_of_this_thread();
    set_current_thread_name("relay-maintenance");
    long_name = name_of_this_thread();
  }).join();
  EXPECT_EQ(short_name, "kept-peers");
  // The 17 characters of "relay-maintenance" come back as their first 15.
  EXPECT_EQ(long_name, "relay-maintenan");
}

}  // namespace
}  // namespace qmar

#include "platform/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace qmar {
namespace {

// The soft limit is lowered first (the process may always do that), then raised by the
// call: to what is wanted, to the hard limit at most, and never lowered by it.
TEST(DescriptorLimit, RaisesTheSoftLimitTowardWhatIsWantedUpToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const IoResult<DescriptorLimit> before = descriptor_limit();
  ASSERT_TRUE(before.ok());
  ASSERT_GE(before->hard, 300u) << "the test needs a hard limit of 300 or more";
  const auto set_soft = [&](std::uint64_t soft) {
    rlimit r = saved;
    r.rlim_cur = static_cast<rlim_t>(soft);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
  };

  set_soft(200);
  EXPECT_EQ(descriptor_limit().value(), (DescriptorLimit{200, before->hard}));
  EXPECT_EQ(raise_descriptor_limit(150).value(), (DescriptorLimit{200, before->hard}));  // not lowered
  EXPECT_EQ(raise_descriptor_limit(250).value(), (DescriptorLimit{250, before->hard}));
  EXPECT_EQ(descriptor_limit().value(), (DescriptorLimit{250, before->hard}));
  EXPECT_EQ(raise_descriptor_limit(UNLIMITED_DESCRIPTORS).value(), (DescriptorLimit{before->hard, before->hard}));
  EXPECT_EQ(descriptor_limit().value().soft, before->hard);

  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace qmar

// The interrupt watch: Ctrl-C, a termination request and a hang-up each end
// its context, and the process's earlier handlers come back when it ends.
#include "frame/interrupt_watch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace lumen {
namespace {

TEST(InterruptWatch, IntTermAndHupEachEndTheContextAndTheOldHandlersReturn) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    struct sigaction before {};
    ::sigaction(sig, nullptr, &before);
    {
      interruptWatch watch(Context::background());
      EXPECT_FALSE(watch.context().done());
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(watch.context().waitFor(std::chrono::seconds(30)));
      EXPECT_TRUE(watch.context().done());
    }
    struct sigaction after {};
    ::sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

}  // namespace
}  // namespace lumen

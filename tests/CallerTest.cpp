// The caller checks as a GoogleTest, the way a platform tree runs tests. Built
// the platform's way, without RTTI or exceptions.
#include <gtest/gtest.h>

#include "tests/consumer/CallerChecks.h"

#if KELO_CALLER_HAS_RTTI
#error "the caller test is built without RTTI"
#endif

namespace {

TEST(Caller, built_without_rtti_or_exceptions_links_and_runs) {
  EXPECT_EQ(kelo_caller::RunCallerChecks(), 0) << "the number of the first check that failed";
}

}  // namespace

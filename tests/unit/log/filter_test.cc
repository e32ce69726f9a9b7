#include "log/filter.h"

#include <gtest/gtest.h>

namespace sandbox::log {
namespace {

TEST(LogFilter, UnsetMeansInfo) {
  Filter f = Filter::parse_env(nullptr);
  EXPECT_TRUE(f.enabled(Level::Info, "sandbox_server"));
  EXPECT_TRUE(f.enabled(Level::Error, "x"));
  EXPECT_FALSE(f.enabled(Level::Debug, "sandbox_server"));
}

TEST(LogFilter, EmptyTextLetsNothingThrough) {
  Filter f = Filter::parse_env("");
  EXPECT_FALSE(f.enabled(Level::Error, "sandbox_server"));
}

}  // namespace
}  // namespace sandbox::log

/*
 * Checks that the driver, given not even a program name, still prints its usage and returns -1.
 */
#include "laminor/driver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kUsageTail[] = " <bs_define.xml> <bs_layer_files.xml>\n";

TEST(DriverTest, AnEmptyArgumentVectorNamesTheProgramItself) {
  char* argv[] = {nullptr};
  testing::internal::CaptureStderr();
  int status = run_driver(0, argv);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, -1);
  size_t banner_end = err.find('\n');
  // Without a newline, npos + 1 would wrap to 0 and compare the whole output.
  ASSERT_NE(banner_end, std::string::npos) << err;
  EXPECT_EQ(err.substr(banner_end + 1), std::string("usage: laminor") + kUsageTail);
}

}  // namespace

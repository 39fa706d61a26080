// Fixtures whose every test runs with a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_files.h"

namespace tolvane::testing {

// A fixture whose every test has a fresh temporary folder, dir_.
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(const std::string& prefix = "tolvane-test")
      : temp_(prefix), dir_(temp_.str()) {}
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "no temporary folder"; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  TempDir temp_;
  std::string dir_;
};

// As TempDirTest, with the folder also the working directory for the test,
// so relative paths land in it.
class InTempDirTest : public TempDirTest {
 protected:
  using TempDirTest::TempDirTest;
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    savedCwd_ = fs::current_path();
    fs::current_path(temp_.path());
  }
  void TearDown() override {
    if (!savedCwd_.empty()) fs::current_path(savedCwd_);
  }

  fs::path savedCwd_;
};

}  // namespace tolvane::testing

// A test fixture that points the platform's temporary directory (TMPDIR) at
// a scratch directory for the length of each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace kvarc::testing {

class TempDirEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    saved_ = old ? old : "";
    had_ = old != nullptr;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ScratchDir tmp_;
  ScratchDir other_;  // made before TMPDIR points into tmp_

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace kvarc::testing

// What the module's C++ tests share: the text of a raised report without its source position,
// and a fixture that starts every test from an empty context outside the S-quantisation scope.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "python/model_context.h"

namespace qxir_helper::testing_support {

/// The message of the internal-error report that `body` raises ("" and a failure otherwise).
inline std::string MessageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    const std::string head = ">, internal error: ";
    const std::string tail = "\nPlease contact QXDK team \n";
    const auto begin = text.find(head);
    if (text.rfind("file=", 0) != 0 || begin == std::string::npos || text.size() < tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
      ADD_FAILURE() << "not an internal-error report: " << text;
      return text;
    }
    return text.substr(begin + head.size(), text.size() - begin - head.size() - tail.size());
  }
  ADD_FAILURE() << "no error raised";
  return "";
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CleanUpContext();
    SetSQuantiScope(false);
  }
  void TearDown() override {
    CleanUpContext();
    SetSQuantiScope(false);
  }
};

}  // namespace qxir_helper::testing_support

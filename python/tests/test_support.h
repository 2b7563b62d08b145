// What the module's C++ tests share: the text of a raised report without its source position,
// the text of a raised user error, and a fixture that starts every test from an empty context outside the
// S-quantisation scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/report.h"
#include "python/model_context.h"
#include "python/tensor_data.h"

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

/// The text of the user error ("ERROR: " and its message) that `body` raises, with the handler
/// that the Python module installs; "" when it raises none.
inline std::string UserErrorOf(const std::function<void()>& body) {
  const qxdk::ScopedUserErrorsAsExceptions as_exceptions;
  try {
    body();
  } catch (const qxdk::UserError& e) {
    EXPECT_EQ(e.status(), 2) << e.text();
    return e.text();
  }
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

/// ContextTest with the reads the builder tests share: a tensor made by name, its shape, whether a
/// name is registered, and a layer as the class the builder should have made.
class BuilderTest : public ContextTest {
 protected:
  static void T(const std::string& name, const std::vector<std::int32_t>& shape, const std::string& type = "int8") {
    CreateTensor(name, shape, type, {}, {}, {});
  }
  static std::vector<std::uint32_t> ShapeOf(const std::string& name) { return LookupTensorByName(name)->shape; }
  static bool Registered(const std::string& name) { return Context().tensors.count(name) != 0; }
  template <class Kind>
  static std::shared_ptr<Kind> LayerAs(const std::string& name) {
    auto layer = std::dynamic_pointer_cast<Kind>(LookupLayerByName(name));
    EXPECT_NE(layer, nullptr) << name;
    return layer;
  }
};

}  // namespace qxir_helper::testing_support

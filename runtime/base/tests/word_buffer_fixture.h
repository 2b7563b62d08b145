// The fixture of the instruction-emission tests: a growable array of 8-byte words that the
// generators append to, made before each test and released after it.
#pragma once

#include <gtest/gtest.h>

#include "runtime/base/growable_array.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"

namespace qxdk {

class WordBufferTest : public DeviceMemoryTest {
 protected:
  void SetUp() override {
    DeviceMemoryTest::SetUp();
    ASSERT_EQ(qxrtInternalVectorInit(&buffer_, 8, 0), qxrtSuccess);
  }
  void TearDown() override {
    qxrtInternalArrayRelease(&buffer_);
    DeviceMemoryTest::TearDown();
  }

  qxrt_vector_t buffer_{};
};

}  // namespace qxdk

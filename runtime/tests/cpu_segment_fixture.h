// The fixture of the CPU operator tests: a packed model whose last segment is the CPU segment under
// test, loaded and run up to that segment, with every model input on a device block of its own
// and every output pre-filled with 0xAB so that untouched bytes show.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/tests/fake_device_driver.h"
#include "runtime/tests/qxm_fixture.h"

namespace qxdk {

class CpuSegmentTest : public DeviceMemoryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Loads `m` (its last segment the CPU segment under test) and starts run instance 20 at that
  /// segment, each model input on a device block filled from `inputs`. Returns the segment entry.
  const uint8_t* StartAtCpuSegment(const testing_qxm::FixtureModel& m, const std::vector<std::vector<uint8_t>>& inputs);
  /// Destroys the run instance and unloads everything, ready for the next StartAtCpuSegment.
  void Restart();
  /// The bytes of output i (its device memory, which is the CPU view on the host).
  uint8_t* Output(size_t i) const { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(outputs_[i])); }
  /// Aligned total byte size of output i.
  uint32_t OutputSize(size_t i) const { return output_sizes_[i]; }
  /// The device block of model input i.
  uint8_t* Input(size_t i) const { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(inputs_[i])); }

  static constexpr uint32_t kRiId = 20;

 private:
  uint64_t DeviceBlock(uint32_t size);

  uint32_t saved_march_ = 0;
  std::vector<uint64_t> outputs_;
  std::vector<uint32_t> output_sizes_;
  std::vector<uint64_t> inputs_;
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> blocks_;
};

/// A feature of the given element type and dimensions (valid and aligned alike) in `region`.
testing_qxm::FixtureFeature Tensor(const char* name, uint32_t type, std::initializer_list<uint32_t> dims,
                                   uint32_t region);

/// A model of one device segment writing `inputs` (model inputs) and a CPU segment of `type` reading
/// `segment_inputs` and writing `segment_outputs`, with `params` as its parameter words.
testing_qxm::FixtureModel CpuSegmentModel(std::vector<testing_qxm::FixtureFeature> features,
                                          std::vector<uint32_t> inputs, std::vector<uint32_t> outputs, uint32_t type,
                                          std::vector<uint32_t> params);

/// Runs `fn` with the runtime's error and output streams captured; their text goes to `errors`
/// and `output` when given.
template <typename F>
auto Quietly(F fn, std::string* errors = nullptr, std::string* output = nullptr) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto result = fn();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  if (errors != nullptr) *errors = err;
  if (output != nullptr) *output = out;
  return result;
}

}  // namespace qxdk

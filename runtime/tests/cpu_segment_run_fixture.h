// A run instance stopped at a CPU segment, for the tests of the CPU operators: a fixture model is
// loaded, its inputs placed on device blocks of their own and its outputs given a combined output
// region, so that an operator can be called on the current segment and its outputs read back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/tests/fake_device_driver.h"
#include "runtime/tests/qxm_fixture.h"

namespace qxdk {

class CpuSegmentRunTest : public DeviceMemoryTest {
 protected:
  static constexpr uint32_t kRi = 20;

  void SetUp() override;
  void TearDown() override;

  /// Loads `m`, whose last segment is the CPU segment under test, and starts run instance kRi at
  /// that segment: model input i on a device block holding `inputs[i]` (at least 256 bytes), the
  /// outputs in a combined region of `output_bytes` bytes filled with 0xAB. Returns the segment.
  const uint8_t* StartAt(const testing_qxm::FixtureModel& m, const std::vector<std::vector<uint8_t>>& inputs,
                         uint32_t output_bytes = 4096);
  /// Destroys the run instance and unloads everything, ready for the next case of a table.
  void Restart();

  /// The device address (host memory here) of model output `j`.
  uint8_t* Output(uint32_t j) const { return reinterpret_cast<uint8_t*>(outputs_.at(j)); }
  /// The device address of model input `i`.
  uint8_t* Input(uint32_t i) const { return reinterpret_cast<uint8_t*>(inputs_.at(i)); }

  std::vector<uint64_t> outputs_;
  std::vector<uint64_t> inputs_;

 private:
  uint64_t DeviceBlock(uint32_t size);
  uint32_t saved_march_ = 0;
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> blocks_;
};

namespace testing_cpu {

/// A feature of the fixture: `dims` valid (and aligned unless `aligned` is given) N, H, W, C, one
/// zero quantisation value per channel.
testing_qxm::FixtureFeature Feature(const char* name, uint32_t type, std::initializer_list<uint32_t> dims,
                                    uint32_t region, std::initializer_list<uint32_t> aligned = {});

/// A model of `inputs` model inputs and `outputs` model outputs (features in that order) ending in
/// a CPU segment of `type` that reads the inputs and writes the outputs, with `params` as its
/// parameter block (empty: none) and operator version major.minor.
testing_qxm::FixtureModel CpuSegmentModel(const std::vector<testing_qxm::FixtureFeature>& inputs,
                                          const std::vector<testing_qxm::FixtureFeature>& outputs, uint32_t type,
                                          const std::vector<uint32_t>& params, uint8_t major = 1, uint8_t minor = 0);

/// Little-endian bytes of a value array.
template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
  const auto* p = reinterpret_cast<const uint8_t*>(values.data());
  return std::vector<uint8_t>(p, p + values.size() * sizeof(T));
}

/// Whether the operator is built for this target: one that is not returns 51 on any segment, one
/// that is refuses a segment of type 0 (its report swallowed).
bool OperatorBuilt(int32_t (*op)(uint32_t ri_id, const uint8_t* segment));

/// Parameter words holding the bits of floats.
std::vector<uint32_t> FloatWords(const std::vector<float>& values);

}  // namespace testing_cpu
}  // namespace qxdk

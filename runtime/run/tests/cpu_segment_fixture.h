// The fixtures of the run-instance tests: packed models loaded and run instances made by hand, all
// released at the end; and on top of them a run instance stopped at a CPU segment for the tests of
// the CPU operators, its inputs on device blocks of their own and its outputs pre-filled with 0xAB
// so that untouched bytes show.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/base/tests/fake_device_driver.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance.h"

namespace qxdk {

/// Loaded packed models and run instances made by hand: at the end every run instance is
/// released, every packed model offloaded, the process-wide blocks and the test's device blocks
/// freed and the march restored, so that DeviceMemoryTest sees nothing left.
class LoadedModelTest : public DeviceMemoryTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Loads the packed model built from `file`, whatever march the process serves so far; the
  /// handle of its first model.
  uint64_t LoadModel(const testing_qxm::FixtureFile& file);
  /// Loads a packed model of `m` alone.
  uint64_t LoadModel(const testing_qxm::FixtureModel& m);
  /// Loads `bytes`, packed for the march of `file`; the handle of its first model.
  uint64_t LoadBytes(const std::vector<uint8_t>& bytes, const testing_qxm::FixtureFile& file);
  /// A zero-filled device block of `size` bytes, freed at the end.
  uint64_t DeviceBlock(uint32_t size);
  /// Run instance `id` of `model` made by hand at its first segment: the model's segment table,
  /// `batch` samples and a combined output region of `region_bytes` bytes.
  QxrtRunInstance* InitRunInstance(uint32_t id, uint64_t model, uint32_t batch = 1, uint32_t region_bytes = 4096);
  /// Assigns `records` as the input records of run instance `id` with its streams captured; the
  /// status, the error stream in `*errors` when given.
  static int32_t AssignInputs(uint32_t id, const std::vector<qxrt_ri_input_info_t>& records,
                              std::string* errors = nullptr);
  /// One DDR record per sample of every model input of `model`, all pointing at `block`.
  static std::vector<qxrt_ri_input_info_t> RecordsOnBlock(uint64_t model, uint64_t block);

 private:
  uint32_t saved_march_ = 0;
  std::vector<uint64_t> blocks_;
  std::vector<std::vector<uint8_t>> loaded_;  // the packed bytes of LoadModel, kept to the end
};

class CpuSegmentTest : public LoadedModelTest {
 protected:
  void TearDown() override;

  /// Loads `m` (its last segment the CPU segment under test) and starts run instance kRiId at that
  /// segment: model input i on a device block of its own holding `inputs[i]`, one record per
  /// sample, and the outputs in a combined region of `output_bytes` bytes filled with 0xAB.
  /// Returns the segment entry.
  const uint8_t* StartAtCpuSegment(const testing_qxm::FixtureModel& m, const std::vector<std::vector<uint8_t>>& inputs,
                                   uint32_t output_bytes = 1 << 16);
  /// Destroys the run instance and unloads everything, ready for the next StartAtCpuSegment.
  void Restart();
  /// The bytes of output i (its device memory, which is the CPU view on the host).
  uint8_t* Output(size_t i) const { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(outputs_.at(i))); }
  /// Aligned total byte size of output i.
  uint32_t OutputSize(size_t i) const { return output_sizes_.at(i); }
  /// The device block of model input i.
  uint8_t* Input(size_t i) const { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(inputs_.at(i))); }

  static constexpr uint32_t kRiId = 20;

 private:
  std::vector<uint64_t> outputs_;
  std::vector<uint32_t> output_sizes_;
  std::vector<uint64_t> inputs_;
  std::vector<uint8_t> bytes_;
};

/// A feature of the given element type and dimensions (valid and aligned alike) in `region`.
testing_qxm::FixtureFeature Tensor(const char* name, uint32_t type, std::initializer_list<uint32_t> dims,
                                   uint32_t region);

/// A model of one device segment writing the model inputs (the features in region 1) and a CPU
/// segment of `type` reading the features `inputs` and writing the features `outputs`, with
/// `params` as its parameter words.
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

/// Stores the integer `v` at `p` as a value of element type `type` (1 to 10): integers wrapped to
/// the type's width, floats converted.
void StoreAs(uint8_t* p, uint32_t type, int64_t v);

/// Parameter words holding the bits of floats.
std::vector<uint32_t> FloatWords(const std::vector<float>& values);

}  // namespace testing_cpu

}  // namespace qxdk

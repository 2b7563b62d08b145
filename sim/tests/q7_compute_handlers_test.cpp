// The first chip's pooling on features placed in SRAM by hand: the 3x3 windows with their padding
// taps for the maximum and the average, the kernel and padding rules, the slices it holds until
// its Check and its timing record.
#include "sim/q7_compute_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "common/tqf_base.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "sim/q7_handlers.h"
#include "sim/q7q7a_simulator.h"

namespace qxdk {
namespace {

using ::testing::ExitedWithCode;

template <typename T>
std::shared_ptr<T> With(std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  auto inst = std::make_shared<T>();
  for (const auto& [index, value] : fields) inst->SetFieldValue(index, value);
  return inst;
}

class Q7PoolingTest : public ::testing::Test {
 protected:
  Q7PoolingTest() : simulator_(MakeMarchConfig(kMarchQ7), 0) {}
  const MarchConfig& config() const { return simulator_.march_config(); }

  // A 5 x 5 x 4 feature of `value` (8 columns per SRAM row) at slice 0.
  void Place(int8_t value) {
    std::vector<int8_t> values(5 * 8 * 4, 0);
    for (uint32_t r = 0; r < 5; ++r) {
      for (uint32_t c = 0; c < 5; ++c) std::fill_n(values.begin() + (r * 8 + c) * 4, 4, value);
    }
    std::vector<uint8_t> laid(values.size());
    ASSERT_EQ(
        SimConvertLayout(laid.data(), LAYOUT_NHCW_8W4C, values.data(), ELEMENT_TYPE_INT8, T4<uint32_t>(1, 5, 8, 4)), 0);
    simulator_.sram_model.Write(laid.data(), MakeQ7SramRange(8, config().slice_height, 0, 1), SramPosition(0, 0),
                                static_cast<uint32_t>(laid.size()), {1}, {0}, 1);
  }
  // Pools the 5 x 5 feature into slice 16.
  void Pool(std::initializer_list<std::pair<size_t, uint32_t>> fields) {
    simulator_.pending_settings.push_back(With<isa::Q7SetFeatureAddr>({{4, 4}}));
    simulator_.pending_settings.push_back(With<isa::Q7SetFeature>({{0, 4}, {1, 1}, {2, 4}, {3, 4}, {4, 0}}));
    auto inst = With<isa::Q7Pooling>(fields);
    inst->SetFieldValue(2, 1);
    inst->SetFieldValue(3, 4);
    RunPooling(simulator_, inst);
  }
  int8_t Out(uint32_t row, uint32_t col, uint32_t c) {
    std::vector<uint8_t> laid(3 * 8 * 4);
    simulator_.sram_model.Read(laid.data(), MakeQ7SramRange(8, config().slice_height, 16, 1), SramPosition(16, 0),
                               static_cast<uint32_t>(laid.size()), {1}, {0}, 1);
    std::vector<int8_t> native(laid.size());
    EXPECT_EQ(SimConvertLayoutToNative(native.data(), laid.data(), LAYOUT_NHCW_8W4C, ELEMENT_TYPE_INT8,
                                       T4<uint32_t>(1, 3, 8, 4)),
              0);
    return native[(row * 8 + col) * 4 + c];
  }

  Q7Q7ASimulator simulator_;
};

TEST_F(Q7PoolingTest, ThreeByThreeWithBothPaddings) {
  Place(9);
  // Average: a 3 x 3 output; inside (81 x 56) >> 9 = 8, at the corner four taps and five padding
  // zeros: (36 x 56) >> 9 = 3.
  Pool({{0, 1}, {1, 1}, {5, 1}, {6, 1}});
  EXPECT_EQ(Out(1, 1, 2), 8);
  EXPECT_EQ(Out(0, 0, 2), 3);
  EXPECT_EQ(Out(2, 2, 0), 3);
  EXPECT_EQ(Out(0, 3, 0), 0);  // past the 3 output columns
  TQFBase& record = *simulator_.tqf_records.back();
  EXPECT_EQ(record.name, "pooling");
  // One channel group, 3 rows, one column group, plus 10.
  EXPECT_EQ(record.cost, 1u * 3 * 1 + 10);
  // Padded on top, the pooling holds every slice until its Check.
  ASSERT_EQ(simulator_.outstanding.size(), 1u);
  EXPECT_EQ(simulator_.outstanding[0].second.units, std::vector<int32_t>{5});
  const auto& held = simulator_.outstanding[0].second.accesses.at(0).slices.at(0);
  EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](uint8_t used) { return used != 0; }));

  // Maximum: the padding taps (-128) never win over -100, and -128 stays -128.
  Place(-100);
  Pool({{0, 1}, {1, 1}, {6, 1}});
  EXPECT_EQ(Out(0, 0, 0), -100);
  Place(-128);
  Pool({{0, 1}, {1, 1}, {6, 1}});
  EXPECT_EQ(Out(0, 0, 1), -128);
  // Without top padding only the input range's slices are held.
  Place(1);
  Pool({{0, 1}, {6, 1}});
  const auto& range_only = simulator_.outstanding.back().second.accesses.at(0).slices.at(0);
  EXPECT_EQ(range_only[7], 1);
  EXPECT_EQ(range_only[8], 0);
}

TEST_F(Q7PoolingTest, KernelRules) {
  Place(1);
  EXPECT_EXIT(Pool({{1, 1}}), ExitedWithCode(2),
              "^ERROR: Pooling instruction does not support padding for kernel size 2.\n$");
  EXPECT_EXIT(Pool({{1, 1}, {6, 1}}), ExitedWithCode(2),
              "^ERROR: Pooling instruction must have left padding for kernel size 3.\n$");
}

}  // namespace
}  // namespace qxdk

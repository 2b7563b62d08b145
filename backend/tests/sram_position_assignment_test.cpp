// Position assignment: the placement of one final group (one bucket, narrower tensors in the
// block, a block move, the placeholder row), the spare rows of align-to-end, the tensor limit,
// the choices the first generation refuses and the extents the trial's map takes back.
#include "backend/sram_position_assignment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "backend/tests/sram_fixture.h"

namespace qxdk {
namespace {

using testing::MakeSramInfo;
using testing::MakeSramTensor;

TEST(SramPositionAssignmentTest, TheMapTakesOnlyTheBloatedWidth) {
  auto t = MakeSramTensor("t", kTensorFeature, {1, 8, 8, 32}, LAYOUT_NHWC_32C);
  struct Case {
    const char* name;
    T4<uint32_t> granted;
    int32_t bloat;
    uint8_t shared2;
    bool ok;
  };
  const Case cases[] = {
      {"unchanged", {1, 8, 8, 32}, 0, 0, true},
      {"bloated under shared2", {1, 8, 12, 32}, 4, 1, true},
      {"wider without shared2", {1, 8, 12, 32}, 4, 0, false},
      {"wider without a bloat size", {1, 8, 12, 32}, 0, 1, false},
      {"another height", {1, 4, 8, 32}, 0, 1, false},
      {"another batch", {2, 8, 8, 32}, 0, 1, false},
      {"other channels", {1, 8, 8, 64}, 0, 1, false},
  };
  for (const Case& c : cases) {
    MinAllocatedDimMap min_dims{{t.get(), {1, 8, 8, 32}}};
    TensorSramInfoMap infos{{t.get(), MakeSramInfo(t.get(), c.granted)}};
    infos.at(t.get()).w_bloat_size = c.bloat;
    layer_group_choices_t choices;
    choices.shared2 = c.shared2;
    if (c.ok) {
      ReconcileMinAllocatedDims(min_dims, infos, choices);
      EXPECT_EQ(min_dims.at(t.get()), c.granted) << c.name;
    } else {
      EXPECT_DEATH(ReconcileMinAllocatedDims(min_dims, infos, choices), "internal error: \n") << c.name;
    }
  }
  MinAllocatedDimMap none;
  TensorSramInfoMap infos{{t.get(), MakeSramInfo(t.get(), {1, 8, 8, 32})}};
  EXPECT_THROW(ReconcileMinAllocatedDims(none, infos, {}), std::out_of_range);
}

TEST(SramPositionAssignmentTest, TheFirstGenerationRefusesSlidingWindowsAndBuffers) {
  auto march = testing::MakeSramTestMarch(kMarchQ7, 32, 1024);
  auto allocator = MakeSramAllocator(march.get());
  testing::BareGroup group(march.get(), allocator);
  MinAllocatedDimMap min_dims;
  layer_group_choices_t choices;
  choices.slide_window = 1;
  choices.load_store_buffer = 1;
  EXPECT_DEATH(allocator->AssignPositions(group, choices, min_dims, {}, false),
               "internal error: should not enable slide window");
  choices.slide_window = 0;
  EXPECT_DEATH(allocator->AssignPositions(group, choices, min_dims, {}, false),
               "internal error: should not enable load/store buffer");
}

}  // namespace
}  // namespace qxdk

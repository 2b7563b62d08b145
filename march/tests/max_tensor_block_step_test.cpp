// The largest block step of an instruction, over the march's own list of steps.
#include <gtest/gtest.h>

#include <vector>

#include "inst/structure_insts.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

// A march whose block steps are chosen, and that records what it was asked.
class StepsMarchConfig : public testing::FakeMarchConfig {
 public:
  // The list is handed back unchanged by GetTensorBlockSteps, so a test controls what the maximum
  // is taken over.
  explicit StepsMarchConfig(std::vector<uint64_t> steps) : FakeMarchConfig(kMarchV31, 8, 1), steps_(std::move(steps)) {}
  std::vector<uint64_t> GetTensorBlockSteps(const Inst& inst, bool with_direction, uint32_t direction) const override {
    asked_inst = &inst;
    asked_flag = with_direction;
    asked_direction = direction;
    return steps_;
  }
  // Mutable because the overridden query is const and still has to note its arguments.
  mutable const Inst* asked_inst = nullptr;
  mutable bool asked_flag = false;
  mutable uint32_t asked_direction = 0;

 private:
  std::vector<uint64_t> steps_;
};

TEST(MaxTensorBlockStepTest, LargestEntry) {
  struct Case {
    const char* name;
    std::vector<uint64_t> steps;
    uint64_t want;
  };
  // The unsigned row would fail under a signed comparison, where the all-ones value is -1 and 2
  // would win. The repeated 9 and the leading 12 cover a tie and a largest entry that comes first.
  const Case kCases[] = {
      {"one entry", {7}, 7},
      {"repeated largest", {5, 9, 9, 2}, 9},
      {"first is largest", {12, 3}, 12},
      {"compared unsigned", {1, 0xFFFFFFFFFFFFFFFFull, 2}, 0xFFFFFFFFFFFFFFFFull},
  };
  auto nop = MakeInst<NopInst>("nop", std::vector<std::shared_ptr<Tensor>>{}, std::vector<std::shared_ptr<Tensor>>{});
  for (const Case& c : kCases) {
    StepsMarchConfig march(c.steps);
    EXPECT_EQ(march.GetMaxTensorBlockStep(*nop, true, 2), c.want) << c.name;
    // The instruction, flag and direction have to reach the list query unchanged, since a march
    // may answer differently for each. The flag and the direction differ from the recorder's
    // initial values, so a call that was not made would show.
    EXPECT_EQ(march.asked_inst, nop.get()) << c.name;
    EXPECT_TRUE(march.asked_flag) << c.name;
    EXPECT_EQ(march.asked_direction, 2u) << c.name;
  }
}

// An empty list has no maximum, and the call stops with a message instead of returning a default
// such as 0.
TEST(MaxTensorBlockStepDeathTest, EmptyListIsAnInternalError) {
  StepsMarchConfig march({});
  auto nop = MakeInst<NopInst>("nop", std::vector<std::shared_ptr<Tensor>>{}, std::vector<std::shared_ptr<Tensor>>{});
  EXPECT_DEATH((void)march.GetMaxTensorBlockStep(*nop, false, 0), "internal error: no tensor block steps");
}

}  // namespace
}  // namespace qxdk

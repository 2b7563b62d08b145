// Binding a module record to a march, demanding modules, granting and giving them back.
#include "backend/slot_tracker/resource_demand.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "backend/slot_tracker/tests/slot_test_support.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using slot_test::SlotTestMarch;

// Checks how a ResourceDemand is bound to a march, gathers demands for modules, and is granted
// them from a second ResourceDemand that serves as the shared state. A module is either counted,
// with a bit per unit in `units`, or exclusive, with a single bit in `exclusive`. SetMarch comes
// first, because the march decides which of the two the convolution module is. Acquire writes the
// granted units back into the demand, and Release uses them to free the right ones, so the same
// object goes to both.
TEST(ResourceDemandTest, ConvolutionModulesCountedOnTwoModuleMarchesAndOnV31) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t modules;
    bool counted;
  };
  const Case kCases[] = {
      {"V31, two modules", kMarchV31, 2, true},
      {"V31, one module", kMarchV31, 1, true},
      {"V3S, two modules: exclusive all the same", kMarchV3S, 2, false},
      {"V3E, one module", kMarchV3E, 1, false},
  };
  for (const Case& c : kCases) {
    const SlotTestMarch march(16, c.modules, c.code);
    ResourceDemand demand;
    demand.SetMarch(march);
    EXPECT_EQ(demand.march, c.code) << c.name;
    if (!c.counted) {
      EXPECT_TRUE(demand.units.empty()) << c.name;
      demand.AddDemand(kConvModuleResource);
      EXPECT_TRUE(demand.exclusive.test(kConvModuleResource)) << c.name << ": exclusive";
      // However many modules the march has, one convolution holds the module.
      EXPECT_DEATH(demand.AddDemand(kConvModuleResource), "resource demand error") << c.name;
      continue;
    }
    // Module 1 leads to position 0, and that position is used in both `capacity` and `units`.
    EXPECT_EQ(demand.index_of, (std::map<uint32_t, uint32_t>{{1, 0}})) << c.name;
    EXPECT_EQ(demand.capacity, (std::vector<uint8_t>{static_cast<uint8_t>(c.modules)})) << c.name;
    // Each demand takes the next bit: two modules give binary 11, which is 3, and one module gives
    // 1. A demand beyond the capacity aborts.
    for (uint32_t i = 0; i < c.modules; ++i) demand.AddDemand(kConvModuleResource);
    EXPECT_EQ(demand.units, (std::vector<uint32_t>{(1u << c.modules) - 1})) << c.name;
    EXPECT_DEATH(demand.AddDemand(kConvModuleResource), "resource demand error") << c.name;
  }
}

// The shipped second-generation configurations: doraq and doraq-k317-03, which compiles under
// doraq's code, run two convolutions at once (a bundle of two demands both); doraq-e has one.
TEST(ResourceDemandTest, ConvolutionModuleOfTheSecondGenerationMarches) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t modules;
    int demands;  // convolutions that may hold the module at once
  };
  const Case kCases[] = {
      {"doraq", kMarchV31, 2, 2},
      {"doraq-e", kMarchV3E, 1, 1},
      {"doraq-k317-03", kMarchV3S, 2, 2},
  };
  for (const Case& c : kCases) {
    const std::unique_ptr<MarchConfig> march = MakeMarchConfig(c.code);
    ASSERT_EQ(march->conv_config.module_num, c.modules) << c.name;
    ResourceDemand demand;
    // The binding follows the code inside the made configuration, not the code it was asked for.
    // So the entry asked for by kMarchV3S takes two demands here, while a march whose own code is
    // kMarchV3S takes one.
    demand.SetMarch(*march);
    for (int i = 0; i < c.demands; ++i) demand.AddDemand(kConvModuleResource);
    EXPECT_DEATH(demand.AddDemand(kConvModuleResource), "resource demand error") << c.name;
  }
}

TEST(ResourceDemandTest, SetMarchOnce) {
  const SlotTestMarch v31(16, 2);
  ResourceDemand demand;
  demand.SetMarch(v31);
  demand.SetMarch(v31);
  // A second binding that appended its counter again would leave two entries here.
  EXPECT_EQ(demand.units.size(), 1u) << "the same march again changes nothing";
  const SlotTestMarch v3e(16, 1, kMarchV3E);
  EXPECT_DEATH(demand.SetMarch(v3e), "march can not set again\\.");
}

TEST(ResourceDemandTest, ExclusiveModules) {
  const SlotTestMarch march(16, 2);
  ResourceDemand demand;
  demand.SetMarch(march);
  demand.AddDemand(5);
  demand.AddDemand(63);
  // Each exclusive module sets the bit of its own number, and 63 is the last one that fits.
  EXPECT_EQ(demand.exclusive.to_ullong(), (1ull << 5) | (1ull << 63));
  EXPECT_DEATH(demand.AddDemand(5), "resource demand error");
  // Number 64 is outside the bitset, so this fails with the exception of a checked bitset access
  // and not with the abort used for a module demanded twice.
  EXPECT_THROW(demand.AddDemand(64), std::out_of_range);
}

TEST(ResourceDemandTest, AcquireGrantsTheLowestFreeUnitsAndReleaseGivesThemBack) {
  const SlotTestMarch march(16, 2);
  ResourceDemand state;
  state.SetMarch(march);
  ResourceDemand first;
  first.SetMarch(march);
  first.AddDemand(kConvModuleResource);
  first.AddDemand(6);
  ASSERT_TRUE(first.Fits(state));
  state.Acquire(first);
  // Before the grant this bit only says that one unit is wanted; afterwards it names the unit
  // received, here unit 0.
  EXPECT_EQ(first.units[0], 1u);

  ResourceDemand second;
  second.SetMarch(march);
  second.AddDemand(kConvModuleResource);
  ASSERT_TRUE(second.Fits(state));
  state.Acquire(second);
  EXPECT_EQ(second.units[0], 2u) << "unit 0 is busy: unit 1 is granted";
  // Units 0 and 1 together: 1 | 2 = 3.
  EXPECT_EQ(state.units[0], 3u);

  ResourceDemand third;
  third.SetMarch(march);
  third.AddDemand(kConvModuleResource);
  EXPECT_FALSE(third.Fits(state)) << "both units busy";
  ResourceDemand store;
  store.SetMarch(march);
  store.AddDemand(6);
  EXPECT_FALSE(store.Fits(state)) << "module 6 busy";

  // Frees only what `first` was granted: unit 0 goes, so 3 becomes 2, and so does module 6. Unit 1
  // stays with `second`.
  state.Release(first);
  EXPECT_EQ(state.units[0], 2u);
  EXPECT_TRUE(state.exclusive.none());
  EXPECT_TRUE(third.Fits(state));
  EXPECT_TRUE(store.Fits(state));
  state.Acquire(third);
  EXPECT_EQ(third.units[0], 1u) << "the freed unit 0";
}

}  // namespace
}  // namespace qxdk

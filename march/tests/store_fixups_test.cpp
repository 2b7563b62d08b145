// The defective strided stores of the first generation and their rewrite, the cost of one
// convolution instruction, and the tensors tied to one SRAM allocation.
#include "march/store_fixups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inst/all_insts.h"
#include "isa/q7/q7_instructions.h"
#include "march/make_march_config.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using isa::Q7ACheck;
using isa::Q7ASetDdrAddr;
using isa::Q7AStore;

// Store param6 is the stride, param5 the line size.
template <typename Store>
Store MakeStore(uint32_t stride, uint32_t line) {
  Store store;
  store.SetParam6(stride);
  store.SetParam5(line);
  return store;
}

TEST(IsDefectiveStrideStoreTest, StridedStoresOfSixteenByteLines) {
  // Strides and lines in bytes; the second revision stores them in 16-byte units.
  struct Case {
    const char* name;
    uint32_t stride;
    uint32_t line;
    bool want;
  };
  const Case kCases[] = {
      {"contiguous store", 0, 0, false},
      {"16-byte lines every 64 bytes", 64, 16, true},
      {"32-byte lines every 64 bytes", 64, 32, false},
      {"16-byte lines every 32 bytes", 32, 16, true},
  };
  for (const Case& c : kCases) {
    const auto first = MakeStore<isa::Q7Store>(c.stride, c.line);
    const auto second = MakeStore<Q7AStore>(c.stride / 16, c.line / 16);
    EXPECT_EQ(IsDefectiveStrideStore<false>(&first), c.want) << "velna: " << c.name;
    EXPECT_EQ(IsDefectiveStrideStore<true>(&second), c.want) << "velna2: " << c.name;
  }
}

TEST(IsDefectiveStrideStoreDeathTest, InconsistentStoresAndOtherInstructions) {
  const auto equal = MakeStore<Q7AStore>(2, 2);
  EXPECT_DEATH(IsDefectiveStrideStore<true>(&equal), "invalid store, stride is 32, but line_byte is 32");
  const auto no_stride = MakeStore<isa::Q7Store>(0, 16);
  EXPECT_DEATH(IsDefectiveStrideStore<false>(&no_stride), "invalid store, stride is 0, but line_byte is 16");
  const auto odd_stride = MakeStore<isa::Q7Store>(40, 16);
  EXPECT_DEATH(IsDefectiveStrideStore<false>(&odd_stride), "invalid store stride 40, should be 16-byte aligned");
  const auto odd_line = MakeStore<isa::Q7Store>(64, 8);
  EXPECT_DEATH(IsDefectiveStrideStore<false>(&odd_line), "invalid store line_byte 8, should be 16-byte aligned");
  const Q7ACheck check;
  EXPECT_DEATH(IsDefectiveStrideStore<true>(&check), "store");
  const auto other_chip = MakeStore<isa::Q7Store>(64, 16);
  EXPECT_DEATH(IsDefectiveStrideStore<true>(&other_chip), "store");
}

// A byte model of SRAM and DDR: SRAM holds a distinct value at every (slice, row, byte); a store
// reads its bytes as a stream laid out row by row across the slices of its group mode, moving to
// the next slice group past the last row, and writes them to DDR line by line.
class ByteModel {
 public:
  explicit ByteModel(const MarchConfig& march) : word_(march.slice_word), height_(march.slice_height) {}

  uint8_t Sram(uint64_t slice, uint64_t row, uint64_t byte) const {
    return static_cast<uint8_t>(slice * 131 + row * 7 + byte * 3 + 1);
  }

  void RunStore(const Q7ASetDdrAddr& set_up, const Q7AStore& store, std::map<uint64_t, uint8_t>* ddr) const {
    static const uint32_t kSlices[] = {4, 8, 64, 16};
    // SetDdrAddr param2 is the byte count and param3 the address; Store param1 the row, param2
    // the first slice / 4 and param4 the group mode.
    const uint64_t n = kSlices[store.GetParam4()];
    const uint64_t line = store.GetParam5() == 0 ? set_up.GetParam2() : store.GetParam5() * 16ull;
    const uint64_t stride = store.GetParam6() * 16ull;
    for (uint64_t k = 0; k < set_up.GetParam2(); ++k) {
      const uint64_t r = store.GetParam1() + k / (word_ * n);
      const uint64_t slice = 4ull * store.GetParam2() + (k % (word_ * n)) / word_ + (r / height_) * n;
      const uint64_t address = set_up.GetParam3() + (k / line) * stride + k % line;
      (*ddr)[address] = Sram(slice, r % height_, k % word_);
    }
  }

 private:
  uint64_t word_;
  uint64_t height_;
};

TEST(FixDefectiveStrideStoreTest, OneUnstridedStorePerLineStoresTheSameBytes) {
  auto march = MakeMarchConfig(kMarchQ7A);
  struct Case {
    const char* name;
    uint32_t row;
  };
  // The second case starts on the last row, so later lines continue in the next slice group.
  const Case kCases[] = {{"inside one slice group", 5}, {"across the end of the slices", march->slice_height - 1}};
  for (const Case& c : kCases) {
    Q7ASetDdrAddr set_up;
    set_up.SetParam3(0x1000);
    set_up.SetParam2(64);
    Q7AStore store = MakeStore<Q7AStore>(3, 1);  // 16-byte lines every 48 bytes
    store.SetParam4(1);                          // 8 slices
    store.SetParam2(2);
    store.SetParam1(c.row);

    const auto fixed = FixDefectiveStrideStore(*march, &set_up, &store);
    ASSERT_EQ(fixed.size(), 11u) << c.name;
    const ByteModel model(*march);
    std::map<uint64_t, uint8_t> want;
    model.RunStore(set_up, store, &want);
    std::map<uint64_t, uint8_t> got;
    std::vector<uint64_t> addresses;
    for (size_t i = 0; i < fixed.size(); i += 3) {
      const auto* line_set_up = isa::AsQ7<Q7ASetDdrAddr>(fixed[i].get());
      const auto* line_store = isa::AsQ7<Q7AStore>(fixed[i + 1].get());
      ASSERT_NE(line_set_up, nullptr) << c.name << ": instruction " << i;
      ASSERT_NE(line_store, nullptr) << c.name << ": instruction " << i + 1;
      if (i + 2 < fixed.size()) {
        const auto* check = isa::AsQ7<Q7ACheck>(fixed[i + 2].get());
        ASSERT_NE(check, nullptr) << c.name << ": instruction " << i + 2;
        // The check waits for the store unit (param7) alone.
        EXPECT_EQ(check->GetParam7(), 1u) << c.name;
        EXPECT_TRUE(check->AllFieldsAreSet()) << c.name;
        for (size_t unit = 0; unit < Q7ACheck::kFieldCount; ++unit) {
          if (unit != 7) {
            EXPECT_EQ(check->GetFieldValue(unit), 0u) << c.name << ": unit field " << unit;
          }
        }
      }
      EXPECT_EQ(line_set_up->GetParam2(), 16u) << c.name;
      EXPECT_EQ(line_store->GetParam6(), 0u) << c.name;
      EXPECT_EQ(line_store->GetParam5(), 0u) << c.name;
      // A 16-byte line spans four 4-byte slices: the 4-slice mode.
      EXPECT_EQ(line_store->GetParam4(), 0u) << c.name;
      EXPECT_FALSE(IsDefectiveStrideStore<true>(line_store)) << c.name;
      addresses.push_back(line_set_up->GetParam3());
      model.RunStore(*line_set_up, *line_store, &got);
    }
    EXPECT_EQ(addresses, (std::vector<uint64_t>{0x1000, 0x1000 + 48, 0x1000 + 96, 0x1000 + 144})) << c.name;
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(FixDefectiveStrideStoreDeathTest, RefusedTransfers) {
  auto march = MakeMarchConfig(kMarchQ7A);
  Q7ASetDdrAddr set_up;
  set_up.SetParam3(0x1000);
  set_up.SetParam2(40);
  const Q7AStore store = MakeStore<Q7AStore>(3, 1);
  EXPECT_DEATH(FixDefectiveStrideStore(*march, &set_up, &store), "invalid store line_byte 16, total bytes = 40");
  set_up.SetParam2(64);
  set_up.SetParam3(0x1008);
  EXPECT_DEATH(FixDefectiveStrideStore(*march, &set_up, &store),
               "invalid store address 4104, should be 16-byte aligned");
  const Q7AStore contiguous = MakeStore<Q7AStore>(0, 0);
  EXPECT_DEATH(FixDefectiveStrideStore(*march, &set_up, &contiguous), "IsDefectiveStrideStore");
}

TEST(GetConvBInstPerformanceTest, CostByLayerTypeAndKernelCompression) {
  // Output 4 x 8, two channel groups, a 3 x 3 kernel and 16 kernel groups: 4 x 8 x 16 x 9 = 4608.
  struct Case {
    const char* name;
    uint32_t layer_type;
    uint32_t comp_kcp;
    uint64_t want_cycles;
  };
  const Case kCases[] = {
      {"plain layer: times the channel groups", 0, 0, 4608 * 2 + 30},
      {"compressed kernel: the kernel times the channel groups", 1, 1, 16 * 9 * 2 + 30},
      // comp_kcp is two bits wide: 3 is a value that layer types 0 and 1 refuse.
      {"layer type 2 ignores the kernel compression and the channel groups", 2, 3, 4608 + 30},
  };
  for (const char* name : {"velna", "velna2"}) {
    const bool second = std::string(name) == "velna2";
    auto march = MakeMarchConfig(second ? kMarchQ7A : kMarchQ7);
    for (const Case& c : kCases) {
      auto check = [&](const BInst& conv, const BInst& feature, const BInst& output) {
        const TQFBase record = GetConvBInstPerformance(*march, conv, feature, output);
        EXPECT_EQ(record.cost, c.want_cycles) << name << ": " << c.name;
        EXPECT_EQ(record.first_quantity,
                  2 * c.want_cycles * march->conv_config.module_num * march->macs_per_cycle * march->pe_num)
            << name << ": " << c.name;
        EXPECT_EQ(record.second_quantity, 0u) << name << ": " << c.name;
        EXPECT_EQ(record.record_id, -1) << name << ": " << c.name;
      };
      // The kernel height minus one, the kernel width itself and the kernel groups minus one are
      // Conv param5, param6 and param7 on the first chip, one field lower on the second
      // revision (as the assembler writes them and the simulator reads them); SetFeature param4
      // is the channel groups minus one, SetOutput param8 and param9 the output height and width
      // minus one.
      auto fill = [&](auto& feature, auto& output) {
        feature.SetParam4(1);
        output.SetParam8(3);
        output.SetParam9(7);
      };
      if (second) {
        isa::Q7AConv conv;
        isa::Q7ASetFeature feature;
        isa::Q7ASetOutput output;
        conv.SetParam4(2);
        conv.SetParam5(3);
        conv.SetParam6(15);
        conv.SetLayerType(c.layer_type);
        conv.SetCompKcp(c.comp_kcp);
        fill(feature, output);
        check(conv, feature, output);
      } else {
        isa::Q7Conv conv;
        isa::Q7SetFeature feature;
        isa::Q7SetOutput output;
        conv.SetParam5(2);
        conv.SetParam6(3);
        conv.SetParam7(15);
        conv.SetLayerType(c.layer_type);
        conv.SetCompKcp(c.comp_kcp);
        fill(feature, output);
        check(conv, feature, output);
      }
    }
  }
}

TEST(GetConvBInstPerformanceDeathTest, UnknownLayerTypesAndCombinations) {
  auto march = MakeMarchConfig(kMarchQ7A);
  isa::Q7AConv conv;
  const isa::Q7ASetFeature feature;
  const isa::Q7ASetOutput output;
  conv.SetLayerType(1);
  conv.SetCompKcp(2);
  EXPECT_DEATH(GetConvBInstPerformance(*march, conv, feature, output), "wrong layer_type and comp_kcp combination");
  conv.SetLayerType(3);
  EXPECT_DEATH(GetConvBInstPerformance(*march, conv, feature, output), "wrong layer_type");
}

TEST(GetTiedTensorGroupsTest, SuminOutputsAndConversionsShareOneAllocation) {
  auto march = MakeMarchConfig(kMarchQ7A);
  march_test::ConvShape shape;
  shape.sumin_type = ELEMENT_TYPE_INT8;
  auto first = march_test::MakeConv(shape);
  auto sumin = first->inputs.at(3);
  auto second_out = march_test::MakeFeature("out2", shape.output);
  auto second = MakeConvInst("conv2", first->inputs[0], first->inputs[1], first->inputs[2], sumin, second_out,
                             shape.kernel, shape.padding, shape.stride, 1);
  shape.output_type = ELEMENT_TYPE_INT16;
  auto wide = march_test::MakeConv(shape);

  std::vector<std::shared_ptr<Tensor>> convert_inputs;
  for (int i = 0; i < 6; ++i) convert_inputs.push_back(march_test::MakeFeature("c" + std::to_string(i), {1, 4, 4, 8}));
  auto convert_out = march_test::MakeFeature("converted", {1, 4, 4, 8});
  auto convert = std::make_shared<march_test::KindInst>(CONVERT_BETWEEN_INT8_AND_UINT8, convert_inputs,
                                                        std::vector<std::shared_ptr<Tensor>>{convert_out});

  const auto groups = march->GetTiedTensorGroups({first, second, wide, convert});
  using Group = std::vector<std::shared_ptr<Tensor>>;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (Group{sumin, first->outputs[0], second_out}));
  EXPECT_EQ(groups[1], (Group{convert_inputs[0], convert_out, convert_inputs[5]}));
}

TEST(GetTiedTensorGroupsDeathTest, ConversionNeedsSixInputs) {
  auto march = MakeMarchConfig(kMarchQ7);
  auto convert = std::make_shared<march_test::KindInst>(
      CONVERT_BETWEEN_INT8_AND_UINT8, std::vector<std::shared_ptr<Tensor>>{march_test::MakeFeature("x", {1, 4, 4, 8})},
      std::vector<std::shared_ptr<Tensor>>{march_test::MakeFeature("o", {1, 4, 4, 8})});
  EXPECT_DEATH(march->GetTiedTensorGroups({convert}), "Invalid ConvertBetweenInt8AndUint8 input number");
}

}  // namespace
}  // namespace qxdk

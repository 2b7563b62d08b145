// The register lookups of second-generation transfers and the register and DDR offset fields of
// their load and store words.
#include "backend/transfer_registers.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "inst/movement_insts.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk {
namespace {

RegisterRequirement Info(int32_t kind, uint32_t first = 0) {
  RegisterRequirement info;
  info.kind = kind;
  info.values[0] = first;
  return info;
}

// A march whose register records are chosen per instruction id.
class RegisterMarch : public testing::FakeMarchConfig {
 public:
  RegisterMarch() : FakeMarchConfig(kMarchV31, 8, 1) { bus_width = 16; }
  // at throws for an instruction without an entry, so a test has to fill infos for each
  // instruction it passes to the setters.
  std::set<RegisterRequirement> GetRequiredRegisters(const Inst& inst) const override { return infos.at(inst.id); }
  T4<uint32_t> GetLoadStoreAlignedDim(const Tensor& tensor) const override { return tensor.GetRealDim(); }
  /// The DDR bytes before `coord` of `tensor`.
  int32_t Bytes(const Tensor& tensor, const T4<uint32_t>& coord) const {
    // Passes the same flags as the setters' own call, so expected values rest on the same strides
    // rather than on fixed numbers.
    return static_cast<int32_t>(GetDdrByteOffset(tensor, coord, false, false, true));
  }

  std::map<int32_t, std::set<RegisterRequirement>> infos;
};

// An internal error ends the process, so the body runs in a child. A nonzero signal sets such an
// end apart from a refused model, which exits with code 1.
void ExpectInternal(const std::function<void()>& body, const std::string& text) {
  const ChildResult result = RunInChild(body);
  EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n" << result.output;
  EXPECT_NE(result.signal, 0) << text;
}

TEST(RegisterInfoTest, OneRecordOfTheWantedTypes) {
  RegisterMarch march;
  auto inst = testing::MakeTestInst(LOAD, "i", {}, {testing::MakeFeature("t")});
  march.infos[inst->id] = {Info(kRegisterOutput), Info(kRegisterIntermediate), Info(kRegisterParam, 4)};
  EXPECT_EQ(FindRegisterInfoByType(march, *inst, kRegisterParam), Info(kRegisterParam, 4));
  // No matching record gives a default RegisterRequirement, as an empty type list does on the next
  // line; the setters test its kind against kRegisterEmpty.
  EXPECT_EQ(FindRegisterInfoByType(march, *inst, kRegisterHeap), RegisterRequirement{});
  EXPECT_EQ(GetRegisterInfoOfTypes(march, *inst, {}), RegisterRequirement{});
  // Naming a type twice is no clash: the second pass meets the very record already matched and
  // skips it. Only a different record of a wanted type is an error.
  EXPECT_EQ(GetRegisterInfoOfTypes(march, *inst, {kRegisterHeap, kRegisterParam, kRegisterParam}),
            Info(kRegisterParam, 4));
  ExpectInternal(
      [&] {
        GetRegisterInfoOfTypes(march, *inst, {kRegisterOutput, kRegisterIntermediate});
      },
      "internal error: multiple register info with given type");
  ExpectInternal(
      [&] {
        // kRegisterEmpty is refused before the records are searched, because it marks the no-match
        // result and could not be told from a found record.
        GetRegisterInfoOfTypes(march, *inst, {kRegisterHeap, kRegisterEmpty});
      },
      "internal error: Invalid register type");
  march.infos[inst->id].insert(Info(kRegisterParam, 5));
  ExpectInternal([&] { FindRegisterInfoByType(march, *inst, kRegisterParam); },
                 "internal error: multiple register info with given type");
}

struct TransferFixture {
  TransferFixture() {
    tensor = testing::MakeFeature("t", {2, 8, 64, 16});
    // A base of 4096 bytes is 256 bus words, since the DDR field counts units of the 16-byte bus.
    tensor->attributes->ddr_index = 0x1000;
    tensor->SetDdrDim({2, 8, 64, 16});
    load = MakeLoadInst("load_t", tensor);
    store = std::make_shared<StoreInst>("store_t", tensor);
    march.infos[load->id] = {Info(kRegisterIntermediate)};
    march.infos[store->id] = {Info(kRegisterIntermediate)};
    registers[Info(kRegisterIntermediate)] = 3;
  }
  RegisterMarch march;
  std::shared_ptr<Tensor> tensor;
  std::shared_ptr<LoadInst> load;
  std::shared_ptr<StoreInst> store;
  RegisterIndexMap registers;
};

TEST(DdrOperandTest, RegisterOffsetAndAbsoluteBit) {
  TransferFixture f;
  f.load->SetOutputWrittenRoi(Roi({1, 0, 0, 0}, {1, 8, 8, 16}));
  const int32_t second = f.march.Bytes(*f.tensor, {1, 0, 0, 0});
  ASSERT_GT(second, 0);
  isa::V31Load load;
  SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, false);
  EXPECT_EQ(load.GetAddressRegister(), 3u);
  EXPECT_EQ(load.GetDdrAddress(), (0x1000 + second) / 16);
  EXPECT_FALSE(load.GetAbsoluteAddress());
  for (uint32_t field : {0u, 1u, 2u}) EXPECT_TRUE(load.IsFieldSet(field)) << field;

  // An explicit offset replaces the coordinate's, but the plain sum is checked first.
  f.load->first_ddr_offset_in_root = 48;
  SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, false);
  // (4096 + 48) / 16 gives 259; the ROI still starts at N 1, but its offset no longer counts.
  EXPECT_EQ(load.GetDdrAddress(), (0x1000 + 48) / 16);
  // 4097 + 47 is 4144, which divides by 16, so the explicit sum alone would pass. The plain sum,
  // 4097 plus a multiple of 16, does not, and it is checked first.
  f.tensor->attributes->ddr_index = 0x1001;
  f.load->first_ddr_offset_in_root = 47;
  ExpectInternal([&] { SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, false); },
                 "cannot be divisible by 16");
}

TEST(DdrOperandTest, FlaggedLoadsAndStores) {
  TransferFixture f;
  f.load->SetOutputWrittenRoi(Roi({0, 0, 32, 0}, {1, 8, 8, 16}));
  isa::V31Load load;
  // A flagged load addresses by its W coordinate alone.
  SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, true);
  // W 32 over the 16-byte bus is word 2; the tensor's base address is not added.
  EXPECT_EQ(load.GetDdrAddress(), 2);
  // 0 still counts as an explicit offset, because absence is marked by 2147483647, and a flagged
  // load must not carry one.
  f.load->first_ddr_offset_in_root = 0;
  ExpectInternal([&] { SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, true); }, "internal error");

  // A flagged store starts at its tensor's beginning, or at its N for a filter output.
  const int32_t second = f.march.Bytes(*f.tensor, {1, 0, 0, 0});
  f.store->SetOutputWrittenRoi(Roi({1, 0, 0, 0}, {1, 8, 8, 16}));
  isa::V31Store store;
  SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, false);
  EXPECT_EQ(store.GetDdrAddress(), (0x1000 + second) / 16);
  SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, true);
  EXPECT_EQ(store.GetDdrAddress(), 0x1000 / 16);
  // With is_filter_output a flagged store keeps the N coordinate and zeroes the other three;
  // without it, the call above drops N as well.
  f.tensor->attributes->is_filter_output = true;
  SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, true);
  EXPECT_EQ(store.GetDdrAddress(), (0x1000 + second) / 16);
}

TEST(DdrOperandTest, ModelInputsAndOutputs) {
  TransferFixture f;
  const int32_t second = f.march.Bytes(*f.tensor, {1, 0, 0, 0});
  isa::V31Load load;
  f.tensor->attributes->region = kFeatureModelInput;
  // More than four mapper entries keep the N coordinate of a model input read from DDR; with four
  // or fewer the setter would put N at 0 and the offset would lose its N part.
  f.tensor->attributes->real_dim_mapper = {0, 1, 1, 2, 3};
  f.load->SetOutputWrittenRoi(Roi({1, 0, 0, 0}, {1, 8, 8, 16}));
  SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, false);
  EXPECT_EQ(load.GetDdrAddress(), (0x1000 + second) / 16);
  // From the pyramid (or the resizer) the N coordinate is 0.
  f.tensor->attributes->input_source = 2;
  SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, false);
  EXPECT_EQ(load.GetDdrAddress(), 0x1000 / 16);

  // A padded model output adds its padding offset; all-zero padding adds nothing.
  f.tensor->attributes->region = kFeatureModelOutput;
  f.tensor->attributes->layout = 212;
  isa::V31Store store;
  SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, false);
  EXPECT_EQ(store.GetDdrAddress(), 0x1000 / 16);
  f.tensor->attributes->ddr_padding = {1, 2, 0, 0};
  // Two padded rows of 64 and one more column are 129 positions of 16 one-byte channels, 2064
  // bytes. The store below therefore starts at word 256 + 129 = 385.
  EXPECT_EQ(f.tensor->GetDdrPaddingOffset({2, 8, 64, 16}), (2 * 64 + 1) * 16);
  SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, false);
  EXPECT_EQ(store.GetDdrAddress(), (0x1000 + 129 * 16) / 16);
}

// The N blocks of a run-length-encoded output lie a 16-byte pair count and room for a pair per
// element apart where the store unit encodes; a march that stores the output plain keeps the
// plain offsets.
TEST(DdrOperandTest, EncodedOutputBlocksStartPastTheStreamsBeforeThem) {
  TransferFixture f;
  const int32_t second = f.march.Bytes(*f.tensor, {1, 0, 0, 0});
  ASSERT_GT(second, 0);
  f.tensor->attributes->rle_encoded = true;
  f.store->SetOutputWrittenRoi(Roi({1, 0, 0, 0}, {1, 8, 64, 16}));
  struct Case {
    const char* what;
    bool encoded_stores;
    int32_t offset;
  };
  // An encoded block takes 16 bytes of pair count plus two bytes for each byte of a plain block:
  // were a plain block 8192 bytes, the second would start at 16400, not 8192.
  const Case cases[] = {{"encoding store unit", true, 16 + 2 * second}, {"plain store unit", false, second}};
  for (const Case& c : cases) {
    f.march.rle_config.encoded_stores = c.encoded_stores;
    isa::V31Store store;
    SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, false);
    EXPECT_EQ(store.GetDdrAddress(), (0x1000 + c.offset) / 16) << c.what;
  }
  f.store->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {2, 8, 64, 16}));
  isa::V31Store first;
  SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, first, false);
  EXPECT_EQ(first.GetDdrAddress(), 0x1000 / 16);
}

// The compressed-feature split gives every piece of a compressed tensor a running offset; only
// a transfer that moves the piece packet-compressed (a packet-compressed root or a compressed
// constant) starts there. A compressed feature moves plain, so a strip of its columns starts at
// its own coordinate: at the running offset the strided strips would overlap each other.
TEST(DdrOperandTest, OnlyPacketCompressedPiecesStartAtTheirRunningOffset) {
  TransferFixture f;
  f.tensor->attributes->compressed = true;
  f.tensor->attributes->min_loadstore_alignment = {1, 1, 8, 16};
  f.store->SetOutputWrittenRoi(Roi({0, 0, 32, 0}, {1, 8, 32, 16}));
  f.load->SetOutputWrittenRoi(Roi({0, 0, 32, 0}, {1, 8, 32, 16}));
  // The setters look a piece up by its SRAM ROI, so the load is given the store's written ROI and
  // one entry serves both. A packet-compressed piece without an entry is an internal error.
  f.tensor->attributes->ddr_offsets[f.store->GetSramRoi(f.march)] = 0x4000;
  const int32_t strip = f.march.Bytes(*f.tensor, {0, 0, 32, 0});
  ASSERT_GT(strip, 0);
  ASSERT_NE(strip, 0x4000);
  struct Case {
    const char* what;
    TensorKind type;
    bool packet_compressed;
    int32_t offset;
  };
  const Case cases[] = {{"compressed feature", kTensorFeature, false, strip},
                        {"packet-compressed feature", kTensorFeature, true, 0x4000},
                        {"compressed weight", kTensorWeight, false, 0x4000}};
  for (const Case& c : cases) {
    f.tensor->attributes->tensor_type = c.type;
    f.tensor->attributes->packet_compressed = c.packet_compressed;
    // The expected answer follows from the offset column: 0x4000 is the running offset, used by a
    // packet-compressed feature or a compressed weight, and gives word 256 + 1024 = 1280.
    EXPECT_EQ(MovesPacketCompressed(*f.tensor), c.offset == 0x4000) << c.what;
    isa::V31Store store;
    SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, false);
    EXPECT_EQ(store.GetDdrAddress(), (0x1000 + c.offset) / 16) << c.what;
    isa::V31Load load;
    SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, false);
    EXPECT_EQ(load.GetDdrAddress(), (0x1000 + c.offset) / 16) << c.what;
  }
}

TEST(DdrPaddingOffsetTest, CountsTheLeadingPaddingOfTheLayout) {
  auto tensor = testing::MakeFeature("t", {1, 8, 64, 16}, ELEMENT_TYPE_INT16);
  tensor->attributes->ddr_padding = {1, 2, 3, 4};
  // C is aligned to 32 while the tensor has 16, so the cases show that the aligned dimensions are
  // the ones counted. Two rows of 64 and one column give 129 positions; the padding values 3 and 4
  // do not enter.
  const T4<uint32_t> aligned{1, 8, 64, 32};
  struct Case {
    uint32_t layout;
    int32_t elements;
  };
  const Case cases[] = {{206, 2 * 64 + 1},        {208, 2 * 64 + 1}, {212, (2 * 64 + 1) * 32},
                        {214, (2 * 64 + 1) * 32}, {209, 0},          {13, 0}};
  for (const Case& c : cases) {
    tensor->attributes->layout = c.layout;
    // Elements are INT16, hence the factor 2: layout 206 gives 258 bytes, layout 212 gives 129 *
    // 32 * 2 = 8256.
    EXPECT_EQ(tensor->GetDdrPaddingOffset(aligned), c.elements * 2) << c.layout;
  }
  tensor->attributes->layout = 14;
  EXPECT_EQ(tensor->GetDdrPaddingOffset(aligned), static_cast<int32_t>((2 * 64 + 1) * tensor->GetDdrBlockDim().c * 2));
}

TEST(DdrOperandTest, TheOffsetFieldHoldsTwoGigabytes) {
  TransferFixture f;
  isa::V31Store store;
  // 134217727 is the largest value of a signed 28-bit field. Times 16 it is 2147483632, the last
  // bus word below 2 GB.
  f.tensor->attributes->ddr_index = 134217727 * 16;
  SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, false);
  EXPECT_EQ(store.GetDdrAddress(), 134217727);
  // The explicit offset adds one word, so the plain sum passes its check and the second write is
  // refused at 134217728. This is a refused model, not an internal error, hence the exit code
  // instead of a signal.
  f.store->first_ddr_offset_in_root = 16;
  f.tensor->attributes->ddr_index = 134217727 * 16;
  const ChildResult result =
      RunInChild([&] { SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, false); });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "unsupported model: The address of ddr should not exceed 2GB\n");
}

TEST(DdrOperandTest, RegisterFailures) {
  TransferFixture f;
  isa::V31Load load;
  isa::V31Store store;
  // No record of a candidate type.
  f.march.infos[f.load->id] = {Info(kRegisterPmu)};
  // kRegisterPmu is a candidate just for a load in one of the pyramid modes, so this load finds no
  // record and stops before a register is looked up.
  ExpectInternal([&] { SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, false); },
                 "reg_info.type != REGISTER_EMPTY");
  // A register number the field cannot take.
  f.march.infos[f.load->id] = {Info(kRegisterHeap)};
  f.registers[Info(kRegisterHeap)] = 12;
  ExpectInternal([&] { SetLoadDdrOperand(f.march, *f.load, f.registers, *f.tensor, load, false); }, "v <= 11");
  // Two records a store may use.
  f.march.infos[f.store->id] = {Info(kRegisterOutput), Info(kRegisterIntermediate)};
  ExpectInternal([&] { SetStoreDdrOperand(f.march, *f.store, f.registers, *f.tensor, store, false); },
                 "internal error: multiple register info with given type");
  // A filter whose input is its output.
  auto filter = testing::MakeTestInst(FILTER, "filter", {f.tensor}, {f.tensor});
  // The tensor is found on both sides, which leaves its register ambiguous; the check fails before
  // the records are searched.
  f.march.infos[filter->id] = {Info(kRegisterOutput)};
  ExpectInternal([&] { SetStoreDdrOperand(f.march, *filter, f.registers, *f.tensor, store, false); },
                 "internal error: invalid register for filter.");
}

TEST(DdrOperandTest, FilterUsesTheRegisterOfItsSide) {
  TransferFixture f;
  auto in = testing::MakeFeature("in");
  in->attributes->ddr_index = 0x200;
  auto filter = testing::MakeTestInst(FILTER, "filter", {in}, {f.tensor});
  f.march.infos[filter->id] = {Info(kRegisterInst), Info(kRegisterOutput)};
  // Distinct numbers show which side was chosen: the load of the input takes 5, the store of the
  // output 6.
  f.registers[Info(kRegisterInst)] = 5;
  f.registers[Info(kRegisterOutput)] = 6;
  isa::V31Load load;
  // A FILTER is handled before the LoadStoreInst steps, so the setter writes base plus offset
  // directly, with no explicit or running offset: 0x200 / 16 is word 32.
  SetLoadDdrOperand(f.march, *filter, f.registers, *in, load, false);
  EXPECT_EQ(load.GetAddressRegister(), 5u);
  EXPECT_EQ(load.GetDdrAddress(), 0x200 / 16);
  isa::V31Store store;
  SetStoreDdrOperand(f.march, *filter, f.registers, *f.tensor, store, false);
  EXPECT_EQ(store.GetAddressRegister(), 6u);
  EXPECT_EQ(store.GetDdrAddress(), 0x1000 / 16);
}

}  // namespace
}  // namespace qxdk

// The shared fixtures of the second-generation generator tests and the doubles of the transfer
// registers of the back end (the phase-2 register lookups are not built yet).
#include "backend/assembler/tests/v31_test_support.h"

#include <gtest/gtest.h>

#include "backend/assembler/v31_ddr_address.h"
#include "backend/transfer_registers.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace v31_test {

// Groups are counted in the tensor's own block width, so equal group numbers of two layouts can
// name different slices: group 2 starts at slice 32 for a width of 16, but at slice 64 for a width
// of 32.
std::shared_ptr<Tensor> PlacedFeature(const V31Config& config, const std::string& name, const T4<uint32_t>& dims,
                                      uint32_t series, uint32_t group, uint32_t groups, uint32_t element_type) {
  // Element types not named here are sized as 8 bits.
  const uint32_t bits = element_type == ELEMENT_TYPE_INT4    ? 4
                        : element_type == ELEMENT_TYPE_INT16 ? 16
                        : element_type == ELEMENT_TYPE_INT32 ? 32
                                                             : 8;
  const uint32_t layout = config.GetLayoutBySeries(series, bits);
  std::shared_ptr<Tensor> t = testing::MakeSramTensor(name, dims, layout, element_type);
  const uint32_t width = TensorBlockUnits(*t, config);
  t->sram_range = SramRange(width, config.slice_height, group * width, groups);
  // The position must name the same first slice as the range above.
  t->sram_position = SramPosition(static_cast<int32_t>(group * width), 0);
  t->attributes->ddr_index = 0;
  return t;
}

std::shared_ptr<Tensor> PlacedTensor(const V31Config& config, const std::string& name, int32_t kind,
                                     const T4<uint32_t>& dims, uint32_t layout, uint32_t group, uint32_t element_type) {
  std::shared_ptr<Tensor> t = testing::MakeSramTensor(name, dims, layout, element_type);
  t->SetTensorType(kind);
  const uint32_t width = TensorBlockUnits(*t, config);
  // The start is a multiple of the march's fixed width, not of the tensor's own: group 2 is slice
  // 64 on doraq, whatever the layout.
  const uint32_t first = group * (config.march == kMarchV31 ? 32 : 16);
  t->sram_range = SramRange(width, config.slice_height, first, 1);
  t->sram_position = SramPosition(static_cast<int32_t>(first), 0);
  t->attributes->ddr_index = 0;
  return t;
}

// The map is keyed by the Inst's address and lives as long as the process, so an entry stays, even
// after its Inst is gone, until a test removes it.
std::map<const Inst*, std::vector<RegisterRequirement>>& RegisterInfos() {
  static std::map<const Inst*, std::vector<RegisterRequirement>> infos;
  return infos;
}

// The division drops the remainder: a ddr_index of 40 gives 2.
int64_t DoubleDdrAddress(const Tensor& tensor) { return int64_t{tensor.attributes->ddr_index} / 16; }

void ExpectComplete(const isa::V31BInstList& list) {
  for (const auto& word : list) {
    if (word == nullptr) continue;
    EXPECT_TRUE(word->AllFieldsAreSet()) << word->GetName();
    uint8_t bytes[8];
    word->Encode(bytes);
    uint64_t encoded = 0;
    // Byte 0 is the lowest: going down from byte 7, bytes 01 02 followed by zeros rebuild 0x0201,
    // which must equal the word encoded in one step.
    for (int i = 7; i >= 0; --i) encoded = encoded << 8 | bytes[i];
    EXPECT_EQ(encoded, word->EncodeWord()) << word->GetName();
  }
}

std::vector<std::string> Names(const isa::V31BInstList& list) {
  std::vector<std::string> names;
  // Null entries keep their place, so an index here is also the word's index in the list.
  for (const auto& word : list) names.push_back(word == nullptr ? "" : word->GetName());
  return names;
}

}  // namespace v31_test

// ---- Doubles of backend/transfer_registers.h ----

RegisterRequirement GetRegisterInfoOfTypes(const MarchConfig& march, const Inst& inst,
                                           const std::vector<int32_t>& types) {
  // The order of the types is their priority: the first with a record wins.
  for (int32_t type : types) {
    const RegisterRequirement r = FindRegisterInfoByType(march, inst, type);
    if (r.kind != kRegisterEmpty) return r;
  }
  return {};
}

RegisterRequirement FindRegisterInfoByType(const MarchConfig&, const Inst& inst, int32_t type) {
  // A find, not an index, so that asking about an unlisted Inst adds no entry.
  const auto it = v31_test::RegisterInfos().find(&inst);
  if (it == v31_test::RegisterInfos().end()) return {};
  for (const RegisterRequirement& r : it->second) {
    if (r.kind == type) return r;
  }
  return {};
}

void SetStoreDdrOperand(const MarchConfig&, const Inst&, const RegisterIndexMap&, const Tensor& tensor,
                        isa::V31Store& record, bool) {
  record.SetAddressRegister(0);
  v31::SetDdrAddress(record, v31_test::DoubleDdrAddress(tensor));
  record.SetAbsoluteAddress(false);
}

void SetLoadDdrOperand(const MarchConfig&, const Inst& inst, const RegisterIndexMap&, const Tensor& tensor,
                       isa::V31Load& record, bool flag) {
  record.SetAddressRegister(0);
  // With the flag set the tensor is ignored: a region written from W 48 gives address 3.
  v31::SetDdrAddress(record, flag ? inst.GetOutputWrittenRoi().coord.w / 16 : v31_test::DoubleDdrAddress(tensor));
  record.SetAbsoluteAddress(false);
}

}  // namespace qxdk

// The base-address registers of second-generation transfers: the register record of a wanted
// type, and the register and DDR offset fields of the load and store words.
#include "backend/transfer_registers.h"

#include <cstdint>
#include <set>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"
#include "inst/tensor_attributes.h"
#include "march/interface/march_config.h"
#include "march/interface/support_rules.h"

namespace qxdk {
namespace {

constexpr int32_t kNoExplicitOffset = 2147483647;
constexpr int64_t kMinDdrWords = -134217728;
constexpr int64_t kMaxDdrWords = 134217727;

// `bytes` in bus words; a remainder is the report of DivExactly.
int64_t BusWords(int64_t bytes, uint32_t bus_width) {
  if (bytes % bus_width != 0) detail::ReportNotDivisible(QXDK_SOURCE_ID, __LINE__, bytes, bus_width);
  return bytes / bus_width;
}

// Writes `words` through the record's offset setter. An offset the signed 28-bit field cannot
// hold ends the compile as an unsupported model: the device addresses at most 2 GB of DDR.
template <typename Record>
void SetDdrWords(Record& record, int64_t words) {
  if (words < kMinDdrWords || words > kMaxDdrWords) {
    RefuseByRule(SupportRuleId::kDdrAddressBeyond2GiB, "The address of ddr should not exceed 2GB");
  }
  record.SetDdrAddress(static_cast<int32_t>(words));
}

const Tensor& RootOf(const Tensor& tensor) { return *tensor.GetParentOrSelf(); }

// The candidate register types of a transfer of `tensor` by `inst`; a FILTER uses the register of
// its input side or of its output side, as `tensor` is its input or its output.
std::vector<int32_t> CandidateTypes(const Inst& inst, const Tensor& tensor, std::vector<int32_t> types) {
  if (inst.GetType() != FILTER) return types;
  int found = 0;
  for (const auto& input : inst.inputs) {
    if (input.get() == &tensor) {
      ++found;
      types = {kRegisterInst};
    }
  }
  for (const auto& output : inst.outputs) {
    if (output.get() == &tensor) {
      ++found;
      types = {kRegisterOutput, kRegisterIntermediate};
    }
  }
  if (found != 1) QXDK_INTERNAL_ERROR("invalid register for filter.");
  return types;
}

// Steps shared by both setters, up to the DDR byte offset of the transfer's first element within
// the tensor (before compression and explicit offsets). `load` tells the two setters apart.
struct DdrOperand {
  int64_t base = 0;
  int64_t offset = 0;
};

template <typename Record>
DdrOperand PrepareDdrOperand(const MarchConfig& march, const Inst& inst, const RegisterIndexMap& registers,
                             const Tensor& tensor, Record& record, bool flag, const std::vector<int32_t>& types,
                             bool load) {
  const RegisterRequirement info = GetRegisterInfoOfTypes(march, inst, CandidateTypes(inst, tensor, types));
  if (info.kind == kRegisterEmpty) FailAssertion("reg_info.type != REGISTER_EMPTY", QXDK_SOURCE_ID, __LINE__);
  const uint32_t v = registers.at(info);
  QXDK_ASSERT(v <= 11);
  record.SetAddressRegister(v);

  DdrOperand operand;
  operand.base = tensor.attributes->ddr_index;
  T4<int32_t> coord = inst.GetOutputWrittenRoi().coord;
  if (tensor.IsModelInput() && (tensor.attributes->input_source != kInputFromDdr || (load && flag) ||
                                tensor.attributes->real_dim_mapper.size() <= 4)) {
    coord.n = 0;
  }
  operand.offset = march.GetDdrByteOffset(tensor, coord.ToUnsigned(), false, false, true);
  // The store unit writes each N block of an encoded output as one stream: the 16-byte word of its
  // pair count, then up to a pair per element. The blocks lie that far apart, so a store of the
  // later blocks starts past the streams of the earlier ones.
  if (!load && march.rle_config.encoded_stores && RootOf(tensor).attributes->rle_encoded) {
    const int64_t block_bytes = march.GetTensorByteStrides(tensor, false).n;
    operand.offset = int64_t{coord.n} * (16 + 2 * block_bytes);
  }
  if (!load && flag) {
    const T4<int32_t> start =
        tensor.attributes->is_filter_output ? T4<int32_t>(coord.n, 0, 0, 0) : T4<int32_t>(0, 0, 0, 0);
    operand.offset = march.GetDdrByteOffset(tensor, start.ToUnsigned(), false, false, true);
  }
  const std::vector<uint32_t>& padding = tensor.attributes->ddr_padding;
  if (tensor.IsModelOutput() &&
      (padding.at(0) != 0 || padding.at(1) != 0 || padding.at(2) != 0 || padding.at(3) != 0)) {
    operand.offset += tensor.GetDdrPaddingOffset(march.GetLoadStoreAlignedDim(tensor));
  }
  return operand;
}

// Step shared by both setters for a transfer that is not a FILTER (and not a flagged load): the
// compressed piece's own offset, or the plain offset checked first, then the explicit offset.
template <typename Record>
void SetTransferOffset(const MarchConfig& march, const Inst& inst, const Tensor& tensor, Record& record,
                       DdrOperand operand) {
  const auto* transfer = dynamic_cast<const LoadStoreInst*>(&inst);
  if (transfer == nullptr) QXDK_INTERNAL_ERROR();
  // A compressed feature moves plain through the tensor's plain DDR strides: its pieces lie where
  // their coordinates put them, not at the running offsets of compressed pieces, which would make
  // the strided pieces overlap each other.
  if (MovesPacketCompressed(*transfer->GetSramTensor())) {
    const auto& offsets = RootOf(tensor).attributes->ddr_offsets;
    const auto it = offsets.find(transfer->GetSramRoi(march));
    if (it == offsets.end()) {
      QXDK_INTERNAL_ERROR("compressed normal feature offset_from_root_begin is not set when assembling.");
    }
    operand.offset = it->second;
  } else {
    SetDdrWords(record, BusWords(operand.base + operand.offset, march.bus_width));
  }
  const int64_t used =
      transfer->first_ddr_offset_in_root != kNoExplicitOffset ? transfer->first_ddr_offset_in_root : operand.offset;
  SetDdrWords(record, BusWords(operand.base + used, march.bus_width));
}

}  // namespace

RegisterRequirement GetRegisterInfoOfTypes(const MarchConfig& march, const Inst& inst,
                                           const std::vector<int32_t>& types) {
  const std::set<RegisterRequirement> infos = march.GetRequiredRegisters(inst);
  if (types.empty()) return RegisterRequirement{};
  for (const int32_t type : types) {
    if (type == kRegisterEmpty) QXDK_INTERNAL_ERROR("Invalid register type");
  }
  const RegisterRequirement* match = nullptr;
  for (const int32_t type : types) {
    for (const RegisterRequirement& info : infos) {
      if (info.kind != type || match == &info) continue;
      if (match != nullptr) QXDK_INTERNAL_ERROR("multiple register info with given type");
      match = &info;
    }
  }
  return match != nullptr ? *match : RegisterRequirement{};
}

RegisterRequirement FindRegisterInfoByType(const MarchConfig& march, const Inst& inst, int32_t type) {
  const std::set<RegisterRequirement> infos = march.GetRequiredRegisters(inst);
  const RegisterRequirement* match = nullptr;
  for (const RegisterRequirement& info : infos) {
    if (info.kind != type) continue;
    if (match != nullptr) QXDK_INTERNAL_ERROR("multiple register info with given type");
    match = &info;
  }
  return match != nullptr ? *match : RegisterRequirement{};
}

void SetStoreDdrOperand(const MarchConfig& march, const Inst& inst, const RegisterIndexMap& registers,
                        const Tensor& tensor, isa::V31Store& record, bool flag) {
  const DdrOperand operand =
      PrepareDdrOperand(march, inst, registers, tensor, record, flag,
                        {kRegisterUnnamed, kRegisterIntermediate, kRegisterHeap, kRegisterRam, kRegisterOutput}, false);
  if (inst.GetType() == FILTER) {
    SetDdrWords(record, BusWords(operand.base + operand.offset, march.bus_width));
  } else {
    SetTransferOffset(march, inst, tensor, record, operand);
  }
  record.SetAbsoluteAddress(false);
}

void SetLoadDdrOperand(const MarchConfig& march, const Inst& inst, const RegisterIndexMap& registers,
                       const Tensor& tensor, isa::V31Load& record, bool flag) {
  std::vector<int32_t> types = {kRegisterUnnamed, kRegisterIntermediate, kRegisterHeap, kRegisterRam,
                                kRegisterOutput,  kRegisterInput,        kRegisterParam};
  const isa::load_mode_t mode = record.GetLoadMode();
  if (mode == isa::load_mode_t::PYRAMID_WITH_CHROMA || mode == isa::load_mode_t::PYRAMID_LUMA_OR_NATIVE) {
    types.push_back(tensor.attributes->located_region == kRegisterParam ? kRegisterParam : kRegisterPmu);
  }
  const DdrOperand operand = PrepareDdrOperand(march, inst, registers, tensor, record, flag, types, true);
  if (inst.GetType() == FILTER) {
    SetDdrWords(record, BusWords(operand.base + operand.offset, march.bus_width));
  } else if (flag) {
    const auto* transfer = dynamic_cast<const LoadStoreInst*>(&inst);
    if (transfer != nullptr && transfer->first_ddr_offset_in_root != kNoExplicitOffset) QXDK_INTERNAL_ERROR();
    const int32_t v = inst.GetOutputWrittenRoi().coord.w;
    QXDK_ASSERT(v >= 0);
    SetDdrWords(record, BusWords(v, march.bus_width));
  } else {
    SetTransferOffset(march, inst, tensor, record, operand);
  }
  record.SetAbsoluteAddress(false);
}

}  // namespace qxdk

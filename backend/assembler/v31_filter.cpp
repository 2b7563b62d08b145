// The filter generator of the second generation: per position along N of the written region, the
// loads, stores and checks that carry the running count of written elements between DDR and the
// counter register, then the filter and store words of that position's tile.
#include <cstdint>
#include <string>

#include "backend/assembler/v31_generators.h"
#include "backend/transfer_registers.h"
#include "common/report.h"
#include "inst/detection_insts.h"
#include "inst/movement_insts.h"
#include "inst/structure_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk::v31 {
namespace {

constexpr int32_t kUnplacedDdrIndex = 2147483647;

/// The count tensor of position `n`: a detached int32 copy of one element of the output root,
/// one layout block wide, placed in DDR at the output's data of that position.
std::shared_ptr<Tensor> MakeCountTensor(const V31Config& config, const Tensor& output, int32_t n) {
  Tensor& root = *const_cast<Tensor*>(output.GetParentOrSelf());
  std::shared_ptr<Tensor> count = root.shared_from_this()->CreateChild(Roi({n, 0, 0, 0}, {1, 1, 1, 1}));
  count->DetachFromParent();
  if (!count->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  count->name = "filter_cnt_" + root.name;
  const bool narrow = config.march == kMarchV3E;
  const uint32_t width = narrow ? 32 : 64;
  TensorAttributes& a = *count->attributes;
  a.layout = narrow ? LAYOUT_NHWC_32C : LAYOUT_NHWC_64C;
  a.element_type = ELEMENT_TYPE_INT32;
  a.is_sram_needed = true;
  a.is_filter_output = false;
  a.packet_compressed = false;
  a.special_output = false;
  count->SetDefaultDimVectorMapper(true);
  count->SetRealDim({1, 1, 1, 1});
  count->SetAlignedDim({1, 1, 1, width});
  a.min_loadstore_alignment = {1, 1, 1, width};
  a.min_sram_layout_alignment = {1, 1, 1, width};
  a.ddr_dim = {1, 1, 1, width};
  // The place in the DDR region is what the load and store words address from: the root's place
  // plus the byte offset of position n. A root without a place, or a place past the field's range,
  // would wrap instead of failing.
  const int32_t root_place = root.attributes->ddr_index;
  if (root_place == kUnplacedDdrIndex) QXDK_INTERNAL_ERROR(root.GetDescription(), " has no DDR place");
  const int64_t place =
      int64_t{root_place} + config.GetDdrByteOffset(output, {static_cast<uint32_t>(n), 0, 0, 0}, false, false, false);
  if (place >= kUnplacedDdrIndex) QXDK_INTERNAL_ERROR("the count of ", root.GetDescription(), " lies past 2 GB");
  a.ddr_index = static_cast<int32_t>(place);
  return count;
}

void Append(V31BInstList* list, const V31BInstList& words) { list->insert(list->end(), words.begin(), words.end()); }

/// The words of `inst`, then those of its check.
void AppendWithCheck(const V31Config& config, const std::shared_ptr<Inst>& inst, const RegisterIndexMap& registers,
                     V31BInstList (*generator)(const V31Config&, const Inst&, const RegisterIndexMap&),
                     V31BInstList* list) {
  Append(list, generator(config, *inst, registers));
  const auto check = MakeInst<CheckInst>(inst->name + "_check", inst);
  Append(list, assemble_check(config, *check, registers));
}

bool EqualExceptH(const T4<int32_t>& a, const T4<int32_t>& b) { return a.n == b.n && a.w == b.w && a.c == b.c; }

}  // namespace

V31BInstList assemble_filter(const V31Config& config, const Inst& inst, const RegisterIndexMap& registers,
                             V31FilterRecords& records) {
  const auto* filter_inst = dynamic_cast<const FilterInst*>(&inst);
  QXDK_ASSERT(filter_inst);
  const Tensor* output_root_tensor = inst.GetOutput(0)->GetParentOrSelf();
  QXDK_ASSERT(output_root_tensor->attributes->is_filter_output);
  const std::shared_ptr<Inst> clone = inst.Clone();

  const Roi written = inst.GetOutputWrittenRoi();
  // The regions of every input, then of the output.
  const std::vector<Roi> inputs_output_roi = inst.InferInputRoisBackward({written});
  QXDK_ASSERT(inputs_output_roi.size() == inst.GetInputOutputNumber());

  V31BInstList list;
  for (uint32_t i = 0; i < written.size.n; ++i) {
    const int32_t n = written.coord.n + static_cast<int32_t>(i);
    const std::shared_ptr<Tensor> count = MakeCountTensor(config, *inst.GetOutput(0), n);
    // The count passes through SRAM in the filter's count buffer, its third input.
    if (inst.GetInputNumber() > 2) {
      count->sram_range = inst.GetInput(2)->sram_range;
      count->sram_position = inst.GetInput(2)->sram_position;
    }

    const std::shared_ptr<Inst> load = MakeLoadInst("load_" + count->name, count);
    AppendWithCheck(config, load, registers, &assemble_load, &list);
    const Roi whole({0, 0, 0, 0}, {1, 1, 1, 1});
    auto to_gpr = MakeInst<StoreInst>("store_cnt_" + count->name + "_to_gpr", count);
    to_gpr->store_flag = 4;
    to_gpr->SetOutputWrittenRoi(whole);
    AppendWithCheck(config, to_gpr, registers, &assemble_store, &list);
    auto by_gpr = MakeInst<StoreInst>("set_cnt_" + count->name + "_by_gpr", count);
    by_gpr->store_flag = 5;
    by_gpr->SetOutputWrittenRoi(whole);
    AppendWithCheck(config, by_gpr, registers, &assemble_store, &list);

    // The tile of position n: every tensor a child of its root over the tile's region, in the
    // SRAM place of the tensor it replaces.
    Roi tile = written;
    tile.coord.n = n;
    tile.size.n = 1;
    for (uint32_t t = 0; t < inst.GetInputOutputNumber(); ++t) {
      Tensor* tensor = inst.GetInputOutput(t);
      Roi region = inputs_output_roi[t];
      region.coord.n = n;
      region.size.n = 1;
      Tensor& root = *const_cast<Tensor*>(tensor->GetParentOrSelf());
      std::shared_ptr<Tensor> new_t = root.shared_from_this()->CreateChild(region);
      QXDK_ASSERT(new_t);
      new_t->sram_range = tensor->sram_range;
      new_t->sram_position = tensor->sram_position;
      if (t < inst.GetInputNumber()) {
        clone->inputs[t] = new_t;
      } else {
        clone->outputs[t - inst.GetInputNumber()] = new_t;
      }
    }
    clone->SetOutputWrittenRoi(tile);

    const tinfo in0 = MakeTensorInfo(config, *clone, *clone->GetInput(0));
    const tinfo in1 = MakeTensorInfo(config, *clone, *clone->GetInput(1));
    auto store = std::make_shared<isa::V31Store>();
    SetStoreDdrOperand(config, *clone, registers, *clone->GetOutput(0), *store, true);
    store->SetStoreMode(isa::store_mode_t::MODE_3);
    store->SetCompressedSize(0);

    auto filter = std::make_shared<isa::V31Filter>();
    filter->SetFilterValueA(filter_inst->threshold);
    filter->SetFilterValueB(static_cast<uint32_t>(tile.coord.h));
    filter->SetFilterValueC(static_cast<uint32_t>(tile.coord.w));
    const auto current_filter_msg = std::make_pair(output_root_tensor->id, tile.coord.n);
    const auto found = records.find(current_filter_msg);
    bool first_write = false;
    if (found == records.end()) {
      records.emplace(current_filter_msg, tile.coord);
      first_write = true;
    } else {
      if (filter_inst->option_c != 0) {
        const T4<int32_t>& old_coord = found->second;
        const T4<int32_t>& new_coord = tile.coord;
        QXDK_ASSERT(EqualExceptH(old_coord, new_coord));
        QXDK_ASSERT(old_coord.h < new_coord.h && "Filter should generate inst by order");
      }
      found->second = tile.coord;
    }
    filter->SetFilterFlag(first_write);
    // The mode picks which of the two scores of a position is held to the threshold: the filters
    // after a channel max compare its second, the maximum (the first is the channel it came from).
    QXDK_ASSERT(filter_inst->option_b <= 1);
    filter->SetFilterMode(filter_inst->option_b);

    list.push_back(MakeTensorStride(in0));
    list.push_back(MakeTensorRange(in1));
    list.push_back(MakeTensorSize(in1));
    list.push_back(MakeTensorStride(in1));
    list.push_back(MakeTensorRange(in0));
    list.push_back(store);
    list.push_back(filter);
  }
  return list;
}

}  // namespace qxdk::v31

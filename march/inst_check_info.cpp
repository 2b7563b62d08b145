// The check record of an Inst and the number of values a channel maximum writes per group: the
// shared bodies, and the second generation's own count.
#include "common/numeric.h"
#include "inst/inst.h"
#include "inst/inst_check_record.h"
#include "inst/load_store_inst.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/march_config_common.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {

void MarchConfigCommon::FillInstCheckInfo(const Inst& inst, InstCheckRecord* record) const {
  if (inst.HasComputation()) {
    const Inst& source = inst.original_inst != nullptr ? *inst.original_inst : inst;
    record->source_layer_name = source.name;
    record->source_layer_id = static_cast<uint64_t>(source.id);
  }
  if (inst.GetType() == LOAD || inst.GetType() == STORE) {
    const auto& load_store = dynamic_cast<const LoadStoreInst&>(inst);
    // The transfer's compression flag, which also says whether sparsity is recorded.
    record->load_store_flag = load_store.fake_compression;
    if (load_store.fake_compression != 0) {
      record->sparse = load_store.GetSramTensor()->attributes->compression_ratio_low > 0.2 ? 1 : 0;
    }
  }
  record->check_size_low = static_cast<uint16_t>(record->check_size & 0xFFFFu);
}

void Q7Q7AConfig::FillInstCheckInfo(const Inst& inst, InstCheckRecord* record) const {
  if (inst.GetType() == MOVE_TENSOR && inst.GetOutput()->GetElementByteSize() != 1) return;
  MarchConfigCommon::FillInstCheckInfo(inst, record);
}

uint32_t MarchConfigCommon::GetChannelMaxOutputsPerGroup(const Inst& inst) const {
  return DivExactly<uint32_t>(8, inst.GetOutput(0)->GetElementByteSize());
}

uint32_t V31Config::GetChannelMaxOutputsPerGroup(const Inst& inst) const {
  const auto& channel_max = dynamic_cast<const ChannelMaxInst&>(inst);
  return channel_max.return_choice == ChannelMaxInst::INDEX_AND_VALUE ? 2 : 1;
}

}  // namespace qxdk

// The model runners' input preparation: the input set-up, the empty set and the stage views.
#include "tools/runner/model_inputs.h"

#include "common/report.h"

namespace qxdk {

void setupModelInputs(modelInputTables& tables, const cmdOptions& options, uint32_t model_index,
                      const std::string& model_name, const qxrt_feature_handle_t* inputs, uint32_t input_count,
                      const qxrt_global_config_t& hooks) {
  (void)tables;
  (void)options;
  (void)model_index;
  (void)model_name;
  (void)inputs;
  (void)input_count;
  (void)hooks;
  QXDK_NOT_IMPLEMENTED("setupModelInputs");
}

void saveStageInputs(savedInputMap& saved, const qxrt_ri_input_info_t* records, uint32_t count) {
  (void)saved;
  (void)records;
  (void)count;
  QXDK_NOT_IMPLEMENTED("saveStageInputs");
}

void releaseStageInputs(savedInputMap& saved) {
  (void)saved;
  QXDK_NOT_IMPLEMENTED("releaseStageInputs");
}

void fillStageInput(uint64_t destination, uint64_t saved_copy, qxrt_feature_handle_t feature, const int32_t shape[4],
                    const stageRoi& roi) {
  (void)destination;
  (void)saved_copy;
  (void)feature;
  (void)shape;
  (void)roi;
  QXDK_NOT_IMPLEMENTED("fillStageInput");
}

void restoreStageInputs(const savedInputMap& saved, qxrt_model_handle_t model, uint32_t stage,
                        const std::vector<const qxrt_ri_input_info_t*>& records,
                        const std::vector<uint32_t>& batch_counts) {
  (void)saved;
  (void)model;
  (void)stage;
  (void)records;
  (void)batch_counts;
  QXDK_NOT_IMPLEMENTED("restoreStageInputs");
}

}  // namespace qxdk

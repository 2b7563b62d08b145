// qxdk-pred's input files: matched with the model inputs as qxdk-sim matches them, each file read
// whole into its input's batch or frame.
#include "tools/pred/pred_inputs.h"

#include <cstring>

#include "common/report.h"
#include "reference/values.h"
#include "tools/sim/sim_options.h"

namespace qxdk {

ShapeNhwc NhwcOfShape(const std::vector<uint32_t>& shape) {
  uint32_t dims[4] = {1, 1, 1, 1};
  const size_t rank = shape.size();
  for (size_t i = 0; i < rank && i < 3; ++i) dims[3 - i] = shape[rank - 1 - i];
  for (size_t i = 0; i + 3 < rank; ++i) dims[0] *= shape[i];
  return {dims[0], dims[1], dims[2], dims[3]};
}

reference::TensorValues ReadPredInputs(const std::vector<std::string>& files,
                                       const std::vector<std::shared_ptr<qxir::Tensor>>& inputs) {
  for (const std::string& file : files) {
    if (IsImageFileName(file)) QXDK_NOT_BUILT_YET("qxdk-pred: image input files (.yuv, .y)");
  }
  std::vector<ModelInputInfo> infos;
  for (const auto& input : inputs) {
    const qxir::Tensor::element_type_t type = input->element_type;
    if (type >= qxir::Tensor::INT1 && type <= qxir::Tensor::UINT4)
      QXDK_NOT_BUILT_YET("qxdk-pred: input files of element types narrower than a byte");
    if (reference::ElementBytes(type) == 0) {
      ReportErrorAndExit("model input ", input->name, " has no element type whose values a file can hold");
    }
    infos.push_back({NhwcOfShape(input->shape), 0});
  }
  const std::vector<InputFileRecord> records = BuildInputFileRecords(files, infos, ImageOptions{});
  // One file per input holds the whole batch; otherwise each file is one frame.
  const bool whole_batches = files.size() == inputs.size();

  reference::TensorValues values;
  std::vector<qxir::Tensor*> filled;
  for (const auto& input : inputs) {
    qxir::Tensor value = *input;
    value.data.assign(reference::ElementCount(input->shape) * reference::ElementBytes(input->element_type), 0);
    filled.push_back(&values.insert_or_assign(input->name, std::move(value)).first->second);
  }
  for (const InputFileRecord& record : records) {
    qxir::Tensor& value = *filled.at(record.input_index);
    const size_t batch_bytes = value.data.size();
    const uint32_t frames = infos[record.input_index].valid.n;
    const size_t bytes = whole_batches ? batch_bytes : batch_bytes / frames;
    const std::vector<uint8_t> read = ReadWholeFile(record.path, {bytes});
    if (bytes != 0) std::memcpy(value.data.data() + record.batch_index * bytes, read.data(), bytes);
  }
  return values;
}

}  // namespace qxdk

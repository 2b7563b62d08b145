// A layer's tensor list converted into instruction-level tensors.
#include "compiler/convert/tensor_list_conversion.h"

#include "common/report.h"

namespace qxdk {

// Wraps ConvertTensor as a TensorConversion and leaves the checks and the loop to the other
// overload. The empty dims select the default mapping of each role and keep cached tensors from
// being remapped.
std::vector<std::shared_ptr<Tensor>> ConvertTensorList(ConvertQXIR& converter,
                                                       const std::vector<std::shared_ptr<qxir::Tensor>>& tensors,
                                                       const std::vector<int32_t>& modes,
                                                       const std::string& layer_name) {
  // Capturing by reference is enough, since the lambda is used only during this call.
  const TensorConversion convert = [&converter](const std::shared_ptr<qxir::Tensor>& tensor, int32_t mode) {
    return ConvertTensor(converter, tensor, static_cast<TensorRole>(mode), {});
  };
  return ConvertTensorList(convert, tensors, modes, layer_name);
}

std::vector<std::shared_ptr<Tensor>> ConvertTensorList(const TensorConversion& convert,
                                                       const std::vector<std::shared_ptr<qxir::Tensor>>& tensors,
                                                       const std::vector<int32_t>& modes,
                                                       const std::string& layer_name) {
  // More modes than tensors shows a wrong call, so an empty tensor list never passes.
  if (modes.empty() || modes.size() > tensors.size()) QXDK_INTERNAL_ERROR();
  std::vector<std::shared_ptr<Tensor>> result;
  result.reserve(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    // Tested here because ConvertTensor answers null with null, which would put a hole into the
    // result.
    if (tensors[i] == nullptr) {
      ReportErrorAndExit("converting a nullptr of QXTensor, that should not be nullptr",
                         layer_name.empty() ? std::string() : " in " + layer_name);
    }
    // With modes {0, 1} and four tensors the modes used are 0, 1, 1, 1. back() is valid because an
    // empty list was refused above.
    result.push_back(convert(tensors[i], i < modes.size() ? modes[i] : modes.back()));
  }
  return result;
}

}  // namespace qxdk

// Fuzz target: qxdk-pred's input files, matched with the model inputs of a few fixture models and
// read into their values. The first byte picks the model, the second the number of files (1 to 4)
// and whether the first is named as an image; then each file is a length byte and that many bytes.
// Float inputs with a quantised form take either file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "qxir/tensor.h"
#include "tools/pred/pred_inputs.h"

namespace {

using Inputs = std::vector<qxdk::PredInput>;

std::shared_ptr<qxdk::qxir::Tensor> Input(const char* name, std::vector<std::uint32_t> shape,
                                          qxdk::qxir::Tensor::element_type_t type) {
  return std::make_shared<qxdk::qxir::Tensor>(name, std::move(shape), type);
}

const std::vector<Inputs>& Models() {
  using T = qxdk::qxir::Tensor;
  static const std::vector<Inputs> models = {
      {{Input("a", {1, 2, 2, 3}, T::INT8), nullptr}},
      {{Input("a", {2, 1, 2, 2}, T::INT16), nullptr}},                                                 // a batch of two
      {{Input("a", {2, 1, 1, 2}, T::UINT8), nullptr}, {Input("b", {2, 1, 1, 1}, T::INT32), nullptr}},  // frames
      {{Input("a", {3, 2, 1, 1, 1}, T::F32), nullptr}},  // five dims, n = 6
      {{Input("a", {4}, T::INT4), nullptr}},
      {{Input("a", {1, 0, 2, 2}, T::INT8), nullptr}},  // no elements
      // Quantised forms: int8 frames of a float batch, and an int32 form of the float's size.
      {{Input("a", {2, 1, 2, 1}, T::F32), Input("a_q", {2, 1, 2, 1}, T::INT8)},
       {Input("b", {2, 1, 1, 2}, T::F32), Input("b_q", {2, 1, 1, 2}, T::INT32)}},
  };
  return models;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  qxdk::fuzz::ByteReader bytes{data, size};
  const Inputs& inputs = Models()[bytes.Byte() % Models().size()];
  const std::uint8_t files_byte = bytes.Byte();
  const std::size_t count = 1 + files_byte % 4;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = bytes.Byte();
    std::vector<std::uint8_t> contents;
    for (std::size_t k = 0; k < length && bytes.at < bytes.size; ++k) contents.push_back(bytes.Byte());
    const std::string name = "in" + std::to_string(i) + (i == 0 && (files_byte & 0x80) != 0 ? ".y" : ".bin");
    files.push_back(qxdk::fuzz::WriteScratchFile(name, contents.data(), contents.size()));
  }
  try {
    const qxdk::reference::TensorValues values = qxdk::ReadPredInputs(files, inputs);
    // Every input is filled to its own size, in one of its forms.
    for (const qxdk::PredInput& input : inputs) {
      auto found = values.find(input.tensor->name);
      if (found == values.end() && input.quantised) found = values.find(input.quantised->name);
      if (found == values.end() || found->second.shape != input.tensor->shape) __builtin_trap();
    }
  } catch (const qxdk::UserError&) {
    // A refused file or count, or a form not read yet.
  }
  return 0;
}

// The inputs of a layer IR model file: the tensors that some layer reads, that carry no constant
// data and that no layer writes.
#include <algorithm>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <set>

#include "common/report.h"
#include "compiler/command_line_steps.h"
#include "qxir/constant_bytes.h"
#include "qxir/layer_archive.h"

namespace qxdk {

namespace {

// The files the toolkit writes after the compiler (packed models and their pieces) open with a
// 16-byte magic: '#', three letters of the march, the kind's letters, '#' up to the end. A layer IR
// model opens with a layer count, so its first byte is never '#'. The letters of such a file, or
// empty for any other content.
std::string ToolkitFileLetters(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[16] = {};
  if (!in.read(magic, sizeof(magic)) || magic[0] != '#') return "";
  std::string letters;
  for (size_t i = 4; i < sizeof(magic) && magic[i] >= 'a' && magic[i] <= 'z'; ++i) letters += magic[i];
  for (size_t i = 4 + letters.size(); i < sizeof(magic); ++i) {
    if (magic[i] != '#') return "";
  }
  return letters;
}

}  // namespace

std::vector<std::vector<int32_t>> ReadQxirModelInputShapes(const std::string& model_file) {
  std::vector<std::shared_ptr<qxir::Layer>> model;
  try {
    qxir::LoadQxirModelFile(model_file, model);
  } catch (const qxir::ConstantBytesError& e) {
    ReportErrorAndExit(e.what());  // the archive is whole; its text names the file and the constant
  } catch (const std::exception& e) {
    // Read as a layer IR model, a compiled file fails on a length of many gigabytes: name what
    // the file is instead.
    const std::string letters = ToolkitFileLetters(model_file);
    if (letters == "qxm") {
      ReportErrorAndExit("Deserialize qxir file ", model_file,
                         " failed! It is a packed model (.qxm), not a QXDK IR model (.qxir)");
    }
    if (!letters.empty()) {
      ReportErrorAndExit("Deserialize qxir file ", model_file, " failed! It is a compiled ", letters,
                         " file, not a QXDK IR model (.qxir)");
    }
    ReportErrorAndExit("Deserialize qxir file ", model_file, " failed! ", e.what());
  }
  // Candidates in first-use order; the set only answers membership.
  std::vector<const qxir::Tensor*> candidates;
  std::set<const qxir::Tensor*> seen;
  std::set<const qxir::Tensor*> written;
  for (const auto& layer : model) {
    if (layer == nullptr) continue;
    for (const auto& tensor : layer->input_tensors) {
      if (tensor == nullptr || !tensor->data.empty()) continue;  // weights carry constant data
      if (seen.insert(tensor.get()).second) candidates.push_back(tensor.get());
    }
    for (const auto& tensor : layer->output_tensors) written.insert(tensor.get());
  }
  std::vector<std::vector<int32_t>> shapes;
  for (const qxir::Tensor* tensor : candidates) {
    if (written.count(tensor)) continue;
    std::vector<int32_t> dims;
    for (uint32_t dim : tensor->shape) {
      // Shapes are held in 32-bit signed integers.
      if (dim > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        ReportErrorAndExit("Deserialize qxir file ", model_file, " failed! input ", tensor->name,
                           " has a dimension out of range: ", dim);
      }
      dims.push_back(static_cast<int32_t>(dim));
    }
    shapes.push_back(std::move(dims));
  }
  return shapes;
}

}  // namespace qxdk

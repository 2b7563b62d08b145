// Model archives: the guarded binary reader, the model readers and writers, and the version
// report. This module also pulls every family's kind registrations into each program using it.
#include "qxir/layer_archive.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/report.h"
#include "qxir/archive_impl.h"
#include "qxir/model_file_io.h"

// Registration lives next to each family's archive bodies; a static library would drop those
// modules from a program that never names a kind, so the reader references every one of them.
CEREAL_FORCE_DYNAMIC_INIT(qxir_tensor)
CEREAL_FORCE_DYNAMIC_INIT(qxir_conv_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_pool_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_elementwise_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_elementwise_quantized_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_elementwise_activation_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_elementwise_compare_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_matrix_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_shape_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_movement_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_movement_gather_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_lut_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_zoned_lut_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_roi_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_detection_layers)
CEREAL_FORCE_DYNAMIC_INIT(qxir_input_layers)

namespace qxdk::qxir {

void AbortIncompatibleVersion(const char* name, std::uint32_t registered, std::uint32_t version) {
  if (version == registered) {
    PrintToErrorStream("The latest version has not been processed, serialize error in ", name, "\n");
  } else {
    PrintToErrorStream("The class ", name, " with version ", registered, " cannot deserialize incompatible version ",
                       version, "\n");
  }
  std::cerr.flush();
  std::abort();
}

GuardedBinaryInputArchive::GuardedBinaryInputArchive(std::istream& stream)
    : cereal::BinaryInputArchive(stream), stream_(stream) {
  const std::istream::pos_type start = stream.tellg();
  if (start == std::istream::pos_type(-1)) return;  // not seekable: counts stay unbounded
  stream.seekg(0, std::ios::end);
  const std::istream::pos_type end = stream.tellg();
  stream.seekg(start);
  if (end == std::istream::pos_type(-1) || !stream) {
    stream.clear();
    stream.seekg(start);
    return;
  }
  end_ = static_cast<std::uint64_t>(static_cast<std::streamoff>(end));
  bounded_ = true;
}

std::uint64_t GuardedBinaryInputArchive::RemainingBytes() {
  const std::istream::pos_type here = stream_.tellg();
  if (!bounded_ || here == std::istream::pos_type(-1)) return UINT64_MAX;
  const auto position = static_cast<std::uint64_t>(static_cast<std::streamoff>(here));
  return position >= end_ ? 0 : end_ - position;
}

void GuardedBinaryInputArchive::DropTensorsOfLoadedLayers() {
  // The order does not matter: each layer only has its own lists emptied.
  for (const void* noted : layers_) {
    auto* layer = static_cast<Layer*>(const_cast<void*>(noted));
    layer->input_tensors.clear();
    layer->output_tensors.clear();
  }
}

void GuardedBinaryInputArchive::CheckCount(std::uint64_t count, std::uint64_t min_item_bytes) {
  const std::uint64_t remaining = RemainingBytes();
  if (remaining == UINT64_MAX || count <= remaining / min_item_bytes) return;
  throw cereal::Exception(
      FormatToString("Failed to read ", count, " elements from input stream! Only ", remaining, " bytes remain"));
}

namespace {

// A damaged archive can give a layer slot the object id of a tensor (or the reverse); the
// library would hand out the object under the wrong class. Every pointer must name an object
// that the reader built as that class. Wrong pointers are dropped before the report, since a
// tensor slot that names a layer could otherwise keep that layer alive through itself.
void CheckLoadedClasses(const GuardedBinaryInputArchive& ar, std::vector<std::shared_ptr<Layer>>& model) {
  std::string failure;
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (model[i] == nullptr) continue;
    if (!ar.IsLoadedLayer(model[i].get())) {
      if (failure.empty()) failure = FormatToString("Object id of layer record ", i, " does not name a layer");
      model[i].reset();
      continue;
    }
    for (auto* list : {&model[i]->input_tensors, &model[i]->output_tensors}) {
      for (auto& tensor : *list) {
        if (tensor != nullptr && !ar.IsLoadedTensor(tensor.get())) {
          if (failure.empty()) {
            failure = FormatToString("Object id of a tensor of layer record ", i, " does not name a tensor");
          }
          tensor.reset();
        }
      }
    }
  }
  if (!failure.empty()) throw cereal::Exception(failure);
}

}  // namespace

void ReadLayerListArchive(std::istream& stream, std::vector<std::shared_ptr<Layer>>& model) {
  if (stream.tellg() == std::istream::pos_type(-1)) {
    // A stream that cannot tell its position (a pipe) has no end to bound the counts by: it is
    // read whole first, so that no count can make the reader allocate more than the bytes that came.
    const std::string bytes = ReadModelStreamBytes(stream);
    MemoryStreamBuffer buffer(bytes.data(), bytes.size());
    std::istream in_memory(&buffer);
    ReadLayerListArchive(in_memory, model);
    return;
  }
  std::vector<std::shared_ptr<Layer>> layers;
  {
    GuardedBinaryInputArchive ar(stream);
    try {
      std::uint64_t count = 0;
      ar(count);
      // Every layer record takes at least its 4-byte type id.
      ar.CheckCount(count, 4);
      layers.resize(static_cast<std::size_t>(count));
      // Room for the reader's notes, within what the remaining bytes can hold (a real layer
      // record takes more than 32 bytes), so that a damaged count costs no more than the file.
      ar.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, ar.RemainingBytes() / 32)));
      for (auto& layer : layers) ar(layer);
      CheckLoadedClasses(ar, layers);
    } catch (...) {
      ar.DropTensorsOfLoadedLayers();
      throw;
    }
  }
  model = std::move(layers);
}

void LoadQxirModelFile(const std::string& path, std::vector<std::shared_ptr<Layer>>& model) {
  // The file is read whole first, so that the reader's position and end are pointers in memory;
  // an unopened file gives no bytes and fails at its first read with the library's short-read text.
  const std::string bytes = ReadModelFileBytes(path);
  MemoryStreamBuffer buffer(bytes.data(), bytes.size());
  std::istream stream(&buffer);
  ReadLayerListArchive(stream, model);
}

void WriteLayerListArchive(std::ostream& stream, const std::vector<std::shared_ptr<Layer>>& model) {
  cereal::BinaryOutputArchive ar(stream);
  ar(model);
}

void SaveQxirModelFile(const std::string& path, const std::vector<std::shared_ptr<Layer>>& model) {
  WriteFileReplacing(path, [&model](std::ostream& stream) { WriteLayerListArchive(stream, model); });
}

}  // namespace qxdk::qxir

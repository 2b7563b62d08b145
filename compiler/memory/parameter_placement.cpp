// PlaceParameters: bump placement of the parameters in first-use order, where a literal whose DDR
// image begins another parameter's image reads that parameter's bytes instead of its own.
#include "compiler/memory/parameter_placement.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/dense_index.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "compiler/memory/param_data.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

/// Orders tensors by creation, so that walks over the sharing map never follow addresses.
struct CreationOrder {
  // The map treats tensors with equal ids as one key, so two parameters in the sharing map must
  // never carry the same id.
  bool operator()(const Tensor* a, const Tensor* b) const { return a->id < b->id; }
};

/// The DDR images of the literals and their candidates, each rendered once per call.
class ImageCache {
 public:
  // The march configuration is kept by reference and must outlive the cache. PlaceParameters keeps
  // the cache as a local, so the images are freed when the call ends.
  ImageCache(const MarchConfig& march, NativeRoiConversion convert) : march_(march), convert_(convert) {}

  uint32_t SizeOf(const Tensor& tensor) const { return march_.GetTensorSramByteSize(tensor, true); }

  // Renders on the first request and returns the stored bytes afterwards. The returned reference
  // stays valid while other images are added, because an unordered_map does not move its elements
  // on a rehash; the comparison below holds two such references at once.
  const std::vector<uint8_t>& ImageOf(const Tensor& tensor) {
    auto [entry, added] = images_.try_emplace(&tensor);
    if (added) {
      // The buffer is zeroed to its full size before rendering, so bytes the writer does not touch
      // compare as zero.
      entry->second.assign(SizeOf(tensor), 0);
      WriteStoredDdrImage(tensor, entry->second.data(), entry->second.data() + entry->second.size(), convert_);
    }
    return entry->second;
  }

 private:
  const MarchConfig& march_;
  NativeRoiConversion convert_;
  std::unordered_map<const Tensor*, std::vector<uint8_t>> images_;
};

}  // namespace

void PlaceParameters(Compiler& compiler, bool use_compressed_size, const std::vector<std::shared_ptr<Inst>>& order) {
  // By tensor id: the tensors of the DDR list, looked up only; built at the first parameter.
  DenseIndex listed;
  bool listed_built = false;
  std::vector<Tensor*> parameters;
  DenseIndex seen;
  for (const auto& inst : order) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      Tensor* tensor = inst->GetInputOutput(i);
      if (tensor == nullptr) continue;
      // Views are reduced to their root, so a parameter read through several views is listed and
      // placed once.
      Tensor& root = *tensor->GetParentOrSelf();
      const int32_t kind = root.GetTensorType();
      if (kind == kTensorFeature || kind == kTensorSramBuffer) continue;
      if (!listed_built) {
        listed.Reserve(compiler.ddr_tensors.size());
        for (const auto& listed_tensor : compiler.ddr_tensors) listed.Insert(listed_tensor->id, 1);
        listed_built = true;
      }
      bool added = false;
      listed.Insert(root.id, 1, &added);
      if (added) compiler.ddr_tensors.push_back(root.shared_from_this());
      // Assembler buffers get onto the DDR list above but are not placed here.
      if (kind == kTensorAssemblerBuffer) continue;
      if (seen.Insert(root.id, 1, &added); added) parameters.push_back(&root);
    }
  }

  ImageCache images(*compiler.march_config, compiler.param_layout_conversion);
  std::vector<Tensor*> kept;
  std::map<Tensor*, Tensor*, CreationOrder> sharing;  // key reads its bytes from the value
  for (Tensor* tensor : parameters) {
    const uint32_t size = images.SizeOf(*tensor);
    // Only literals with bytes look for a partner. Other parameters are kept as they are, though a
    // later literal may still read from them or take them over.
    if (tensor->GetTensorType() != kTensorLiteral || size == 0) {
      kept.push_back(tensor);
      continue;
    }
    bool matched = false;
    for (auto candidate = kept.begin(); candidate != kept.end(); ++candidate) {
      Tensor* other = *candidate;
      const uint32_t other_size = images.SizeOf(*other);
      if (other->GetTensorType() == kTensorFeature || other->attributes->compressed != tensor->attributes->compressed ||
          other_size == 0 || other->GetElementType() != tensor->GetElementType()) {
        continue;
      }
      // The shorter image must come first in std::equal, which reads as many bytes from the second
      // range as the first one has. With equal sizes the later literal counts as the small one and
      // reads from the earlier tensor.
      const bool literal_is_larger = size > other_size;
      const std::vector<uint8_t>& small = images.ImageOf(literal_is_larger ? *other : *tensor);
      const std::vector<uint8_t>& large = images.ImageOf(literal_is_larger ? *tensor : *other);
      if (!std::equal(small.begin(), small.end(), large.begin())) continue;
      if (!literal_is_larger) {
        sharing[tensor] = other;
      } else {
        // A longer literal replaces the kept tensor it begins with. If A has 64 bytes and the
        // later B has 128 that start with A's, A leaves the kept list, B goes to its end and A
        // reads from B. The erase invalidates the iterator, so the loop must end in this pass.
        kept.erase(candidate);
        kept.push_back(tensor);
        // Tensors that read from the replaced one are pointed at the new literal. Their images
        // begin the replaced image and therefore the longer one too, and this keeps the map one
        // step deep.
        for (auto& [key, target] : sharing) {
          if (target == other) target = tensor;
        }
        sharing[other] = tensor;
      }
      matched = true;
      break;
    }
    if (!matched) kept.push_back(tensor);
  }

  for (Tensor* tensor : kept) {
    TensorAttributes& a = *tensor->attributes;
    if (a.located_region != kParamRegion) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " is not in param_region");
    // INT32_MAX marks a tensor without a place. Another value here means it was placed before, and
    // a second placement would give it two locations.
    if (a.ddr_index != INT32_MAX) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " is already placed");
    a.ddr_index = PlaceInRegion(compiler, use_compressed_size, *tensor, kParamRegion);
  }
  for (Tensor* tensor : parameters) {
    auto shared = sharing.find(tensor);
    if (shared != sharing.end()) {
      if (sharing.count(shared->second) != 0) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " shares a sharer");
      // The shared image begins at the first byte of the other, so both tensors have the same
      // start. This has to follow the loop above, which sets the index being copied.
      tensor->attributes->ddr_index = shared->second->attributes->ddr_index;
    } else if (tensor->attributes->ddr_index == INT32_MAX) {
      QXDK_INTERNAL_ERROR(tensor->GetDescription(), " has no place in param_region");
    }
  }
}

}  // namespace qxdk

// Compiler::BuildParameterImage: the final offsets of the parameters and the bytes of the
// parameter region.
#include "compiler/lowering/parameter_image.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_set>

#include "common/numeric.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/lowering/ddr_allocation.h"
#include "compiler/lowering/param_data.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "runtime/crc32.h"

namespace qxdk {

// Lays the parameters out in first-use order, writes their bytes into one buffer and gives each
// root tensor its final offset in ddr_index. BuildParameterImage first sums the aligned sizes as
// if nothing were shared, then writes each tensor at a cursor and asks DeduplicateParamData for an
// earlier identical range. On a hit the tensor takes the earlier offset, its own bytes are zeroed
// and the cursor stays, so the next tensor reuses the space. The copies table keeps the first
// range seen for a CRC, and a CRC match counts only when size and bytes are equal too.
uint32_t DeduplicateParamData(const std::vector<uint8_t>& image, ParamCopyTable& copies, uint32_t offset, uint32_t size,
                              const Tensor& tensor) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  // The sum is taken in 64 bits so that a large offset plus size cannot wrap and pass the check.
  if (static_cast<uint64_t>(offset) + size > image.size()) QXDK_INTERNAL_ERROR("Param data overflows array size");
  const uint32_t crc = Crc32(image.data() + offset, size);
  // try_emplace leaves an existing entry alone, so a range whose CRC collides with different
  // content is not recorded and later repeats of it are not shared.
  auto [entry, added] = copies.try_emplace(crc, ParamCopy{size, offset, crc, &tensor});
  if (added) return kNone;
  const ParamCopy& copy = entry->second;
  if (copy.size != size) return kNone;
  if (static_cast<uint64_t>(copy.offset) + copy.size > image.size()) {
    QXDK_INTERNAL_ERROR("Param data overflows array size");
  }
  return std::memcmp(image.data() + copy.offset, image.data() + offset, size) == 0 ? copy.offset : kNone;
}

std::vector<uint8_t> Compiler::BuildParameterImage() {
  const MarchConfig& march = *march_config;
  const uint64_t alignment = march.ddr_prefered_alignment;

  std::vector<Inst*> order;
  for (const CodegenState& segment : segments) {
    // Operators with a zero cpu_operator hold their instructions in funccall groups; the others
    // are read straight from the segment's own list.
    if (segment.cpu_operator == 0) {
      for (const FunccallRecord& group : segment.funccalls) {
        for (const auto& inst : group.insts) order.push_back(inst.get());
      }
    } else {
      for (const auto& inst : segment.insts) order.push_back(inst.get());
    }
  }
  std::unordered_set<const Tensor*> in_ddr;
  for (const auto& tensor : ddr_tensors) in_ddr.insert(tensor.get());
  std::vector<Tensor*> parameters;
  std::unordered_set<const Tensor*> seen;
  for (const Inst* inst : order) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      Tensor* tensor = inst->GetInputOutput(i);
      if (tensor == nullptr) continue;
      Tensor& root = *tensor->GetParentOrSelf();
      const int32_t kind = root.GetTensorType();
      if (kind == kTensorFeature || kind == kTensorSramBuffer) continue;
      // Assembler buffers join ddr_tensors here as well, but the next line keeps them out of the
      // image.
      if (in_ddr.insert(&root).second) ddr_tensors.push_back(root.shared_from_this());
      if (kind != kTensorAssemblerBuffer && seen.insert(&root).second) parameters.push_back(&root);
    }
  }

  uint64_t total = 0;
  for (const Tensor* tensor : parameters) {
    // Each sum is rounded up before the next size is added: with alignment 64, sizes 100 and 30
    // give 128 and then 192.
    total = AlignCeil<uint64_t>(total + march.GetTensorSramByteSize(*tensor, true), alignment);
  }
  if (total > UINT32_MAX) QXDK_INTERNAL_ERROR("the parameter image exceeds 32-bit offsets");
  std::vector<uint8_t> image(total, 0);
  ParamCopyTable copies;
  uint64_t cursor = 0;
  for (Tensor* tensor : parameters) {
    TensorAttributes& a = *tensor->attributes;
    if (a.located_region != kParamRegion) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " is not in param_region");
    if (a.ddr_byte_size != 0) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " has a DDR byte size already");
    if (!tensor->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    if (a.compressed) {
      if (tensor->GetTensorType() != kTensorWeight || tensor->GetElementType() != ELEMENT_TYPE_INT8) {
        QXDK_INTERNAL_ERROR("tensor", tensor->name, " must be int8 weight");
      }
      QXDK_NOT_IMPLEMENTED("BuildParameterImage of compressed weights");
    }
    // The padded size is what gets hashed and compared, so the padding must hold zeros for equal
    // tensors to match.
    const uint32_t size = AlignCeil<uint32_t>(march.GetTensorSramByteSize(*tensor, true), alignment);
    cursor = AlignCeil<uint64_t>(cursor, alignment);
    a.ddr_index = static_cast<int32_t>(cursor);
    WriteParameterDdrImage(*tensor, image.data() + cursor, image.data() + image.size(), param_layout_conversion);
    const uint32_t earlier = DeduplicateParamData(image, copies, static_cast<uint32_t>(cursor), size, *tensor);
    if (earlier == 0xFFFFFFFFu) {
      cursor += size;
    } else {
      a.ddr_index = static_cast<int32_t>(earlier);
      // Clearing the duplicate keeps stale bytes out of the next tensor's padding and out of the
      // tail check after the loop.
      std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(cursor), size, 0);
    }
  }
  // Past the cursor only untouched or cleared bytes may remain, so a non-zero one shows a write
  // beyond a tensor's padded size.
  if (std::any_of(image.begin() + static_cast<std::ptrdiff_t>(cursor), image.end(), [](uint8_t b) { return b != 0; })) {
    QXDK_INTERNAL_ERROR("parameter bytes written past the image's end");
  }
  // Drops the space saved by sharing: for three 128-byte tensors where the third equals the first,
  // 384 bytes shrink to 256 and the third has offset 0.
  image.resize(cursor);
  image.shrink_to_fit();
  for (const Tensor* tensor : parameters) {
    if (tensor->attributes->ddr_index == INT32_MAX) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " has no offset");
  }
  // An empty image still reports one alignment unit as its size, though the returned vector has no
  // bytes.
  param_image_size = image.empty() ? static_cast<uint32_t>(alignment) : static_cast<uint32_t>(image.size());
  completed_steps.insert(54);
  return image;
}

void Compiler::CompressWeights() { param_image = BuildParameterImage(); }

}  // namespace qxdk

// Compiler::BuildParameterImage: the final offsets of the parameters and the bytes of the
// parameter region.
#include "compiler/memory/parameter_image.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/numeric.h"
#include "common/parallel_indices.h"
#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "compiler/memory/param_data.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "inst/tensor_data.h"
#include "march/interface/march_config.h"
#include "march/interface/support_rules.h"
#include "runtime/base/crc32.h"
#include "runtime/base/log.h"

namespace qxdk {

uint32_t DeduplicateParamData(const std::vector<uint8_t>& image, ParamCopyTable& copies, uint32_t offset, uint32_t size,
                              const Tensor& tensor) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  if (static_cast<uint64_t>(offset) + size > image.size()) QXDK_INTERNAL_ERROR("Param data overflows array size");
  const uint32_t crc = Crc32(image.data() + offset, size);
  auto [entry, added] = copies.try_emplace(crc, ParamCopy{size, offset, crc, &tensor});
  if (added) return kNone;
  const ParamCopy& copy = entry->second;
  if (copy.size != size) return kNone;
  if (static_cast<uint64_t>(copy.offset) + copy.size > image.size()) {
    QXDK_INTERNAL_ERROR("Param data overflows array size");
  }
  return std::memcmp(image.data() + copy.offset, image.data() + offset, size) == 0 ? copy.offset : kNone;
}

namespace {

constexpr size_t kPieceRoomBytes = size_t{1} << 16;

// The compressed pieces of one weight, each at its recorded offset from the weight's place, and
// the end of the last, the weight's compressed size.
struct CompressedWeight {
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces;
  uint64_t end = 0;
};

/// Compresses the pieces of `weight` into buffers of their own; the weight's recorded offsets have
/// been checked.
CompressedWeight CompressWeight(const MarchConfig& march, const Tensor& weight, NativeRoiConversion convert) {
  const TensorAttributes& a = *weight.attributes;
  const T4<uint32_t> real = weight.GetRealDim();
  const Roi whole(T4<int32_t>(0, 0, 0, 0), real);
  const std::vector<int8_t>& data = weight.GetData<int8_t>();
  CompressedWeight compressed;
  for (const auto& [piece, offset] : a.ddr_offsets) {
    const Roi inside = piece.Intersect(whole);
    // The piece's values at their places in a zero buffer of the piece's (block-aligned) size.
    std::vector<int8_t> native(piece.size.reduceMultiply(), 0);
    SetRoiData<int8_t>(native, GetRoiData<int8_t>(data, real, inside), piece.size,
                       Roi(inside.coord - piece.coord, inside.size));
    std::vector<uint8_t> laid_out(native.size(), 0);
    const int32_t status = convert(laid_out.data(), weight.GetLayout(), native.data(), ELEMENT_TYPE_INT8, piece.size,
                                   T4<uint32_t>(0, 0, 0, 0), piece.size);
    if (status != 0) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
    // Room for twice the plain bytes and the lane slots' headers and alignments: packets never
    // take more than one and a quarter times their plain bytes.
    std::vector<uint8_t> out(2 * laid_out.size() + kPieceRoomBytes, 0);
    const uint32_t written =
        march.CompressTensorData(laid_out.data(), static_cast<uint32_t>(laid_out.size()), out.data(),
                                 static_cast<uint32_t>(out.size()), march.compression_header_lanes, weight);
    out.resize(written);
    // Held until the image is laid out: only the bytes written, not the room asked for.
    out.shrink_to_fit();
    compressed.end = std::max<uint64_t>(compressed.end, static_cast<uint64_t>(offset) + written);
    compressed.pieces.emplace_back(offset, std::move(out));
  }
  if (compressed.end % march.bus_width != 0) QXDK_INTERNAL_ERROR("compressed root tensor is not aligned?");
  return compressed;
}

/// Writes the compressed pieces of `weight` into `image` from `at` (each piece at its recorded
/// offset from there); returns the tensor's compressed size.
uint32_t WriteCompressedWeight(const Tensor& weight, const CompressedWeight& compressed, std::vector<uint8_t>& image,
                               uint64_t at) {
  for (const auto& [offset, bytes] : compressed.pieces) {
    const uint64_t begin = at + offset;
    if (begin > image.size() || bytes.size() > image.size() - begin) {
      QXDK_INTERNAL_ERROR("compressed lane buffer is not enough for tensor ", weight.GetDescription());
    }
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(begin));
  }
  return CheckedCast<uint32_t, uint64_t>(compressed.end);
}

}  // namespace

std::vector<uint8_t> Compiler::BuildParameterImage() {
  const MarchConfig& march = *march_config;
  const uint64_t alignment = march.ddr_prefered_alignment;

  std::vector<Inst*> order;
  for (const CodegenState& segment : segments) {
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
      if (in_ddr.insert(&root).second) ddr_tensors.push_back(root.shared_from_this());
      if (kind != kTensorAssemblerBuffer && seen.insert(&root).second) parameters.push_back(&root);
    }
  }

  // Offsets are signed 32-bit numbers: every place, before copies are shared, must end within
  // their range.
  uint64_t total = 0;
  for (const Tensor* tensor : parameters) {
    total = AlignCeil<uint64_t>(total + march.GetTensorSramByteSize(*tensor, true), alignment);
    if (total > static_cast<uint64_t>(INT32_MAX)) {
      RefuseByRule(SupportRuleId::kDdrRegionSize, tensor->GetDescription(), " does not fit in DDR region ",
                   GetDdrRegionName(kParamRegion));
    }
  }
  // The compressed weights' pieces, each compressed alone from its weight's data: on the compile's
  // threads, before they are placed one after the other.
  std::vector<const Tensor*> compressed_weights;
  for (const Tensor* tensor : parameters) {
    if (!tensor->attributes->compressed) continue;
    if (tensor->GetTensorType() != kTensorWeight || tensor->GetElementType() != ELEMENT_TYPE_INT8) {
      QXDK_INTERNAL_ERROR("tensor", tensor->name, " must be int8 weight");
    }
    if (tensor->attributes->ddr_offsets.empty()) {
      QXDK_INTERNAL_ERROR("compressed param tensor \"", tensor->GetDescription(),
                          "\" Roi and offset is not set when generating file!");
    }
    compressed_weights.push_back(tensor);
  }
  std::vector<CompressedWeight> compressed(compressed_weights.size());
  const uint32_t threads = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  RunIndicesInParallel(compressed_weights.size(), threads, [&](size_t i) {
    compressed[i] = CompressWeight(march, *compressed_weights[i], param_layout_conversion);
  });
  size_t next_compressed = 0;

  std::vector<uint8_t> image(total, 0);
  ParamCopyTable copies;
  uint64_t cursor = 0;
  // A compressed weight's feature record gives its worst-case size, which its data never exceeds;
  // the image holds that whole extent so that the record lies inside the parameter section.
  uint64_t recorded_end = 0;
  for (Tensor* tensor : parameters) {
    TensorAttributes& a = *tensor->attributes;
    if (a.located_region != kParamRegion) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " is not in param_region");
    if (a.ddr_byte_size != 0) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " has a DDR byte size already");
    if (!tensor->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    if (a.compressed) {
      cursor = AlignCeil<uint64_t>(cursor, alignment);
      a.ddr_index = static_cast<int32_t>(cursor);
      const uint32_t size = WriteCompressedWeight(*tensor, compressed[next_compressed++], image, cursor);
      a.ddr_byte_size = size;
      const uint32_t earlier = DeduplicateParamData(image, copies, static_cast<uint32_t>(cursor), size, *tensor);
      if (earlier == 0xFFFFFFFFu) {
        cursor += size;
      } else {
        a.ddr_index = static_cast<int32_t>(earlier);
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(cursor), size, 0);
      }
      recorded_end = std::max<uint64_t>(
          recorded_end, static_cast<uint64_t>(a.ddr_index) + march.GetTensorSramByteSize(*tensor, true));
      continue;
    }
    const uint32_t size = AlignCeil<uint32_t>(march.GetTensorSramByteSize(*tensor, true), alignment);
    cursor = AlignCeil<uint64_t>(cursor, alignment);
    a.ddr_index = static_cast<int32_t>(cursor);
    WriteParameterDdrImage(*tensor, image.data() + cursor, image.data() + image.size(), param_layout_conversion);
    const uint32_t earlier = DeduplicateParamData(image, copies, static_cast<uint32_t>(cursor), size, *tensor);
    if (earlier == 0xFFFFFFFFu) {
      cursor += size;
    } else {
      a.ddr_index = static_cast<int32_t>(earlier);
      std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(cursor), size, 0);
    }
  }
  if (std::any_of(image.begin() + static_cast<std::ptrdiff_t>(cursor), image.end(), [](uint8_t b) { return b != 0; })) {
    QXDK_INTERNAL_ERROR("parameter bytes written past the image's end");
  }
  QXDK_CHECK(recorded_end <= image.size(), "a compressed weight's recorded extent lies past the image");
  image.resize(std::max(cursor, recorded_end));
  image.shrink_to_fit();
  for (const Tensor* tensor : parameters) {
    if (tensor->attributes->ddr_index == INT32_MAX) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " has no offset");
  }
  param_image_size = image.empty() ? static_cast<uint32_t>(alignment) : static_cast<uint32_t>(image.size());
  completed_steps.insert(54);
  return image;
}

void Compiler::CompressWeights() { param_image = BuildParameterImage(); }

}  // namespace qxdk

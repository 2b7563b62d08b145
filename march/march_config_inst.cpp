// The bodies of MarchConfigCommon that read Insts and tensors: execution targets and the
// instruction-level defaults. They belong with the march classes, above the instruction IR.
#include <optional>
#include <string>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/first_own_field.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/march_config_common.h"
#include "march/native_layout.h"

namespace qxdk {

// An instruction type that is not listed falls to target 1, which IsHeterogeneousInst takes as the
// ordinary one. A new type that runs elsewhere must therefore be added here or in a march's
// override.
uint32_t MarchConfigCommon::GetExecutionTarget(const Inst& inst) const {
  switch (inst.GetType()) {
    case ROI_ALIGN:
      return 3;
    case RCNN_POST_PROCESS:
    case SOFTMAX_OUTPUT:
    case POST_PROCESS_DPP_RESULT:
    case FILTER_POST_PROCESS:
    case DPP_STABLE_SORT:
    case CPU_COPY_FILL:
    case CHANNEL_MAX_POST_PROCESS:
    case HEATMAP_POST_PROCESS:
    case GATHER:
    case ONNX_GATHER:
    case GATHER_ELEMENTS:
    case TOP_K:
      return 2;
    default:
      return 1;
  }
}

// The call is virtual, so a march that overrides GetExecutionTarget changes this answer too.
bool MarchConfigCommon::IsHeterogeneousInst(const Inst& inst) const { return GetExecutionTarget(inst) != 1; }

// The march's rule for cutting a long Inst decides which transfers may be cut along H.
bool MarchConfigCommon::IsSimpleLoadStore(const Inst& inst) const { return inst.IsLoadStore() && CanSplitInst(inst); }

TensorAlignmentMap MarchConfigCommon::GetModeTensorAlignments(const Inst& inst) const {
  // The mode that asks for an alignment, 2, unfolds 1x1x4C into 2x2xC (reshape mode 2): the output
  // has twice the rows and columns of the input, so both come in pairs. Any instruction whose own
  // first member holds 2 is taken so.
  const std::optional<int32_t> mode = FirstOwnField(inst);
  // An empty optional also compares unequal to 2, so an instruction without such a member ends
  // here as well, with no mode in the message.
  if (mode != 2) {
    const std::string in_mode = mode ? " in mode " + std::to_string(*mode) : std::string();
    QXDK_NOT_IMPLEMENTED(("tensor alignments by the mode of " + inst.GetTypeName() + in_mode).c_str());
  }
  return {{inst.GetOutput(), T4<uint32_t>(1, 2, 2, 1)}};
}

bool MarchConfigCommon::CannotBeNative(const Tensor& tensor, bool warn) const {
  return IsNativeLayoutBlocked(tensor, warn);
}

// Strides are bytes between neighbouring DDR blocks along each axis. For 8-bit elements, a
// 1x1x1x32 block, dimensions 1x10x20x64 and C innermost, then W, H, N, they are C 32, W 32 x 2 =
// 64, H 64 x 20 = 1280 and N 1280 x 10 = 12800.
T4<uint32_t> MarchConfigCommon::GetTensorByteStrides(const Tensor& tensor, bool apply_compression) const {
  const uint32_t bits = tensor.GetElementBitSize();
  const T4<uint32_t> block = tensor.GetDdrBlockDim();
  const uint32_t order = static_cast<uint32_t>(tensor.GetDdrLayoutParam());
  const TensorAttributes& a = *tensor.attributes;
  const T4<uint32_t>& dims = a.ddr_dim;
  // The block counts below come from integer division, which would drop a partial block and make
  // the outer strides too short.
  QXDK_ASSERT(dims.IsAligned(block));
  // Counting in bits admits elements smaller than a byte, as long as the block fills whole bytes:
  // 32 elements of 4 bits take 16.
  const uint64_t block_bits = static_cast<uint64_t>(block.reduceMultiply()) * bits;
  QXDK_ASSERT(block_bits % 8 == 0);
  const uint32_t block_bytes = static_cast<uint32_t>(block_bits / 8);
  // Innermost axis one block; each axis further out the axis inside it times its block count.
  const std::array<int32_t, 4> inner_first = OrderTypeToDimPermutation(order);
  T4<uint32_t> strides;
  // The product is kept in 64 bits so that a stride too large for 32 reaches CheckedCast without
  // having wrapped.
  uint64_t step = block_bytes;
  for (size_t i = 0; i < 4; ++i) {
    const auto axis = static_cast<uint32_t>(inner_first[i]);
    if (i > 0) {
      const auto inner = static_cast<uint32_t>(inner_first[i - 1]);
      step *= dims.dim(inner) / block.dim(inner);
    }
    strides.dim(axis) = CheckedCast<uint32_t, uint64_t>(step);
  }
  // Compression changes the strides only when the caller asks for it and the tensor is compressed.
  if (!apply_compression || !a.compressed) return strides;
  switch (compression_mode) {
    case 1: {
      if (a.compression_direction < 0 || a.compression_direction > 3) {
        QXDK_INTERNAL_ERROR("invalid index for direction ", a.compression_direction);
      }
      const auto direction = static_cast<uint32_t>(a.compression_direction);
      // The mask size depends on the plain stride of its axis, so it is read before the loop
      // overwrites the strides.
      const uint32_t mask = GetCompressionMaskByteSize(strides.dim(direction));
      // Rebuilt from the inside out: the axis that carries a mask grows by it at every step.
      uint64_t stride = 0;
      // With the dimensions of the plain example and a 16-byte mask on H, C and W stay 32 and 64,
      // H becomes 64 x 20 + 16 = 1296 and N 1296 x 10 = 12960.
      for (size_t i = 0; i < 4; ++i) {
        const auto axis = static_cast<uint32_t>(inner_first[i]);
        const uint32_t extra = axis == direction ? mask : 0;
        if (i == 0) {
          stride = static_cast<uint64_t>(block_bytes) + extra;
        } else {
          const auto inner = static_cast<uint32_t>(inner_first[i - 1]);
          stride = stride * (dims.dim(inner) / block.dim(inner)) + extra;
        }
        strides.dim(axis) = CheckedCast<uint32_t, uint64_t>(stride);
      }
      return strides;
    }
    case 2:
      return strides;
    case 3:
      // Zero strides make the block part of GetDdrByteOffset zero for every coordinate.
      return {0, 0, 0, 0};
    case 4: {
      const uint64_t units = GetCompressedUnitSize(tensor);
      const auto plain = static_cast<uint32_t>(units & 0xFFFFFFFFu);
      const auto compressed = static_cast<uint32_t>(units >> 32);
      // Each stride is counted in plain units and rescaled: with units of 256 bytes compressed to
      // 192, a stride of 1024 becomes 4 x 192 = 768. Each stride, the innermost included, must be
      // a whole number of plain units.
      for (uint32_t d = 0; d < 4; ++d) strides.dim(d) = DivExactly<uint32_t>(strides.dim(d), plain) * compressed;
      return strides;
    }
    default:
      QXDK_UNREACHABLE("march does not support this compression mode");
  }
}

// Packs two sizes into one value, the compressed unit in the high 32 bits and the plain one in the
// low; GetTensorByteStrides unpacks them in mode 4.
uint64_t MarchConfigCommon::GetCompressedUnitSize(const Tensor& tensor) const {
  if (!tensor.attributes->compressed) QXDK_INTERNAL_ERROR(tensor.name, " is already compressed");
  const T4<uint32_t> block = tensor.GetAlignmentDim();
  const uint64_t plain = static_cast<uint64_t>(block.reduceMultiply()) * tensor.GetElementByteSize();
  QXDK_CHECK(plain % bus_width == 0, "the calcualted unit size is not a align to bus width");
  // One bus width is added even when the size is already aligned. If a lane of 32 bytes became 20
  // and the bus were 32 wide, a plain unit of 256 would give 8 x 20 = 160, then 160 + 32 = 192.
  const uint64_t compressed =
      AlignCeil<uint64_t>(CompressedGroupBytes() * DivExactly<uint64_t>(plain, compression_lane_bytes), bus_width) +
      bus_width;
  return compressed << 32 | plain;
}

// The coordinate is in the root's space and is bounded by the root, while block and strides come
// from the tensor passed in.
uint32_t MarchConfigCommon::GetDdrByteOffset(const Tensor& tensor, const T4<uint32_t>& coord, bool compression,
                                             bool in_block, bool aligned_bound) const {
  const Tensor& root = *tensor.GetParentOrSelf();
  if (aligned_bound) {
    // The aligned bound is inclusive, so a coordinate just past the end may be asked for; the real
    // bound below is strict.
    if (!(coord <= root.GetAlignedDim())) {
      QXDK_INTERNAL_ERROR("Root coordinate should be within the scope of feature's aligned dim.");
    }
  } else {
    const T4<uint32_t>& real = root.GetRealDim();
    if (!(coord.n < real.n && coord.h < real.h && coord.w < real.w && coord.c < real.c)) {
      QXDK_INTERNAL_ERROR("Root coordinate should be within the scope of feature's real dim.");
    }
  }
  const T4<uint32_t> block = tensor.GetDdrBlockDim();
  const T4<uint32_t> strides = GetTensorByteStrides(tensor, compression);
  const T4<uint32_t> blocks = coord / block;
  const uint32_t base = (blocks * strides).reduceAdd();
  if (in_block) {
    const T4<uint32_t> r = coord % block;
    // Elements lie in a block with C innermost, then W, H and N. In a 1x2x16x4 block the remainder
    // h 1, w 3, c 2 has index (1 x 16 + 3) x 4 + 2 = 78: byte 78 at 8 bits, byte 39 at 4. Index 79
    // at 4 bits shares byte 39, since the division rounds down.
    const uint32_t index = ((r.n * block.h + r.h) * block.w + r.w) * block.c + r.c;
    return base + static_cast<uint32_t>(static_cast<uint64_t>(index) * tensor.GetElementBitSize() / 8);
  }
  // Without `in_block` the remainder would be lost from the result, so a coordinate inside a block
  // is refused.
  if (!(coord % block == T4<uint32_t>(0, 0, 0, 0))) {
    QXDK_INTERNAL_ERROR("Root coordinate should be aligned at ddr block.");
  }
  return base;
}

MarchConfigCommon::~MarchConfigCommon() = default;

}  // namespace qxdk

// Compressed-feature split records: which tensors moved by loads and stores are stored compressed
// in DDR, how each is cut into separately compressed pieces, and each piece's DDR offset.
#pragma once

#include <set>
#include <vector>

#include "common/t4.h"
#include "compiler/debug/ddr_write_executor.h"
#include "compiler/splitting/tensor_split_info.h"

namespace qxdk {

class MarchConfig;
class Tensor;
struct CodegenState;

/// The stage recorded by SplitCompressedFeatures whatever it does.
inline constexpr int kCompressedFeatureSplitStage = 35;

/// Compression choices made before this step: tensors in `decided` are compressed exactly when they
/// are in `chosen`; the march decides for every other tensor.
struct CompressionChoices {
  std::set<const Tensor*> decided;
  std::set<const Tensor*> chosen;
};

/// Cuts `region` along each direction of the record (order index 0 to 3) at the record's boundaries
/// and where its untouched marks change.
std::vector<Roi> SplitRoiAtRecord(const Roi& region, const TensorSplitInfo& record);

/// With the option `compress` on and a march that compresses, decides the compressed tensors of the
/// accelerator segments, replaces each of their loads and stores by one per compressed piece, gives
/// every piece its DDR offset and compresses constant pieces. Always records its stage. `convert`
/// rearranges constant data into the tensor's layout (the runtime's conversion in production).
/// The constant pieces are compressed on up to `threads` threads, to the same bytes on any count.
void SplitCompressedFeatures(const MarchConfig& march, bool compress, std::vector<CodegenState>& segments,
                             const CompressionChoices& choices, std::set<int>& finished_stages,
                             NativeRoiConversion convert = &ConvertLayoutRoiFromNative, uint32_t threads = 1);

}  // namespace qxdk

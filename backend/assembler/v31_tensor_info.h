// The tensor-info record of the second-generation generators: how one tensor of an Inst is walked
// by its unit (module, tensor register, region, SRAM placement and, for loads and stores, the
// nested loops between SRAM and DDR), and the word builders that turn it into the repeat, tensor
// and load/store shape words.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/t4.h"
#include "isa/assembler.h"
#include "isa/v31/v31_binst.h"

namespace qxdk {

class Inst;
class Tensor;
class V31Config;

namespace v31 {

/// The transfer description of one tensor of an Inst.
struct tinfo {
  const V31Config* config = nullptr;
  const Inst* inst = nullptr;
  const Tensor* tensor = nullptr;
  uint32_t module_selector = 16;      ///< V31Config::GetTnxModule of the Inst
  uint32_t tensor_selector = 4;       ///< 0 output, 1 to 3 feature inputs; 4 none
  uint32_t input_output_index = ~0u;  ///< among the inputs, then the outputs
  bool is_input = false;
  Roi roi;                       ///< the region the Inst touches
  Roi aligned_roi;               ///< `roi` grown to whole layout blocks
  uint32_t range_start_row = 0;  ///< first slice of the SRAM range used
  uint32_t range_second = 0;     ///< its start row
  uint32_t slice_step = 0;       ///< slices one block spans (the block width)
  uint32_t range_size = 0;       ///< rows of the range
  bool range_size_is_pow2 = false;
  uint32_t start_slice = 0;                        ///< slice of the region's first block
  uint32_t slice_offset = 0;                       ///< its row inside the slice
  uint32_t offset_in_range = 0;                    ///< the first block's row inside the range
  T4<uint32_t> sram_strides;                       ///< rows from one block to the next along n, h, w, c
  uint32_t inner_unit = 0;                         ///< slices of the innermost transfer unit (the unit width)
  std::array<uint32_t, 4> loop_sizes{1, 1, 1, 1};  ///< index 0 innermost
  std::array<uint32_t, 4> adjusted_sram_strides{};
  std::array<uint32_t, 4> adjusted_ddr_strides{};  ///< bytes
  uint8_t flag = 0;
  /// Bytes from the tensor's DDR address to the first element of a piece cut by split_tinfo.
  int64_t ddr_byte_offset = 0;
  /// Steps of the outermost loop (the repeated images) before the first element of such a piece.
  uint32_t repeat_offset = 0;

  /// How far the region starts behind its first block's start, per direction.
  T4<int32_t> StartOffset() const { return roi.coord - aligned_roi.coord; }
};

/// Builds the record of `tensor`, an input or output of `inst`. `start_tolerance`: how far, per
/// direction, the region may start inside its first block ("invalid start coord in the first SRAM
/// block" beyond it). `tensor_selector` 4 chooses the register by the tensor's place among the
/// feature inputs. `keep_broadcast` keeps the SRAM strides of broadcast directions.
tinfo MakeTensorInfo(const V31Config& config, const Inst& inst, const Tensor& tensor,
                     const T4<uint32_t>& start_tolerance = {0, 0, 0, 0}, uint32_t tensor_selector = 4,
                     bool keep_broadcast = false);

/// Whether the tensor (its root) is stored run-length encoded.
bool IsRunLengthEncoded(const Tensor& tensor);

/// Whether the tensor's DDR data (its root's) are packet-compressed: marked so, or a parameter
/// that the compression step chose, whose data the parameter image holds in compressed lanes.
bool IsPacketCompressed(const Tensor& tensor);

/// The same record from the regions of every tensor of `inst` inferred once for its written region
/// (`inferred`: Inst::InferInputRoisBackward of it), for a generator that describes several tensors
/// of one Inst.
tinfo MakeTensorInfo(const V31Config& config, const Inst& inst, const Tensor& tensor, const std::vector<Roi>& inferred,
                     const T4<uint32_t>& start_tolerance, uint32_t tensor_selector, bool keep_broadcast);

/// Inst::GetInputRoiForTensor of `tensor` from the regions `inferred` once for the written region.
Roi GetInputRoiFromInferred(const Inst& inst, const Tensor& tensor, const std::vector<Roi>& inferred);

/// The tolerance of one layout block of `tensor`: (0, block H - 1, block W - 1, 0).
T4<uint32_t> OneBlockTolerance(const Tensor& tensor);

// ---- Word builders; each asserts that every field of its word is set ----
std::shared_ptr<isa::V31TensorSize> MakeTensorSize(const tinfo& info);
std::shared_ptr<isa::V31TensorStride> MakeTensorStride(const tinfo& info);
std::shared_ptr<isa::V31TensorRange> MakeTensorRange(const tinfo& info);
/// The repeat count of the unit: from the repeat register of the Inst (register information of
/// type 14, else 16), or none (register 15).
std::shared_ptr<isa::V31Repeat> MakeRepeat(const tinfo& info, const RegisterIndexMap& registers);
std::shared_ptr<isa::V31LoadStoreSramSize> MakeLoadStoreSramSize(const tinfo& info);
std::shared_ptr<isa::V31LoadStoreSramStride> MakeLoadStoreSramStride(const tinfo& info);
std::shared_ptr<isa::V31LoadStoreDdrSize> MakeLoadStoreDdrSize(const tinfo& info);
std::shared_ptr<isa::V31LoadStoreDdrStride> MakeLoadStoreDdrStride(const tinfo& info);
std::shared_ptr<isa::V31LoadStoreNstride> MakeLoadStoreNstride(const tinfo& info);

}  // namespace v31
}  // namespace qxdk

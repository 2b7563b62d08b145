// The pieces of the kernel splitting step that the step's tests and benchmark reach directly.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "inst/conv_insts.h"
#include "march/interface/march_config.h"

namespace qxdk {

/// What a kernel piece reads: the feature input or a slice of it with its first columns cut off.
struct KernelPieceInput {
  std::shared_ptr<Tensor> tensor;
  std::shared_ptr<Inst> slice;  ///< null when the feature input is read as it is
  uint32_t clipped_columns = 0;
  uint32_t clipped_rows = 0;
};

/// A copy of `tensor` named tensor name + "_allzero" whose int8 or int32 data are all zero.
std::shared_ptr<Tensor> MakeAllZeroTensor(Tensor& tensor);

/// The input of the piece of `conv` at kernel offset (`h`, `w`): where the offset passes the
/// padding before it, a slice drops the input rows and columns the piece never reads. The piece
/// reads `from` (some of conv's input channels) when given, conv's feature input otherwise.
/// `rows_read` and `columns_read`, when not 0, count the rows and columns from the first kept one
/// that the pieces reading the slice take: the slice drops those after them too.
KernelPieceInput ClipConvInputForPiece(const MarchConfig& march, const ConvInst& conv, int32_t h, int32_t w,
                                       const std::shared_ptr<Tensor>& from = nullptr, uint32_t rows_read = 0,
                                       uint32_t columns_read = 0);

/// The first and last row of `values` (rows of `row_length`) holding a non-zero value.
std::pair<uint32_t, uint32_t> FindNonZeroRange(const std::vector<uint32_t>& values, uint32_t row_length);

/// ((n x H + h) x W + w) x C + c for `coord` inside `dims`.
uint64_t GetDimIndexFromCoord(const T4<uint32_t>& dims, const T4<uint32_t>& coord);

/// Splits a sparse kernel of `conv` into a dense-enough first kernel and a small second kernel
/// when the estimated saving is large enough, appending the pieces (and any input slices) to
/// `out`. False, with nothing appended, when the convolution stays as it is.
bool SplitSparseKernel(const MarchConfig& march, const ConvInst& conv, uint32_t pe_num,
                       std::vector<std::shared_ptr<Inst>>& out);

}  // namespace qxdk

// The second-generation restrictions of 2-D convolution and deconvolution layers, and the
// quantisation and sum-in checks that both routines (and the 3-D convolution checker) share.
#pragma once

#include <cstdint>
#include <string>

#include "checker/checker_manager.h"
#include "checker/layer_access.h"
#include "common/report.h"
#include "qxir/attr_types.h"
#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxdk::checker {

/// Records every second-generation restriction that a Convolution or SConvolution layer breaks.
/// Stops after a wrong tensor count, a missing output, feature or weight, a rejected output, or a
/// weight or feature that is not 4-dimensional.
void CheckConvolutionRestrictions(const qxir::Layer& layer, V31CheckerManager& manager);

/// Records every second-generation restriction that a Deconvolution or SDeconvolution layer
/// breaks; stops where the convolution routine does.
void CheckDeconvolutionRestrictions(const qxir::Layer& layer, V31CheckerManager& manager);

/// The two families of the shared checks; they differ in the sum-in rank message, the sum-in
/// element types and in when the tensor shifts are checked.
enum class ConvFamily { kConvolution, kDeconvolution };

/// The tensors of a convolution-like layer; bias and sumin are null when their slot is empty.
/// Feature, weight and output are present and 4-dimensional.
struct ConvTensors {
  const qxir::Tensor* feature = nullptr;
  const qxir::Tensor* weight = nullptr;
  const qxir::Tensor* bias = nullptr;
  const qxir::Tensor* sumin = nullptr;
  const qxir::Tensor* output = nullptr;
};

/// The channel counts that the quantisation lists are compared with.
struct ConvChannelCounts {
  uint32_t bias = 0;    ///< allowed length of the bias shifts besides 1
  uint32_t weight = 0;  ///< allowed length of the weight shifts besides 1
  uint32_t in = 0;      ///< feature channels
  uint32_t out = 0;     ///< output channels
};

/// The six quantisation lists of a scale-quantised layer.
struct ScaleQuantisationLists {
  const qxir::ShiftVector& bias_left_shift;
  const qxir::ScaleVector& output_scale;
  const qxir::ShiftVector& accu_right_shift;
  const qxir::ShiftVector& output_right_shift;
  const qxir::ShiftVector& sumin_left_shift;
  const qxir::ScaleVector& sumin_scale;
};

/// The six lists of an SConvolution or SDeconvolution layer.
template <class LayerClass>
ScaleQuantisationLists ScaleListsOf(const LayerClass& layer) {
  return {layer.bias_left_shift,    layer.output_scale,     layer.accu_right_shift,
          layer.output_right_shift, layer.sumin_left_shift, layer.sumin_scale};
}

/// The checks of a shift-quantised layer: the bias values, type and shifts, then (when
/// `check_tensor_shifts`) the shift lists of feature, weight, output and sumin and their
/// condition. The value ranges of shifts run only when the manager's `check_quanti_param` is on.
void CheckShiftQuantisation(const ConvTensors& tensors, const ConvChannelCounts& counts, bool check_tensor_shifts,
                            ConvFamily family, const qxir::Layer& layer, V31CheckerManager& manager);

/// The checks of a scale-quantised layer: the bias type (when `bias` is given), then each list's
/// length (0, 1, `bias_count` for bias_left_shift, 0, 1, `out_count` for the others) and values.
void CheckScaleQuantisation(const qxir::Tensor* bias, const ScaleQuantisationLists& lists, uint32_t bias_count,
                            uint32_t out_count, const qxir::Layer& layer, V31CheckerManager& manager);

/// The sum-in checks: rank, element type and shape against the output. Nothing without a sumin.
void CheckSumin(const ConvTensors& tensors, ConvFamily family, const qxir::Layer& layer, CheckerManager& manager);

/// True when weight and feature are both 4-dimensional; otherwise records the rank message of
/// the two and returns false.
bool CheckKernelAndFeatureRanks(const qxir::Tensor& weight, const qxir::Tensor& feature, const qxir::Layer& layer,
                                CheckerManager& manager);

/// The rank message of a Deconvolution's sum-in that is not 4-dimensional.
std::string MakeDeconvSuminRankMessage(const qxir::Layer& layer, const qxir::Tensor& sumin);

/// Empty when 1 <= `size` <= `limit`, else "<name> expect range: [1, <limit>], but the value is
/// <size>". Kernel sizes are products that may exceed 32 bits; they print as they are.
std::string MakeKernelSizeMessage(uint64_t size, uint32_t limit, const std::string& name);

/// The largest kernel size of the march: 32767 on V3E, else 65535.
inline uint32_t KernelSizeLimit(const V31CheckerManager& manager) { return manager.is_v3e ? 32767 : 65535; }

/// Product of two sizes, saturating at the top of 64 bits (such a size is over every limit).
inline uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace qxdk::checker

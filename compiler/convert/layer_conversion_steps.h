// Steps shared by the converters of the remaining layer kinds: the count checks, the FEATURE
// conversion of both tensor lists, and the report of an attribute that cannot be read safely.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "compiler/convert/convert_qxir.h"
#include "inst/squanti_inst.h"
#include "inst/tensor.h"
#include "qxir/layer.h"

namespace qxdk {

struct ConvertedTensors {
  std::vector<std::shared_ptr<Tensor>> inputs, outputs;
};

/// Ends the run unless the layer has `inputs` inputs (message `input_ending`), then `outputs`
/// outputs (" outputs, should be N").
void CheckLayerCounts(const qxir::Layer& layer, size_t inputs, const char* input_ending, size_t outputs = 1);

/// Both lists converted with the role FEATURE for every position; no count is checked.
ConvertedTensors ConvertFeatureLists(ConvertQXIR& converter, const qxir::Layer& layer);

/// The one-in, one-out form: the counts checked, then both lists converted as features.
ConvertedTensors ConvertOneInOneOut(ConvertQXIR& converter, const qxir::Layer& layer);

/// What the record of a scale-quantised kind must hold to define its output values.
enum class ScaledRecordForm {
  /// A convolution's: the output right shift, and into at most 16 bits a scale stage (the
  /// accumulator shift and the output scale) given whole or not at all.
  kConvolution,
  /// A window or axis sum's (average pooling, global average, mean, sum): the output right shift,
  /// and a scale stage given whole or not at all, whatever the output's width.
  kReduction,
  /// An element-wise kind's: the accumulator shift into its 16-bit intermediate, the output scale
  /// and the output right shift, all three, into at most 16 bits (a wider output is the march
  /// rules' to refuse).
  kElementwise,
  /// A rescale's: the output scale and the output right shift.
  kRescale,
  /// A product through a table or of two maps (layer normalisation, the softmax of three inputs,
  /// the correlation): the accumulator shift into its 16-bit intermediate, the output scale and
  /// the output right shift, all three, into at most 16 bits (a wider output is the march rules'
  /// to refuse).
  kProduct,
};

/// Ends the run (status 2) naming `layer` and the entry its record `param` lacks, where the record
/// does not define the values of `output` in `form`; the entries' names end with `suffix`.
void CheckScaledRecord(const std::string& layer, const kernel::SQuantiParam& param, const Tensor& output,
                       ScaledRecordForm form, const std::string& suffix = "");

/// Gives the record of a window or axis sum of `layer` into at most 16 bits that has no scale stage
/// one that scales by 1, which defines the same values: its 16-bit clamp lies within the output's
/// own saturation. The accumulator stage takes each shift of up to 16, the widest that every
/// march's post-process takes there, and a `rounding` stage rounds both of its shifts alike; a
/// truncating sum shifted further shifts the rest at the output stage, as truncating twice
/// truncates once. A rounding sum shifted further, which would round twice, is refused by the rule
/// UnscaledRoundingAverageShift. Any other record is left as it is.
void GiveReductionAUnitScaleStage(const std::string& layer, kernel::SQuantiParam& param, const Tensor& output,
                                  bool rounding);

/// name + " has invalid " + `item`, exit status 2: an attribute or shape the converter would
/// otherwise read past.
[[noreturn]] void ReportInvalidLayerItem(const qxir::Layer& layer, const char* item);

}  // namespace qxdk

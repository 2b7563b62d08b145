// The per-kind binders that BindMxnetParams dispatches to: weights, biases and constants, and
// the tables and fields that instructions keep in their own members.
#pragma once

#include "frontend/mxnet/mxnet_param_binding.h"

namespace qxdk {

class Inst;

// ---- Weights, biases and constant inputs ----
/// CONV: the plain form, or the scale-quantised form when the convolution has quantisation records.
void BindMxnetConv(const ParamMap& map, Inst& inst);
void BindMxnetDeconv(const ParamMap& map, Inst& inst);
void BindMxnetLinearPolynomial(const ParamMap& map, Inst& inst);
/// The literal and parameter-feature inputs of an element-wise instruction.
void BindMxnetElementwiseConstants(const ParamMap& map, Inst& inst);

// ---- Tables and fields ----
void BindMxnetRcnnPostProcess(Inst& inst);
void BindMxnetDetectionPostProcess(const ParamMap& map, Inst& inst);
void BindMxnetSoftmaxOutput(const ParamMap& map, Inst& inst);
void BindMxnetLut(const ParamMap& map, Inst& inst);
void BindMxnetScaleRelu(const ParamMap& map, Inst& inst);
void BindMxnetShuffle(const ParamMap& map, Inst& inst);
void BindMxnetStepwiseFit(const ParamMap& map, Inst& inst);

}  // namespace qxdk

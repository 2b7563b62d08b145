// The converters of the MXNet operators, one per operator family (frontend/mxnet/mxnet_operators.def
// routes each operator text to its converter). A converter reads node `node` of the node array,
// finds its inputs in the tensor table, creates its parameter and output tensors and returns the
// instruction; the reader registers the instruction's outputs for the node. Malformed models stop
// with kMxnetCorruptedPrefix (status 2), unsupported ones with "unsupported model: " (status 1).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "frontend/mxnet/mxnet_attributes.h"

namespace qxdk {

// A forward declaration is enough because the signatures below just name std::shared_ptr<Inst>.
// Code that uses members of a returned instruction, or converts a pointer to a derived instruction
// as the converters do on return, needs the full definition.
class Inst;

/// "QuantiInput" and "SQuantiInput"; `description` receives the model input's "__desc__".
std::shared_ptr<Inst> ConvertMxnetQuantiInput(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table,
                                              std::string& description);
std::shared_ptr<Inst> ConvertMxnetAlphaPlusConvolution(const nlohmann::json& nodes, uint32_t node,
                                                       MxnetTensorTable& table);
// The node must have "attr" with num_filter and kernel, and a dilate other than (1, 1) is refused.
// The number of inputs runs from 3 to 11 and follows from no_bias, elementwise_input,
// disable_output_quantization and, when there is a sumin, march. The weight and any bias variable
// are registered in `table` during the call, so converting the same node twice with one table is
// refused as a shared parameter. The feature and sumin are looked up as required inputs, so the
// nodes producing them have to be converted first.
std::shared_ptr<Inst> ConvertMxnetSAlphaPlusConvolution(const nlohmann::json& nodes, uint32_t node,
                                                        MxnetTensorTable& table);
// Takes 4 to 7 inputs: 6 or 7 with a bias, 4 or 5 with no_bias set, the larger number of each pair
// meaning that a sumin is present. This differs from ConvertMxnetSAlphaPlusConvolution, where an
// attribute announces the sumin, and the order of the entries differs too, so the two input
// layouts cannot be exchanged. Weight and bias variables are claimed in `table` in the same way.
std::shared_ptr<Inst> ConvertMxnetQuantiDeconvolution(const nlohmann::json& nodes, uint32_t node,
                                                      MxnetTensorTable& table);
// The converters that take just `nodes`, `node` and `table` and return one instruction share one
// function type, so a single function pointer type fits them. Four declarations fall outside it:
// ConvertMxnetQuantiInput with its description, ConvertMxnetMulAdd with its vector result, and
// ConvertMxnetCompare and ConvertMxnetSliceConcat with their extra integer. Adding a parameter to
// one of the others takes it out of that group as well.
std::shared_ptr<Inst> ConvertMxnetAlphaPooling(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetRoiAlign(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetSoftmaxOutput(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetQuantiSoftmax(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
/// One or two instructions; the last produces the node's output.
std::vector<std::shared_ptr<Inst>> ConvertMxnetMulAdd(const nlohmann::json& nodes, uint32_t node,
                                                      MxnetTensorTable& table);
/// `mode` is the element-wise comparison mode (21 to 26).
std::shared_ptr<Inst> ConvertMxnetCompare(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table,
                                          int32_t mode);
std::shared_ptr<Inst> ConvertMxnetDetectionPostProcessing(const nlohmann::json& nodes, uint32_t node,
                                                          MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetParsingPostProcessing(const nlohmann::json& nodes, uint32_t node,
                                                        MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetChannelArgmax(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetRcnnPostProcessing(const nlohmann::json& nodes, uint32_t node,
                                                     MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetDetectionThresh(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetFilter(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
/// `is_concat` 1 for "Concat", 0 for "SliceChannel".
std::shared_ptr<Inst> ConvertMxnetSliceConcat(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table,
                                              int32_t is_concat);
std::shared_ptr<Inst> ConvertMxnetAlphaWarp(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetQuantiFlatten(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetQuantiChannelSum(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetSlice(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetSliceAxis(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetLut(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetReorderUpscale(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetAlphaFpnRoiResize(const nlohmann::json& nodes, uint32_t node,
                                                    MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetAlphaRoiResize(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetAlphaResize(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetAlphaSrelu(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetColorConverter(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetPad(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetQuantiCorrelation(const nlohmann::json& nodes, uint32_t node,
                                                    MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetStepwiseFit(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetQuantiShuffle(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetQuantiMean(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetMax(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);
std::shared_ptr<Inst> ConvertMxnetLinearPolynomial(const nlohmann::json& nodes, uint32_t node, MxnetTensorTable& table);

}  // namespace qxdk

// The support rule of each message site of the convolution, pooling, elementwise, data-movement,
// softmax, matrix-product, top-k, warping, ROI, filter, activation, gather, lookup-table, model-input,
// region and detection checks and of the first generation's layer and matrix checks: every site in a
// check's own words is listed with a message as it gives it, and the message names its one rule, or
// is listed as under no rule yet; small layers the checks refuse show that the messages they give
// name the same rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checker/q7_checkers.h"
#include "checker/qxir_checkers.h"
#include "checker/tests/qxir_checker_cases.h"
#include "checker/tests/v31_checker_cases.h"
#include "checker/v31_checkers.h"
#include "march/interface/support_rules.h"
#include "qxir/conv_layers.h"
#include "qxir/detection_layers.h"
#include "qxir/lut_layers.h"
#include "qxir/matrix_layers.h"
#include "qxir/movement_layers.h"
#include "qxir/pool_layers.h"
#include "qxir/roi_layers.h"
#include "qxir/shape_layers.h"
#include "qxir/zoned_lut_layers.h"

namespace qxdk::checker {
namespace {

// A row of kSites, which the tests use from several sides. The first test matches file and words
// with the AddErrorMessage calls in the checker source, the second passes message and kind to
// RuleOfRefusal and compares the result with rule, and the last test looks for real messages among
// the samples. Rows are filled by position and four of the five fields are required texts of the
// same type, so two swapped entries still compile and show up only as a failing test.
struct Site {
  // ReadSource joins this name to the checker directory. The distinct names in this column are
  // also the complete list of sources the first test opens, so the sites of a new checker source
  // stay unchecked until one row here names it.
  const char* file;     ///< the checker source, in checker/
  // Has to equal the literal exactly, with its leading and trailing blanks, and stops where the
  // source ends that literal, which is why some entries break off in mid-sentence, such as
  // "shape[1]*kernel_shape[2] " with its last blank. It must also lie somewhere in the row's
  // message.
  const char* words;    ///< the site's first string literal of at least 12 characters
  // Passed to RuleOfRefusal beside the message, because the same words can fall under different
  // rules. "Input feature channel expect range: [" names ChannelMaxChannels for a channel max,
  // FirstGenerationGroupedChannelMaxChannels for a grouped one and FirstGenerationFeatureChannels
  // for a relu.
  const char* kind;     ///< the page's kind of the layer it refuses
  // The whole text with sample values filled in, not a pattern. Odd spacing belongs to it, such as
  // "input shape is3" or a closing newline, since the last test compares messages of real layers
  // with these samples byte for byte.
  const char* message;  ///< a message as the site gives it
  // Compared by name with what RuleOfRefusal gives. A null entry matches a lookup that finds
  // nothing, but the second test ends by requiring as many named rows as there are rows in kSites,
  // so a row left null makes that test fail.
  const char* rule;     ///< its rule's name; null: under no rule yet
};

// The sites in the order of their files.
const Site kSites[] = {
    {"v31_conv_checkers.cpp", ") data overflow, data[", "convolution",
     "bias (conv_bias) data overflow, data[3] = 200 Not in the range of -128 and 127", "SecondGenerationConvBiasRange"},
    {"v31_conv_checkers.cpp", "For group conv, final_input_c_per_group should in the range of ", "convolution",
     "For group conv, final_input_c_per_group should in the range of [1,8192],but you provided: 9000.",
     "SecondGenerationGroupConvChannels"},
    {"v31_conv_checkers.cpp", "For group conv, final_input_c_per_group*kernel_shape[1]*kernel_shape[2] ", "convolution",
     "For group conv, final_input_c_per_group*kernel_shape[1]*kernel_shape[2] should in the range of "
     "[1,65535],but you provided: 73728(8192x3x3).",
     "SecondGenerationGroupConvChannels"},
    {"v31_conv_checkers.cpp", "16bit-feature conv not support sumin", "convolution",
     "16bit-feature conv not support sumin", "SecondGenerationInt16ConvSumin"},
    {"v31_conv_checkers.cpp", "16bit conv of v31 is neither small kernel (", "convolution",
     "16bit conv of v31 is neither small kernel (5x5x16) or large right shift (error 1)",
     "SecondGenerationInt16ConvKernelShift"},
    {"v31_conv_checkers.cpp", "16bit DWS conv of v31 does not support even stride (", "convolution",
     "16bit DWS conv of v31 does not support even stride (2x2)", "SecondGenerationInt16DepthwiseEvenStride"},
    {"v31_conv_checkers.cpp", "fin_shift value(", "convolution",
     "fin_shift value(x) CHECK failed(Not all the same): fin_shift[0] = 4but fin_shift[1] = 5",
     "SecondGenerationConvInputShiftsByChannel"},
    {"v31_conv_checkers.cpp", "This condition cannot be met:  fin.shift(", "convolution",
     "This condition cannot be met:  fin.shift(4)+weight.shift(6) >= fout.shift(11)",
     "SecondGenerationConvOutputShiftAboveProducts"},
    {"v31_conv_checkers.cpp", " layer only support 4-dimensional sumin, but the shape is  ", "convolution",
     "conv layer only support 4-dimensional sumin, but the shape is  3", "CheckedTensorRank"},
    {"v31_conv_checkers.cpp", " sumin shape is inconsistent with output: ", "convolution",
     "conv sumin shape is inconsistent with output:   sumin_shape[1,7,7,16]  output_shape[1,14,14,16]",
     "ConvSuminShape"},
    {"v31_conv_checkers.cpp", "Kernel size (kh*kw*kc)", "convolution",
     "Kernel size (kh*kw*kc) expect range: [1, 65535], but the value is 73728", "SecondGenerationConvKernelSize"},
    {"v31_conv_checkers.cpp", " layer, the shape of the kernel and feature should be 4-dimensional, but the ",
     "convolution",
     "conv layer, the shape of the kernel and feature should be 4-dimensional, but the kernel has shape 3, and "
     "feature has shape 4",
     "CheckedTensorRank"},
    {"v31_conv_checkers.cpp", "layer, output should be 5-dimensional, and kernel, pad, stride are 3-dimensional.",
     "convolution 3d",
     "conv3dlayer, output should be 5-dimensional, and kernel, pad, stride are 3-dimensional.but the shape of the "
     "output is 4, the shape of kernel is 3, the shape of pad is 3, the shape of stride is 3",
     "CheckedTensorRank"},
    {"v31_conv_checkers.cpp", "Dilation expect data set: [[1, 1, 1]]", "convolution 3d",
     "Dilation expect data set: [[1, 1, 1]]", "SecondGenerationCheckedValueSet"},
    {"v31_conv_checkers.cpp", ": the feature size of the intermediate computation exceeds 1G, if D * C is ",
     "convolution 3d",
     "conv3d: the feature size of the intermediate computation exceeds 1G, if D * C is larger than 4096, the W "
     "should aligned with 256, and the feature size H * alignCeil(W, 256) * D * C should less than 1G",
     "SecondGenerationConv3dForm"},
    {"v31_conv_checkers.cpp", "Conv3d pad h/w range is [0, 256]", "convolution 3d", "Conv3d pad h/w range is [0, 256]",
     "SecondGenerationConv3dForm"},
    {"v31_conv_checkers.cpp", "Conv3d pad h/w range is [0, kd/2]", "convolution 3d",
     "Conv3d pad h/w range is [0, kd/2]", "SecondGenerationConv3dForm"},
    {"v31_conv_checkers.cpp", "Unsupported group conv3d.", "convolution 3d", "Unsupported group conv3d.",
     "SecondGenerationConv3dForm"},
    {"v31_conv_checkers.cpp", ": the feature size on C multiplied by the weight size on D should not exceed 8192",
     "convolution 3d", "conv3d: the feature size on C multiplied by the weight size on D should not exceed 8192",
     "SecondGenerationConv3dForm"},
    {"v31_conv_checkers.cpp",
     "Expected requirement: number of feature channels is multiple of number of kernel channels,", "convolution",
     "Expected requirement: number of feature channels is multiple of number of kernel channels, but provided "
     "feature channel number is 10 and provided kernel channel number is 4",
     "ConvGroupDivisibility"},
    {"v31_conv_checkers.cpp", "Expected requirement: number of kernels is multiple of number of groups,\n",
     "convolution",
     "Expected requirement: number of kernels is multiple of number of groups,\nbut provided group number equals "
     "feature_channel/kernel_channel=16/8=2 and provided number of kernels is 5",
     "ConvGroupDivisibility"},
    {"q7_conv_checker.cpp",
     "Expected requirement: number of feature channels is multiple of number of kernel channels,", "convolution",
     "Expected requirement: number of feature channels is multiple of number of kernel channels, but provided "
     "feature channel number is 10 and provided kernel channel number is 4",
     "ConvGroupDivisibility"},
    {"q7_conv_checker.cpp", "Expected requirement: number of kernels is multiple of number of groups,\nbut provided ",
     "convolution",
     "Expected requirement: number of kernels is multiple of number of groups,\nbut provided group number equals "
     "feature_channel/kernel_channel=16/8=2 and provided number of kernels is 5",
     "ConvGroupDivisibility"},
    {"q7_conv_checker.cpp", "Kernel shape", "convolution",
     "Expected data shape range of Kernel shape is [[1, 2048],[1, 7],[1, 7],[1, 2048]], but the data shape is "
     "[16,9,9,16]",
     "FirstGenerationConvKernelShape"},
    {"q7_conv_checker.cpp", "Kernel shape", "convolution",
     "Expected data shape range of Kernel shape is [[1, 4294967295],[1, 31],[1, 31],[1, 16384]], but the data shape is "
     "[64,1,1,16385]",
     "FirstGenerationFullyConnectedKernelShape"},
    {"q7_conv_checker.cpp", "Kernel size (kh*kw*kc, h and w odd-aligned, c 4-aligned)", "convolution",
     "Kernel size (kh*kw*kc, h and w odd-aligned, c 4-aligned) expect range: [1, 32768], but the value is 36864",
     "FirstGenerationConvAlignedKernelSize"},
    {"q7_conv_checker.cpp", "Output feature must only be use by relu layer ", "convolution",
     "Output feature must only be use by relu layer relu but other layer detected.", "FirstGenerationConvReluFusion"},
    {"q7_conv_checker.cpp", "Non-int8 input to relu is not supported by the current arcitecture: ", "relu",
     "Non-int8 input to relu is not supported by the current arcitecture: ", "FirstGenerationConvReluFusion"},
    {"q7_conv_checker.cpp", "Velna does not support SConvolution", "scaled convolution",
     "Velna does not support SConvolution", "VelnaScaleQuantisedConvolution"},
    {"q7_conv_checker.cpp", "input feature must be 4-dimensional, but receive ", "convolution",
     "input feature must be 4-dimensional, but receive 3", "CheckedTensorRank"},
    {"q7_conv_checker.cpp", "input weight must be 4-dimensional, but receive ", "convolution",
     "input weight must be 4-dimensional, but receive 2", "CheckedTensorRank"},
    {"qxir_conv_checkers.cpp", "Bias dimension error, expects 1 (N), but ", "convolution",
     "Bias dimension error, expects 1 (N), but 2 provided.", "CheckedTensorRank"},
    {"qxir_conv_checkers.cpp", "Batch dimension(N dimension) must be 1 when broadcast sumin on batch dimension, but ",
     "convolution",
     "Batch dimension(N dimension) must be 1 when broadcast sumin on batch dimension, but sumin shape=2,8,8,64, output "
     "shape=4,8,8,64",
     "ConvSuminShape"},
    {"qxir_conv_checkers.cpp", "Sumin shape is expected to equal output shape, but ", "convolution",
     "Sumin shape is expected to equal output shape, but sumin shape=4,8,8, output shape=4,8,8,32", "ConvSuminShape"},
    {"qxir_conv_checkers.cpp", "ConvolutionLayer expects 4 inputs (feature, weight, bias, sumin), but ", "convolution",
     "ConvolutionLayer expects 4 inputs (feature, weight, bias, sumin), but 3 provided.", "CheckedInputOutputCount"},
    {"qxir_conv_checkers.cpp", "ConvolutionLayer expects 1 output, but ", "convolution",
     "ConvolutionLayer expects 1 output, but 2 provided.", "CheckedInputOutputCount"},
    {"v31_deconv_restrictions.cpp", "This condition cannot be met:  stride_h(", "deconvolution",
     "This condition cannot be met:  stride_h(4) <= kernel_h(2) and stride_w(4) <= kernel_w(2)",
     "SecondGenerationDeconvStrideAboveKernel"},
    {"v31_deconv_restrictions.cpp", "OutputPadding", "deconvolution",
     "OutputPadding expect data shape range: [[0, 1],[0, 1]], but the data shape is [1, 2]", "DeconvOutputPadding"},
    {"v31_deconv_restrictions.cpp", "Input channel ", "deconvolution",
     "Input channel 16 and output channel (number of filter) 6 must be divisible by group number 4",
     "ConvGroupDivisibility"},
    {"v31_deconv_restrictions.cpp", ") ElementType", "deconvolution",
     "weight (deconv_weight) ElementType CHECK failed: int16 == int8", "SecondGenerationCheckedTensorType"},
    {"v31_deconv_restrictions.cpp", "Kernel shape", "deconvolution",
     "Expected data shape range of Kernel shape is [[1, 2048],[1, 14],[1, 14],[1, 2048]], but the data shape is "
     "[16,15,15,16]",
     "SecondGenerationDeconvKernelShape"},
    {"v31_deconv_restrictions.cpp", "Kernel.HW shape not support 1x1", "deconvolution",
     "Kernel.HW shape not support 1x1", "SecondGenerationDeconvKernel1x1"},
    {"v31_deconv_restrictions.cpp", "Kernel size (kh*kw*(in_c/group_num)), which group_num = out_c/kc", "deconvolution",
     "Kernel size (kh*kw*(in_c/group_num)), which group_num = out_c/kc expect range: [1, 65535], but the value is "
     "70000",
     "SecondGenerationDeconvKernelSize"},
    {"v31_deconv_restrictions.cpp", "Deconv dilation support 1x1 only, but get ", "deconvolution",
     "Deconv dilation support 1x1 only, but get 2x2", "DeconvDilation"},
    {"v31_deconv_restrictions.cpp",
     "Deconv result may be incorrect when kernel=5x5, stride=4x2, pad=1x1, it will be fixed later", "deconvolution",
     "Deconv result may be incorrect when kernel=5x5, stride=4x2, pad=1x1, it will be fixed later",
     "SecondGenerationDeconvKernel5Stride4x2"},
    {"q7_deconv_pool_checkers.cpp", "Velna does not support SDeconvolution", "scaled convolution",
     "Velna does not support SDeconvolution", "VelnaScaleQuantisedConvolution"},
    {"q7_deconv_pool_checkers.cpp",
     " layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, ", "deconvolution",
     "deconv layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, . But the "
     "shape of kernel is 3, the shape of feature is 4, and the shape of output is 4",
     "CheckedTensorRank"},
    {"q7_deconv_pool_checkers.cpp", "input feature channel", "deconvolution",
     "input feature channel expect range: [1, 2048], but the value is 4096", "FirstGenerationDeconvChannels"},
    {"q7_deconv_pool_checkers.cpp", "output feature channel", "deconvolution",
     "output feature channel expect range: [1, 2048], but the value is 4096", "FirstGenerationDeconvChannels"},
    {"q7_deconv_pool_checkers.cpp", "OutputPadding", "deconvolution",
     "OutputPadding expect data shape range: [[0, 1],[0, 1]], but the data shape is [1, 2]", "DeconvOutputPadding"},
    {"q7_deconv_pool_checkers.cpp", "Kernel must greater or equal to stride, but got kernel ", "deconvolution",
     "Kernel must greater or equal to stride, but got kernel 2x2 stride 4x4", "FirstGenerationDeconvStrideAboveKernel"},
    {"q7_deconv_pool_checkers.cpp", "Velna/Velna2 only support stride that is power of 2", "deconvolution",
     "Velna/Velna2 only support stride that is power of 2", "FirstGenerationDeconvStride"},
    {"q7_deconv_pool_checkers.cpp", "Velna/Velna2 only support deconv stride h less or equal to stride w",
     "deconvolution", "Velna/Velna2 only support deconv stride h less or equal to stride w",
     "FirstGenerationDeconvStride"},
    {"q7_deconv_pool_checkers.cpp", "stride h can only be 2/4/8, but receive ", "deconvolution",
     "stride h can only be 2/4/8, but receive 3", "FirstGenerationDeconvStride"},
    {"q7_deconv_pool_checkers.cpp", "stride w can only be 2/4/8, but receive ", "deconvolution",
     "stride w can only be 2/4/8, but receive 16", "FirstGenerationDeconvStride"},
    {"q7_deconv_pool_checkers.cpp", "Input channel ", "deconvolution",
     "Input channel 16 and output channel (number of filter) 6 must be divisible by group number 4",
     "ConvGroupDivisibility"},
    {"q7_deconv_pool_checkers.cpp", "Deconv dilation support 1x1 only, but get ", "deconvolution",
     "Deconv dilation support 1x1 only, but get 2x2", "DeconvDilation"},
    {"q7_deconv_pool_checkers.cpp",
     "Max pooling must be: [1, 1] <= kernel <= [64, 64], [1, 1] <= stride <= [185, 185], and the ", "max pooling",
     "Max pooling must be: [1, 1] <= kernel <= [64, 64], [1, 1] <= stride <= [185, 185], and the padding should be "
     "non-negative number.\n\tHowever, provided kernel is [65, 65], provided padding is [0, 0], provided stride=[1, 1]",
     "FirstGenerationMaxPoolingWindow"},
    {"q7_deconv_pool_checkers.cpp", "Kernel shape", "average pooling",
     "Kernel shape expect data shape range: [[1, 7],[1, 7]], but the data shape is [8, 8]",
     "FirstGenerationAveragePoolingKernel"},
    {"q7_deconv_pool_checkers.cpp", "Velna/Velna2 Global Average Pooling layer only support output int8",
     "global average pooling", "Velna/Velna2 Global Average Pooling layer only support output int8",
     "FirstGenerationGlobalAverageOutputType"},
    {"q7_deconv_pool_checkers.cpp", " layer, input and output shape should be 4, but the input shape is",
     "global average pooling",
     "gap layer, input and output shape should be 4, but the input shape is3, and the output shape is 4",
     "CheckedTensorRank"},
    {"v31_pooling_checkers.cpp", " expect range: [", "average pooling",
     "(kernel.h * kernel.w) expect range: [2, 8192], but the value is 16384", "SecondGenerationAveragePoolingArea"},
    {"v31_pooling_checkers.cpp", "output_right_shift[", "scaled average pooling",
     "output_right_shift[0] = 25 is above 24, the largest output right shift of the second generation's pooling "
     "units",
     "SecondGenerationPoolingUnitOutputShift"},
    {"v31_pooling_checkers.cpp", "MaxPooling input element type should be same with output element type.",
     "max pooling", "MaxPooling input element type should be same with output element type.",
     "SecondGenerationMaxPoolingTypes"},
    {"v31_pooling_checkers.cpp", "pad_mode CHECK failed: not in the range of [ CONSTANT BOUNDARY ]", "max pooling",
     "pad_mode CHECK failed: not in the range of [ CONSTANT BOUNDARY ]", "SecondGenerationPoolingPadMode"},
    {"v31_pooling_checkers.cpp", "heatmap_mode", "max pooling", "heatmap_mode CHECK failed: 1 == 0",
     "SecondGenerationHeatMapPooling"},
    {"v31_pooling_checkers.cpp", "result_right_shift", "average pooling",
     "result_right_shift expect range: [0, 24], but the value is 25", "SecondGenerationAverageShifts"},
    {"v31_pooling_checkers.cpp", "result_right_shift", "global average pooling",
     "result_right_shift expect range: [0, 24], but the value is 25", "SecondGenerationAverageShifts"},
    {"v31_pooling_checkers.cpp", "sum_right_shift", "global average pooling",
     "sum_right_shift expect range: [0, 16], but the value is 17", "SecondGenerationAverageShifts"},
    {"v31_pooling_checkers.cpp", "input_shape[reduceAxis]", "reduce max and min",
     "input_shape[reduceAxis] expect range: [1, 8192], but the value is 9000", "SecondGenerationReduceExtent"},
    {"v31_pooling_checkers.cpp", "Output dim at the reduce axis for ReduceMax layer must be 1, but here ",
     "reduce max and min", "Output dim at the reduce axis for ReduceMax layer must be 1, but here 2(@axis1) is given.",
     "SecondGenerationReduceMaxOutputExtent"},
    {"v31_pooling_checkers.cpp",
     "In ChannelMax layer, the element type of output should not be set to int8 when the element type of input ",
     "channel max",
     "In ChannelMax layer, the element type of output should not be set to int8 when the element type of input is "
     "set to int16",
     "SecondGenerationInt16ChannelMaxInt8Output"},
    {"v31_pooling_checkers.cpp", "reduce max with index input channel cannot exceed the maximum value of ",
     "channel max",
     "reduce max with index input channel cannot exceed the maximum value of output type, but get 1000 and 127",
     "ChannelMaxIndexRange"},
    {"v31_elementwise_checker.cpp", " layer, number of input should be 5U or 2U: ", "elementwise arithmetic",
     "add layer, number of input should be 5U or 2U: , number of output should be 1U: . But the number of input is: "
     "3, and the number of output is: 1",
     "CheckedInputOutputCount"},
    {"v31_elementwise_checker.cpp",
     "In Elementwise layer, the shape of input0 should be equal to the shape of input1, or any of ",
     "elementwise arithmetic",
     "In Elementwise layer, the shape of input0 should be equal to the shape of input1, or any of them is 1. But in "
     "dimension 1 the shape of input0 is 14, the shape of input1 is 7",
     "SecondGenerationElementwiseBroadcast"},
    {"v31_elementwise_checker.cpp",
     "In Elementwise layer, the shape of output should be equal to the maximum of input0 and ",
     "elementwise arithmetic",
     "In Elementwise layer, the shape of output should be equal to the maximum of input0 and input1. But in "
     "dimension 1 the shape of input0 is 14, the shape of input1 is 1, the shape of output is 7",
     "SecondGenerationElementwiseBroadcast"},
    {"v31_elementwise_checker.cpp", " CHECK failed: ", "scaled addition",
     "SElementwiseAdd CHECK failed: SElementwiseAdd only support size of vector=1 or channel on checker of "
     "quantification",
     "RequantisationListLength"},
    {"v31_elementwise_checker.cpp",
     "sumin_left_shift CHECK failed: sumin_left_shift should not be bigger than {accu_right_shift + ",
     "scaled addition",
     "sumin_left_shift CHECK failed: sumin_left_shift should not be bigger than {accu_right_shift + "
     "output_right_shift}",
     "SecondGenerationSuminLeftShift"},
    {"v31_elementwise_checker.cpp", "shift CHECK failed: channel ", "shift",
     "shift CHECK failed: channel 0 is shifted by 40 bits (input shift 4 - output shift -36), not in the range of -31 "
     "and 31",
     "SecondGenerationElementwiseShiftAmount"},
    {"v31_elementwise_checker.cpp", "layer the shape of input should equal to the output, but the shape of input0 is ",
     "elementwise arithmetic",
     "addlayer the shape of input should equal to the output, but the shape of input0 is 3 the shape of the input1 "
     "is  3 the shape of the output is 4",
     "CheckedTensorRank"},
    {"v31_movement_checkers.cpp", " dimension should <=10, but the dimension = ", "reshape",
     "View input dimension should <=10, but the dimension = 11", "SecondGenerationViewShape"},
    {"v31_movement_checkers.cpp", "] should in the range of 1 and 65536, but ", "reshape",
     "View output_shape[2] should in the range of 1 and 65536, but the value = 65537", "SecondGenerationViewShape"},
    {"v31_movement_checkers.cpp", "pad_mode CHECK failed: not in the range of { CONSTANT, EDGE /*same as BOUNDARY*/ }",
     "pad", "pad_mode CHECK failed: not in the range of { CONSTANT, EDGE /*same as BOUNDARY*/ }",
     "SecondGenerationCheckedValueList"},
    {"v31_movement_checkers.cpp",
     "pad_size CHECK failed: EDGE /*same as BOUNDARY*/ mode only support pad on HWC dimension", "pad",
     "pad_size CHECK failed: EDGE /*same as BOUNDARY*/ mode only support pad on HWC dimension",
     "SecondGenerationEdgePadAxes"},
    {"v31_movement_checkers.cpp", "item in perm should less than the size of input tensor' shape, the ", "transpose",
     "item in perm should less than the size of input tensor' shape, the input tensor' shape is4",
     "SecondGenerationTransposeForm"},
    {"v31_movement_checkers.cpp",
     "Illegal TransposeLayer as given perm and output shape do not match. Expected output ", "transpose",
     "Illegal TransposeLayer as given perm and output shape do not match. Expected output shape is: [1, 16, 14, 14], "
     "however given output shape is: [1, 14, 14, 16].\n",
     "SecondGenerationTransposeForm"},
    {"v31_movement_checkers.cpp", "Transpose layer at most 10 dimensions can be supported, but ", "transpose",
     "Transpose layer at most 10 dimensions can be supported, but 11 provided.", "SecondGenerationTransposeForm"},
    {"v31_movement_checkers.cpp", "Reshape mode CHECK failed.", "reshape", "Reshape mode CHECK failed.",
     "SecondGenerationReshapeForm"},
    {"v31_movement_checkers.cpp", "The element number of input and output not match, ", "reshape",
     "The element number of input and output not match, 3136 vs 3137", "SecondGenerationReshapeForm"},
    {"v31_movement_checkers.cpp", "The factor CHECK failed. factor_H*factor_W should greater than 1,but you ",
     "reshape", "The factor CHECK failed. factor_H*factor_W should greater than 1,but you provided: 1(1x1).",
     "SecondGenerationReshapeForm"},
    {"v31_movement_checkers.cpp", "View input element type should be same with output element type.", "reshape",
     "View input element type should be same with output element type.", "SecondGenerationMovementTypes"},
    {"v31_movement_checkers.cpp",
     "layer, the size of input, begin, end, step should have input.size() == begin.size() == == ", "slice",
     "slicelayer, the size of input, begin, end, step should have input.size() == begin.size() == == end.size() == "
     "step.size(), but the input' size is 4, the size of begin is 3, the size of end is 4, the size of step is 4",
     "SliceBounds"},
    {"v31_movement_checkers.cpp", "] CHECK failed: ", "slice", "begin[1] CHECK failed: 14 < 14", "SliceBounds"},
    {"v31_movement_checkers.cpp", "] CHECK failed: (", "slice", "end[1] CHECK failed: (15 <= 14) and (15 > 2)",
     "SliceBounds"},
    {"v31_movement_checkers.cpp", "Slice input and output data types should be the same", "slice",
     "Slice input and output data types should be the same", "SecondGenerationMovementTypes"},
    {"v31_movement_checkers.cpp", "Concat should have 2~1024 input tensors.", "concatenation",
     "Concat should have 2~1024 input tensors.", "CheckedInputOutputCount"},
    {"v31_movement_checkers.cpp", "Concat should have 1 output tensors.", "concatenation",
     "Concat should have 1 output tensors.", "CheckedInputOutputCount"},
    {"v31_movement_checkers.cpp", "Concat inputs and output data types should be the same", "concatenation",
     "catConcat inputs and output data types should be the same", "SecondGenerationMovementTypes"},
    {"v31_movement_checkers.cpp", "Split should have 1 input tensors.", "split", "Split should have 1 input tensors.",
     "CheckedInputOutputCount"},
    {"v31_movement_checkers.cpp", "Split should have 2~1024 output tensors.", "split",
     "Split should have 2~1024 output tensors.", "CheckedInputOutputCount"},
    {"v31_movement_checkers.cpp", "Split input and outputs data types should be the same", "split",
     "splitSplit input and outputs data types should be the same", "SecondGenerationMovementTypes"},
    {"v31_movement_checkers.cpp", "shuffle_index size", "channel shuffle", "shuffle_index size CHECK failed: 15 == 16",
     "ShuffleIndex"},
    {"v31_movement_checkers.cpp", "shuffle_index have duplicate numbers.", "channel shuffle",
     "shuffle_index have duplicate numbers.", "ShuffleIndex"},
    {"qxir_shape_checkers.cpp", " layer, the input shape should equal to the output shape, but the input ",
     "concatenation",
     "cat layer, the input shape should equal to the output shape, but the input shape is3, and the output shape is 4",
     "CheckedTensorRank"},
    {"qxir_shape_checkers.cpp", "Expects only 1 different dimension, but 2 detected\n", "concatenation",
     "Expects only 1 different dimension, but 2 detected\nThe 1th dimension of input 'b' and output are different "
     "(out: 14, in: 7).\nThe 3th dimension of input 'b' and output are different (out: 32, in: 16).",
     "JoinShapes"},
    {"qxir_shape_checkers.cpp", " cannot match the ", "concatenation",
     "The concat dim of inputs cannot match the output", "JoinShapes"},
    {"qxir_shape_checkers.cpp", " directions of ", "split",
     "All the split directions of outputs are expected to be the same, but the split direction of 1th output is "
     "different from others.",
     "JoinShapes"},
    {"qxir_shape_checkers.cpp", " dim size is expected to equal that dim of the ", "concatenation",
     "The sum of inputs concat dim size is expected to equal that dim of the output,\nbut the sum of inputs concat dim "
     "is 24, the output concat dim is 16",
     "JoinShapes"},
    {"qxir_shape_checkers.cpp", "The given input or output is empty.", "slice", "The given input or output is empty.",
     "CheckedTensorRank"},
    {"qxir_shape_checkers.cpp", "Do not support slice at direction N.", "slice", "Do not support slice at direction N.",
     "SliceAlongN"},
    {"qxir_shape_checkers.cpp", "The shape of begin, end, and step should be same, but get ", "slice",
     "The shape of begin, end, and step should be same, but get 4, 3, 4", "SliceBounds"},
    {"qxir_shape_checkers.cpp", "The shape of begin, input should be same, but get ", "slice",
     "The shape of begin, input should be same, but get 3, 4", "SliceBounds"},
    {"qxir_shape_checkers.cpp", "The begin should be less than end in dimension ", "slice",
     "The begin should be less than end in dimension 1 CHECK failed: 7 < 7", "SliceBounds"},
    {"qxir_shape_checkers.cpp", "The end should be less than or equal to shape in dimension ", "slice",
     "The end should be less than or equal to shape in dimension 2 CHECK failed: 15 <= 14", "SliceBounds"},
    {"qxir_shape_checkers.cpp", "Output shape[", "slice", "Output shape[1] CHECK failed: 0 > 0", "SliceBounds"},
    {"qxir_shape_checkers.cpp", " dimension is expected to be non zero, but 0 provided.", "flatten",
     "H dimension is expected to be non zero, but 0 provided.", "FlattenShape"},
    {"qxir_shape_checkers.cpp", "QuantiFlatten expects shape of [N, 1, 1, H*W*C] = [", "flatten",
     "QuantiFlatten expects shape of [N, 1, 1, H*W*C] = [1, 1, 1, 3136], but [1, 1, 1, 3135] provided.",
     "FlattenShape"},
    {"qxir_shape_checkers.cpp", "\tOutput shape disagree with inferred shape. \n", "pad",
     "\tOutput shape disagree with inferred shape. \n", "PadOutputShape"},
    {"v31_softmax_gemm_checkers.cpp", " input should has value.", "softmax with tables",
     "In Softmax layer, the second input should has value.", "SecondGenerationChannelTableForm"},
    {"v31_softmax_gemm_checkers.cpp", "the shape of ", "softmax with tables",
     "In Softmax layer, the shape of third input should be like 1 x 1 x 1 x C. But the shape is 1 x 2 x 1 x 16.",
     "SecondGenerationChannelTableForm"},
    {"v31_softmax_gemm_checkers.cpp", "Invalid gemm input shapes, ", "matrix multiplication",
     "Invalid gemm input shapes, input 0 shape is: [2, 16, 64], input 1 shape is: [3, 64, 16].",
     "SecondGenerationGemmBroadcast"},
    {"v31_softmax_gemm_checkers.cpp", "Unsupported broadcast gemm, ", "matrix multiplication",
     "Unsupported broadcast gemm, input 0 shape is: [1, 16, 64], input 1 shape is: [2, 64, 16].",
     "SecondGenerationGemmBroadcast"},
    {"v31_softmax_gemm_checkers.cpp", "Softmax layer should be preserve shape in doraq", "softmax with tables",
     "Softmax layer should be preserve shape in doraq", "SecondGenerationSoftmaxPreserveShape"},
    {"v31_softmax_gemm_checkers.cpp", "Softmax layer should not be output max value only in doraq",
     "softmax with tables", "Softmax layer should not be output max value only in doraq",
     "SecondGenerationSoftmaxMaxOnly"},
    {"v31_softmax_gemm_checkers.cpp", "middle_right_shift CHECK failed: ", "softmax with tables",
     "middle_right_shift CHECK failed: 25 not in the range of [0,24]", "SecondGenerationSoftmaxMiddleShift"},
    {"v31_softmax_gemm_checkers.cpp", "should only be 1 input and 1 or 2 outputs, but the input number is : ", "top-k",
     "should only be 1 input and 1 or 2 outputs, but the input number is : 2, and the output number is : 1",
     "CheckedInputOutputCount"},
    {"v31_softmax_gemm_checkers.cpp", "only sorted selection can be supported", "top-k",
     "only sorted selection can be supported", "SecondGenerationTopKUnsorted"},
    {"v31_softmax_gemm_checkers.cpp", "the shape of indices and output must be equal. ", "top-k",
     "the shape of indices and output must be equal. ", "SecondGenerationTopKForm"},
    {"v31_softmax_gemm_checkers.cpp", "the value of dim shouldn't larger than the size of input_shape, the size ",
     "top-k",
     "the value of dim shouldn't larger than the size of input_shape, the size of input_shape is 4, and dim is 4",
     "SecondGenerationTopKForm"},
    {"v31_softmax_gemm_checkers.cpp", "the value of k shouldn't larger than the size of input_shape[dim], the ",
     "top-k",
     "the value of k shouldn't larger than the size of input_shape[dim], the input_shape[dim] is 16, and k is 17",
     "SecondGenerationTopKForm"},
    {"v31_softmax_gemm_checkers.cpp", " layer must have at least two input tensors. But This layer has ",
     "matrix multiplication", "gemm layer must have at least two input tensors. But This layer has 1 input tensors.",
     "CheckedInputOutputCount"},
    {"v31_softmax_gemm_checkers.cpp", "Gemm layer must have exactly one output tensor. But This layer has ",
     "matrix multiplication", "Gemm layer must have exactly one output tensor. But This layer has 2 output tensors.",
     "CheckedInputOutputCount"},
    {"v31_softmax_gemm_checkers.cpp", "Gemm layer output must have at least 2 dimensions", "matrix multiplication",
     "Gemm layer output must have at least 2 dimensions", "CheckedTensorRank"},
    {"v31_softmax_gemm_checkers.cpp",
     "Gemm layer, the maximum number of dimensions of the input cannot be greater than the number of dimensions ",
     "matrix multiplication",
     "Gemm layer, the maximum number of dimensions of the input cannot be greater than the number of dimensions of "
     "the output",
     "CheckedTensorRank"},
    {"v31_warping_roi_checkers.cpp", "The absolute value of scaling proportion ", "roi resize",
     "The absolute value of scaling proportion H is expected to be higher than 1/255(included), but 0.001 provided.",
     "SecondGenerationRoiResizeScale"},
    {"v31_warping_roi_checkers.cpp", "Scaling proportion of ", "roi resize",
     "Scaling proportion of W is expected to be lower than 65536(included) and be higher than -65536(included)but "
     "70000 provided.",
     "SecondGenerationRoiResizeScale"},
    {"v31_warping_roi_checkers.cpp", "Warping layer stride H should be 1 or 2. But this layer stride h is ", "warping",
     "Warping layer stride H should be 1 or 2. But this layer stride h is 3\n", "WarpingStride"},
    {"v31_warping_roi_checkers.cpp", "Warping layer stride W should be 1 or 2. But this layer stride w is ", "warping",
     "Warping layer stride W should be 1 or 2. But this layer stride w is 3\n", "WarpingStride"},
    {"v31_warping_roi_checkers.cpp", "Warping layer stride should be squared. But this layer stride is [", "warping",
     "Warping layer stride should be squared. But this layer stride is [2, 1]\n", "WarpingUnequalStrides"},
    {"v31_warping_roi_checkers.cpp",
     "Warping layer motion vector shape should have the same hw axis size as output shape. ", "warping",
     "Warping layer motion vector shape should have the same hw axis size as output shape. Motion vector shape: "
     "1x7x7x2 with Warp outout shape: 1x14x14x16\n",
     "SecondGenerationWarpingFieldShape"},
    {"v31_warping_roi_checkers.cpp", "Motion vector of dfconv mode warping should have an even channel size, but got",
     "warping", "Motion vector of dfconv mode warping should have an even channel size, but got3",
     "SecondGenerationWarpingFieldShape"},
    {"v31_warping_roi_checkers.cpp", "Motion vector of normal/uv/yuv mode warping should have channel size 2, but got",
     "warping", "Motion vector of normal/uv/yuv mode warping should have channel size 2, but got4",
     "SecondGenerationWarpingFieldShape"},
    {"v31_warping_roi_checkers.cpp", "Warping layer motion vector should not be vector-quantized.\n", "warping",
     "Warping layer motion vector should not be vector-quantized.\n", "WarpingVectorQuantisedField"},
    {"v31_warping_roi_checkers.cpp", "Warping layer motion vector shift should be within [0, 8], but this ", "warping",
     "Warping layer motion vector shift should be within [0, 8], but this layer motion vector shift is 9\n",
     "WarpingFieldShift"},
    {"v31_warping_roi_checkers.cpp", "Warping layer H * W can't be larger than ", "warping",
     "Warping layer H * W can't be larger than 262144\n", "SecondGenerationWarpingImageSize"},
    {"v31_warping_roi_checkers.cpp", "warping_mode CHECK failed: not in the range of { NORMAL, DFCONV, YUV, UV }",
     "warping", "warping_mode CHECK failed: not in the range of { NORMAL, DFCONV, YUV, UV }",
     "SecondGenerationCheckedValueList"},
    {"v31_warping_roi_checkers.cpp", "Warping layer in the ", "warping",
     "Warping layer in the yuv plane mode is not supported: the second generation warps feature maps, not image "
     "planes\n",
     "SecondGenerationWarpingPlaneMode"},
    {"v31_warping_roi_checkers.cpp", "interpolation_mode CHECK failed: not in the range of { BILINEAR, NEAREST }",
     "warping", "interpolation_mode CHECK failed: not in the range of { BILINEAR, NEAREST }",
     "SecondGenerationWarpingInterpolation"},
    {"v31_warping_roi_checkers.cpp", "pad_mode CHECK failed: not in the range of { CONSTANT, BOUNDARY }", "warping",
     "pad_mode CHECK failed: not in the range of { CONSTANT, BOUNDARY }", "SecondGenerationCheckedValueList"},
    {"v31_warping_roi_checkers.cpp", "padding_value CHECK failed: ", "warping",
     "padding_value CHECK failed: 300 not in the range of [-128, 127] or [0, 255]",
     "SecondGenerationWarpingPaddingValue"},
    {"v31_warping_roi_checkers.cpp", "padding_value_uv CHECK failed: ", "warping",
     "padding_value_uv CHECK failed: -200 not in the range of [-128, 127] or [0, 255]",
     "SecondGenerationWarpingPaddingValue"},
    {"v31_warping_roi_checkers.cpp", "pad_mode CHECK failed: not in the range of { ZERO, BOUNDARY, CONSTANT }",
     "roi resize", "pad_mode CHECK failed: not in the range of { ZERO, BOUNDARY, CONSTANT }",
     "SecondGenerationCheckedValueList"},
    {"v31_warping_roi_checkers.cpp", "align_mode_ CHECK failed: not in the range of { ORIGIN, CENTER }", "roi resize",
     "align_mode_ CHECK failed: not in the range of { ORIGIN, CENTER }", "SecondGenerationCheckedValueList"},
    {"v31_warping_roi_checkers.cpp", "interpolation_mode_ CHECK failed: not in the range of { BILINEAR, NEAREST }",
     "roi resize", "interpolation_mode_ CHECK failed: not in the range of { BILINEAR, NEAREST }",
     "SecondGenerationCheckedValueList"},
    {"v31_warping_roi_checkers.cpp", "precision_bit_num_H", "roi resize",
     "precision_bit_num_H expect range: [1, 16], but the value is 17", "SecondGenerationRoiResizePrecision"},
    {"v31_warping_roi_checkers.cpp", "precision_bit_num_W", "roi resize",
     "precision_bit_num_W expect range: [1, 16], but the value is 17", "SecondGenerationRoiResizePrecision"},
    {"v31_warping_roi_checkers.cpp", "start_offset_", "roi resize",
     "start_offset_H CHECK failed: 600 not in the range of [-512, 511 + 65535/65536]",
     "SecondGenerationRoiResizeOffsets"},
    {"v31_warping_roi_checkers.cpp", " CHECK failed: ", "roi resize",
     "step_W CHECK failed: 300 not in the range of [-256, 255 + 65535/65536]", "SecondGenerationRoiResizeOffsets"},
    {"v31_warping_roi_checkers.cpp", "pad_value_ CHECK failed: ", "roi resize",
     "pad_value_ CHECK failed: 300 not in the range of [-128, 127] or [0, 255]", "SecondGenerationRoiResizePadValue"},
    {"v31_warping_roi_checkers.cpp", "pad_value_uv_ CHECK failed: ", "roi resize",
     "pad_value_uv_ CHECK failed: 300 not in the range of [-128, 127] or [0, 255]",
     "SecondGenerationRoiResizePadValue"},
    {"v31_warping_roi_checkers.cpp", "Feature number CHECK failed: ", "roi align",
     "Feature number CHECK failed: 6 not in the range of [1, 5], and should have1 output tensors",
     "CheckedInputOutputCount"},
    {"v31_warping_roi_checkers.cpp", "bbox_tensor shape should 1xbox_numx6 or 1xbox_numx4, but ", "roi align",
     "bbox_tensor shape should 1xbox_numx6 or 1xbox_numx4, but 1x5x5 provided.", "SecondGenerationRoiAlignBoxShape"},
    {"v31_warping_roi_checkers.cpp", "Pad mode is not supported. Only ZERO and BORDER can be used in roialign.",
     "roi align", "Pad mode is not supported. Only ZERO and BORDER can be used in roialign.",
     "SecondGenerationRoiAlignPaddingMode"},
    {"v31_warping_roi_checkers.cpp", "light linear interpolation is not supported.", "roi align",
     "light linear interpolation is not supported.", "SecondGenerationFpnResizeLightInterpolation"},
    {"v31_warping_roi_checkers.cpp", "step shift must be 16, but", "roi align", "step shift must be 16, but8",
     "SecondGenerationFpnResizeStepShift"},
    {"v31_warping_roi_checkers.cpp", "Filter should have 1 output tensors.", "filter",
     "Filter should have 1 output tensors.", "CheckedInputOutputCount"},
    {"v31_warping_roi_checkers.cpp", "threshold CHECK failed: ", "filter",
     "threshold CHECK failed: 40000 not in the range of [-32768,32767]", "SecondGenerationFilterThreshold"},
    {"v31_activation_checkers.cpp", " layer, the input number should be 1 or 2, output number ", "leaky relu",
     "prelu layer, the input number should be 1 or 2, output number should be 1. But has input 3, and output 1",
     "CheckedInputOutputCount"},
    {"v31_activation_checkers.cpp", "layer shape of the input and output should be the same, but ", "rescale",
     "rescalelayer shape of the input and output should be the same, but the shape of the input is 4 the output shape "
     "is 3",
     "CheckedTensorRank"},
    {"v31_activation_checkers.cpp", "Rescale input and output should have same shape.", "rescale",
     "Rescale input and output should have same shape.", "SecondGenerationRescaleShape"},
    {"v31_activation_checkers.cpp", "Clamp layer must have at least 1 input tensors and exactly one output ", "clamp",
     "Clamp layer must have at least 1 input tensors and exactly one output tensor. But This layer has input: 0, and "
     "has output: 1",
     "CheckedInputOutputCount"},
    {"v31_activation_checkers.cpp", "Clamp layer [min] and [max] dimension should not more than 4, but ", "clamp",
     "Clamp layer [min] and [max] dimension should not more than 4, but min_dimension=5 and max_dimension=4.",
     "CheckedTensorRank"},
    {"v31_activation_checkers.cpp", "min_shape cannot broadcast to input_shape,intput shape is: [", "clamp",
     "min_shape cannot broadcast to input_shape,intput shape is: [1, 14, 14, 16], however min_shape is: [1, 1, 1, 8].",
     "SecondGenerationClampBoundsShape"},
    {"v31_activation_checkers.cpp", "max_shape cannot broadcast to input_shape,input shape is: [", "clamp",
     "max_shape cannot broadcast to input_shape,input shape is: [1, 14, 14, 16], however max_shape is: [1, 1, 1, 8].",
     "SecondGenerationClampBoundsShape"},
    {"v31_activation_checkers.cpp", ") ElementType CHECK failed: uint8 == int8 (the conversion takes and writes int8 ",
     "int8 and uint8 conversion",
     "output (convert) ElementType CHECK failed: uint8 == int8 (the conversion takes and writes int8 tensors, the "
     "bytes of its unsigned side read as uint8)",
     "Int8Uint8ConversionTypes"},
    {"v31_activation_checkers.cpp", " layer, the dimension of output and input should be same", "fully connected",
     "linear layer, the dimension of output and input should be same", "CheckedTensorRank"},
    {"v31_activation_checkers.cpp", " layer, the shape.N/H/W of output and input should be same", "fully connected",
     "linear layer, the shape.N/H/W of output and input should be same", "FullyConnectedOutputShape"},
    {"v31_activation_checkers.cpp", "16bit-feature linear not support sumin", "fully connected",
     "16bit-feature linear not support sumin", "SecondGenerationInt16FullyConnected"},
    {"v31_activation_checkers.cpp", "16bit linear of v31 is neither small kernel or large right shift",
     "fully connected", "16bit linear of v31 is neither small kernel or large right shift",
     "SecondGenerationInt16FullyConnected"},
    {"q7_layer_checkers.cpp", " layer, the input and output shape must be 4. But the input shape is ",
     "nearest upsampling",
     "L layer, the input and output shape must be 4. But the input shape is 3, input tensors is 4 output tensors.",
     "CheckedTensorRank"},
    {"q7_layer_checkers.cpp", "Invalid input number", "reshape", "Invalid input number", "CheckedInputOutputCount"},
    {"q7_layer_checkers.cpp", "Unsupported reshape mode", "reshape", "Unsupported reshape mode",
     "FirstGenerationReshapeMode"},
    {"q7_layer_checkers.cpp", " layer must have at least 2 input tensors, 1 output tensor. But size of input is ",
     "concatenation",
     "L layer must have at least 2 input tensors, 1 output tensor. But size of input is 1, and the output is 1",
     "CheckedInputOutputCount"},
    {"q7_layer_checkers.cpp", " the size of pad_before and pad_after should be 4-dimensional, but the ", "pad",
     "L the size of pad_before and pad_after should be 4-dimensional, but the size of pad_before is 3, and the size of "
     "pad_after is 4\n",
     "CheckedTensorRank"},
    {"q7_layer_checkers.cpp", "Padding N-dim and C-dim are currently not supported. \n", "pad",
     "Padding N-dim and C-dim are currently not supported. \n", "FirstGenerationPadAxes"},
    {"q7_layer_checkers.cpp", "Velna/Velna2 only support factor that is power of 2", "nearest upsampling",
     "Velna/Velna2 only support factor that is power of 2", "FirstGenerationUpsampleFactor"},
    {"q7_layer_checkers.cpp", "Velna/Velna2 only support factor h less or equal to factor w", "nearest upsampling",
     "Velna/Velna2 only support factor h less or equal to factor w", "FirstGenerationUpsampleFactor"},
    {"q7_layer_checkers.cpp", "input element type illegal. Only int8 and int32 are allowed.", "stepwise fit",
     "input element type illegal. Only int8 and int32 are allowed.", "StepwiseFitTypes"},
    {"q7_layer_checkers.cpp", "output element type illegal. Only int8 is allowed.", "stepwise fit",
     "output element type illegal. Only int8 is allowed.", "StepwiseFitTypes"},
    {"q7_layer_checkers.cpp", "output table length illegal, should have 256 elements.", "stepwise fit",
     "output table length illegal, should have 256 elements.", "StepwiseFitTableLength"},
    {"q7_layer_checkers.cpp", "boundary table length illegal, should have 255 elements for int32 input.",
     "stepwise fit", "boundary table length illegal, should have 255 elements for int32 input.",
     "StepwiseFitBoundaries"},
    {"q7_layer_checkers.cpp", "boundary table elements are not in strict increasing order.", "stepwise fit",
     "boundary table elements are not in strict increasing order.", "StepwiseFitBoundaries"},
    {"q7_layer_checkers.cpp", "Input feature channel", "channel max",
     "Input feature channel expect range: [1, 2048], but the value is 4096", "ChannelMaxChannels"},
    {"q7_layer_checkers.cpp", "Group num is expected to be 1 or more than 1, but ", "channel max",
     "Group num is expected to be 1 or more than 1, but 0 provided.", "FirstGenerationChannelMaxGroupNumber"},
    {"q7_layer_checkers.cpp", "Input feature channel", "grouped channel max",
     "Input feature channel expect range: [2, 128], but the value is 256", "FirstGenerationGroupedChannelMaxChannels"},
    {"q7_layer_checkers.cpp",
     "Channel number is expeced to be multiple of group number, but provided channel number is ", "grouped channel max",
     "Channel number is expeced to be multiple of group number, but provided channel number is 10, provided group "
     "number is 4",
     "FirstGenerationGroupedChannelMaxChannels"},
    {"q7_layer_checkers.cpp", "Invalid shuffle_index, the size should be equal with the input channel number.",
     "channel shuffle", "Invalid shuffle_index, the size should be equal with the input channel number.",
     "ShuffleIndex"},
    {"q7_layer_checkers.cpp", "The given input or output is empty.", "slice", "The given input or output is empty.",
     "CheckedTensorRank"},
    {"q7_layer_checkers.cpp", "Do not support slice at direction N.", "slice", "Do not support slice at direction N.",
     "SliceAlongN"},
    {"q7_layer_checkers.cpp", "Unsupported pool method.", "roi align", "Unsupported pool method.",
     "FirstGenerationRoiAlignPoolMethod"},
    {"q7_layer_checkers.cpp", "step shift must be between 0 and 16: the first generation holds 0 to ", "roi align",
     "step shift must be between 0 and 16: the first generation holds 0 to 16 fraction bits in the step of an FPN ROI "
     "resize. Value in attribute is 17",
     "FirstGenerationFpnResizeStepShift"},
    {"q7_layer_checkers.cpp",
     "only legacy roi mode is supported on current march (legacy_roi in attribute must be True)", "roi align",
     "only legacy roi mode is supported on current march (legacy_roi in attribute must be True)",
     "FirstGenerationFpnResizeLegacyRoi"},
    {"q7_layer_checkers.cpp", "Number of anchors", "detection post-process",
     "Number of anchors expect range: [1, 64], but the value is 65", "FirstGenerationDppCounts"},
    {"q7_layer_checkers.cpp", "Number of classes", "detection post-process",
     "Number of classes expect range: [1, 64], but the value is 65", "FirstGenerationDppCounts"},
    {"q7_layer_checkers.cpp", "Number of NMS output bbox", "detection post-process",
     "Number of NMS output bbox expect range: [0, 4096], but the value is 4097", "FirstGenerationDppCounts"},
    {"q7_layer_checkers.cpp", "layer the shape of input and output should be 4-dimensional, but the shape of input is ",
     "roi resize",
     "resizelayer the shape of input and output should be 4-dimensional, but the shape of input is 3, the shape of "
     "output is 4",
     "CheckedTensorRank"},
    {"q7_layer_checkers.cpp", "Scaling proportion of ", "roi resize",
     "Scaling proportion of H is expected to be higher than 1/185(included) and lower than 256(not included), but "
     "1/200 provided.",
     "FirstGenerationRoiResizeRatio"},
    {"q7_layer_checkers.cpp", "Src_w of the roiresize op is expected to be smaller than 2044 (excluded), ",
     "roi resize", "Src_w of the roiresize op is expected to be smaller than 2044 (excluded), but 2048 provided.",
     "FirstGenerationRoiResizeRatio"},
    {"q7_layer_checkers.cpp", "Unsupported operation type: Gather", "gather", "Unsupported operation type: Gather",
     "FirstGenerationGather"},
    {"q7_layer_checkers.cpp", "Unsupported operation type: OnnxGather", "gather",
     "Unsupported operation type: OnnxGather", "FirstGenerationGather"},
    {"q7_layer_checkers.cpp", "Unsupported operation type: GatherElementes", "gather",
     "Unsupported operation type: GatherElementes", "FirstGenerationGather"},
    {"q7_matrix_checkers.cpp", "Invalid input number", "matrix multiplication", "Invalid input number",
     "CheckedInputOutputCount"},
    {"q7_matrix_checkers.cpp", " layer, the input tensor should be 4-dimensional, but the input shape is",
     "matrix multiplication", "gemm layer, the input tensor should be 4-dimensional, but the input shape is3",
     "CheckedTensorRank"},
    {"q7_matrix_checkers.cpp", " layer, the output tensor should be 4-dimensional, but the output shape is",
     "matrix multiplication", "gemm layer, the output tensor should be 4-dimensional, but the output shape is3",
     "CheckedTensorRank"},
    {"q7_matrix_checkers.cpp", "If a is transposed, the shape h should equal 1", "matrix multiplication",
     "If a is transposed, the shape h should equal 1", "FirstGenerationGemmForm"},
    {"q7_matrix_checkers.cpp", "Invalid inputs shape", "matrix multiplication", "Invalid inputs shape",
     "GemmOperandShapes"},
    {"q7_matrix_checkers.cpp", "Batch matmul is not supported.", "matrix multiplication",
     "Batch matmul is not supported.", "FirstGenerationGemmForm"},
    {"q7_matrix_checkers.cpp", "Only support truncated mode on Q/Z6", "scaled matrix multiplication",
     "Only support truncated mode on Q/Z6", "FirstGenerationScaledGemm"},
    {"q7_matrix_checkers.cpp", "Unsupported sgemm for Q/Z4", "scaled matrix multiplication",
     "Unsupported sgemm for Q/Z4", "FirstGenerationScaledGemm"},
    {"q7_matrix_checkers.cpp", "matmul input a need transpose, but channel greater than 2048", "matrix multiplication",
     "matmul input a need transpose, but channel greater than 2048", "MatrixTransposeChannels"},
    {"q7_matrix_checkers.cpp", "matmul input b need transpose, but channel greater than 2048", "matrix multiplication",
     "matmul input b need transpose, but channel greater than 2048", "MatrixTransposeChannels"},
    {"q7_matrix_checkers.cpp", "Input shape should equal to output shape for Elementwise. But ",
     "elementwise arithmetic",
     "Input shape should equal to output shape for Elementwise. But input 0 shape is 1x14x14x16, input 1 shape is "
     "1x7x7x16, output shape is 1x14x14x16",
     "FirstGenerationElementwiseShapes"},
    {"q7_matrix_checkers.cpp", "Elementwise multiply only support constant scalar if multiplicand shape is 1x1x1. But ",
     "elementwise arithmetic",
     "Elementwise multiply only support constant scalar if multiplicand shape is 1x1x1. But input 1 shape is 1x1x1x1 "
     "and multiplicand is a feature.",
     "FirstGenerationElementwiseShapes"},
    {"q7_matrix_checkers.cpp", "Invalid elementwise multiply inputs and outputs shapes. ", "elementwise arithmetic",
     "Invalid elementwise multiply inputs and outputs shapes. input 1 shape is 1x7x1x16",
     "FirstGenerationElementwiseShapes"},
    {"q7_matrix_checkers.cpp", " layer, the input shape should in range [2, 5], input output shape should ",
     "elementwise arithmetic",
     "add layer, the input shape should in range [2, 5], input output shape should be the same. But the input shape "
     "is6, and output shape is 6",
     "CheckedTensorRank"},
    {"q7_matrix_checkers.cpp", "Velna does not support SElementwise layer ", "scaled addition",
     "Velna does not support SElementwise layer ", "VelnaScaleQuantised"},
    {"q7_matrix_checkers.cpp", " layer must have exactly one input tensor, at least 2 output tensors. But ", "split",
     "L layer must have exactly one input tensor, at least 2 output tensors. But size of input is 1, and the output is "
     "1",
     "CheckedInputOutputCount"},
    {"q7_matrix_checkers.cpp",
     "The outputs of tensors expect the same shape except split dimension, but provided tensor ", "split",
     "The outputs of tensors expect the same shape except split dimension, but provided tensor b has different shape "
     "from the input tensor. The 2th dimension difference detected. It is 4 in b, but it is 8 in input tensor.",
     "JoinShapes"},
    {"q7_matrix_checkers.cpp",
     "The numbers of input shape and sum of outputs shape on splitting dimension are not equal.", "split",
     "The numbers of input shape and sum of outputs shape on splitting dimension are not equal. On splitting "
     "dimension, before splitting is 14, but after splitting is 9.",
     "JoinShapes"},
    {"conv_kernel_footprint.cpp",
     " layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, ", "convolution",
     "conv layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, . But the shape "
     "of kernel is 3, the shape of feature is 4, and the shape of output is 4",
     "CheckedTensorRank"},
    {"v31_gather_checkers.cpp", " value CHECK failed(Not all the same): ", "correlation",
     "accu_right_shift value CHECK failed(Not all the same): accu_right_shift[0] = 3but accu_right_shift[2] = 4",
     "SecondGenerationCorrelationShiftsByChannel"},
    {"v31_gather_checkers.cpp", " layer, the size of rect should be 4, but the size is  ", "crop",
     "L layer, the size of rect should be 4, but the size is  3", "SecondGenerationCropRect"},
    {"v31_gather_checkers.cpp", "Crop rect is not available.", "crop", "Crop rect is not available.",
     "SecondGenerationCropRect"},
    {"v31_gather_checkers.cpp", "output shape and rect not match,", "crop",
     "output shape and rect not match,out.h=4(output->shape[1]),but rect_h=2(rect[3]-rect[1]).",
     "SecondGenerationCropRect"},
    {"v31_gather_checkers.cpp", "output shape and rect not match,", "crop",
     "output shape and rect not match,out.w=4(output->shape[2]),but rect_w=0(rect[2]-rect[0]).",
     "SecondGenerationCropRect"},
    {"v31_gather_checkers.cpp", "The input Tensor and the output tensor of the Tile layer must have the ", "tile",
     "The input Tensor and the output tensor of the Tile layer must have the same element type. But the input tensor "
     "ElementType is 1 the output tensor ElementType is 2",
     "SecondGenerationTileForm"},
    {"v31_gather_checkers.cpp", "Tile layer input_shape and output_shape dim size should be equal", "tile",
     "Tile layer input_shape and output_shape dim size should be equal", "SecondGenerationTileForm"},
    {"v31_gather_checkers.cpp", "Tile layer input_shape and output_shape can only have one dimension different at most",
     "tile", "Tile layer input_shape and output_shape can only have one dimension different at most",
     "SecondGenerationTileForm"},
    {"v31_gather_checkers.cpp", "SCorrelation is_multiply should = true.", "correlation",
     "SCorrelation is_multiply should = true.", "SecondGenerationCorrelationWindow"},
    {"v31_gather_checkers.cpp", "inter_right_shift", "correlation",
     "inter_right_shift expect range: [0, 24], but the value is 25", "SecondGenerationCorrelationInterShift"},
    {"v31_gather_checkers.cpp", " the shape of input and output0, output1 should be 2, 4, 2, ", "gather",
     "L the shape of input and output0, output1 should be 2, 4, 2, but given 343", "SecondGenerationVoxelGatherForm"},
    {"v31_gather_checkers.cpp", "The Gather first output C should be 4", "gather",
     "The Gather first output C should be 4", "SecondGenerationVoxelGatherForm"},
    {"v31_gather_checkers.cpp", "The Gather second output should be 4", "gather",
     "The Gather second output should be 4", "SecondGenerationVoxelGatherForm"},
    {"v31_gather_checkers.cpp", "Only support use_max True", "gather", "Only support use_max True",
     "SecondGenerationVoxelGatherForm"},
    {"v31_gather_checkers.cpp", "Wrong norm_range and norm_dims given", "gather",
     "Wrong norm_range and norm_dims given", "SecondGenerationVoxelGatherForm"},
    {"v31_gather_checkers.cpp", " Wrong norm_range or norm_dims or vexel_size given, coors_range should be 6, ",
     "gather",
     "L Wrong norm_range or norm_dims or vexel_size given, coors_range should be 6, norm_rangecannot be empty, and "
     "voxel_size should be 3, but given norm_range size: 0, norm_range size: 0 voxel_size size: 3",
     "SecondGenerationVoxelGatherForm"},
    {"v31_gather_checkers.cpp", "onnx_gather should have 2 input tensors.", "gather",
     "onnx_gather should have 2 input tensors.", "CheckedInputOutputCount"},
    {"v31_gather_checkers.cpp", "onnx_gather should have 1 output tensor.", "gather",
     "onnx_gather should have 1 output tensor.", "CheckedInputOutputCount"},
    {"v31_gather_checkers.cpp", "onnx_gather output rank should no greater than 4.", "gather",
     "onnx_gather output rank should no greater than 4.", "SecondGenerationGatherRank"},
    {"v31_gather_checkers.cpp", "onnx_gather input and output should have the same element type.", "gather",
     "onnx_gather input and output should have the same element type.", "SecondGenerationGatherTypes"},
    {"v31_gather_checkers.cpp", "the rank of indices and input should be the same", "gather",
     "the rank of indices and input should be the same", "SecondGenerationGatherElementsShape"},
    {"v31_gather_checkers.cpp", "axis should less than the input rank", "gather",
     "axis should less than the input rank", "SecondGenerationGatherElementsShape"},
    {"v31_gather_checkers.cpp", "the indices' shape should less or equal than the input' shape except the given axis",
     "gather", "the indices' shape should less or equal than the input' shape except the given axis",
     "SecondGenerationGatherElementsShape"},
    {"v31_gather_checkers.cpp", "onnx_gather input and output should have the same element type.", "gather",
     "onnx_gather input and output should have the same element type.", "SecondGenerationGatherTypes"},
    {"v31_gather_checkers.cpp", "Roll input shifts and dims should have equal size.", "roll",
     "Roll input shifts and dims should have equal size.", "SecondGenerationRollLists"},
    {"v31_gather_checkers.cpp", "Roll input shifts should larger than zero in v31 checker.", "roll",
     "Roll input shifts should larger than zero in v31 checker.", "SecondGenerationRollNegativeShift"},
    {"v31_lut_checkers.cpp", "Input' shape should equal to output' shape", "lookup table",
     "Input' shape should equal to output' shape CHECK failed: 4 == 3", "LutShape"},
    {"v31_lut_checkers.cpp",
     " layer, the shape of input should be equal with the shape of output. But the shape of input is ", "lookup table",
     "channels layer, the shape of input should be equal with the shape of output. But the shape of input is 8 , the "
     "shape of output is 9",
     "LutShape"},
    {"v31_lut_checkers.cpp", " layer, the element type of output should not be set to int16 when the element type ",
     "lookup table",
     "In Lut2 layer, the element type of output should not be set to int16 when the element type of input is set to "
     "int8",
     "SecondGenerationLutInt8ToInt16"},
    {"v31_lut_checkers.cpp", "Feature number CHECK failed: ", "lookup table",
     "Feature number CHECK failed: L, SLut layer is no longer supported.", "SecondGenerationScaledLut"},
    {"qxir_input_checkers.cpp", ": If a is transposed, the shape h should equal 1", "matrix multiplication",
     "gemm: If a is transposed, the shape h should equal 1", "GemmOperandShapes"},
    {"qxir_input_checkers.cpp", ": Invalid inputs shape", "matrix multiplication", "gemm: Invalid inputs shape",
     "GemmOperandShapes"},
    {"qxir_input_checkers.cpp", "Input and output tensor are expected to have the same shape, but different shapes ",
     "model",
     "Input and output tensor are expected to have the same shape, but different shapes provided.\n The 1th dimension "
     "of input is 100 while the 1th dimension of output is 50",
     "ModelInputBoxListForm"},
    {"qxir_input_checkers.cpp", "The input tensor of (S)QuantiInput should have no definer, but ", "model",
     "The input tensor of (S)QuantiInput should have no definer, but writer defines its input",
     "ModelInputBoxListForm"},
    {"qxir_input_checkers.cpp", " layer, the input and output shape should be in range [4, 5]. ", "relu",
     "relu layer, the input and output shape should be in range [4, 5]. But the input shape is 3, and the output shape "
     "is 4",
     "CheckedTensorRank"},
    {"qxir_input_checkers.cpp", "When keep_score = true, the number of channels of output is expected to be ",
     "channel max",
     "When keep_score = true, the number of channels of output is expected to be 2*group_num (group_num=1), but 1 "
     "provided.",
     "ChannelMaxOutputChannels"},
    {"qxir_input_checkers.cpp", "When keep_score != keep_index, the number of channels of output is expected to be ",
     "channel max",
     "When keep_score != keep_index, the number of channels of output is expected to be 1*group_num (group_num=1), but "
     "2 provided.",
     "ChannelMaxOutputChannels"},
    {"qxir_input_checkers.cpp", "LinearPolynomial's input feature shape must be [N, H, W, C]", "linear polynomial",
     "LinearPolynomial's input feature shape must be [N, H, W, C]", "CheckedTensorRank"},
    {"qxir_input_checkers.cpp", " layer, the shape weight should be 4-dimensional, but the ", "linear polynomial",
     "lp layer, the shape weight should be 4-dimensional, but the shape is 2", "CheckedTensorRank"},
    {"qxir_input_checkers.cpp",
     "LinearPolynomial's weight shape should be [N, 1, 1, C] or [N, 1, 1, 1] (per channel mode)", "linear polynomial",
     "LinearPolynomial's weight shape should be [N, 1, 1, C] or [N, 1, 1, 1] (per channel mode)",
     "LinearPolynomialOperandShapes"},
    {"qxir_input_checkers.cpp", "ColorConert's bias shape must be [N]", "linear polynomial",
     "ColorConert's bias shape must be [N]", "LinearPolynomialOperandShapes"},
    {"qxir_input_checkers.cpp", "LinearPolynomial's output feature shape must be [N, H, W, C]", "linear polynomial",
     "LinearPolynomial's output feature shape must be [N, H, W, C]", "CheckedTensorRank"},
    {"qxir_input_checkers.cpp", "SLinear's input shape size must be same as output", "fully connected",
     "SLinear's input shape size must be same as output", "CheckedTensorRank"},
    {"qxir_input_checkers.cpp", "SLinear's output should have same shape as input except axis c", "fully connected",
     "SLinear's output should have same shape as input except axis c", "FullyConnectedOutputShape"},
    {"qxir_input_checkers.cpp", "Input and output shapes should be 4-dim, but got input: ", "lookup table",
     "Input and output shapes should be 4-dim, but got input: 1,8,8, output: 1,8,8,16", "CheckedTensorRank"},
    {"qxir_input_checkers.cpp", "Input and output should have same shapes, but got different shapes", "lookup table",
     "Input and output should have same shapes, but got different shapes", "LutShape"},
    {"qxir_region_checkers.cpp", " data size expects to be multiple of ", "detection post-process",
     "anchors data size expects to be multiple of 4, but (1, 6) provided", "DetectionListShapes"},
    {"qxir_region_checkers.cpp", "Inputs and output shapes should be 4-dim, but got input1: ", "warping",
     "Inputs and output shapes should be 4-dim, but got input1: 1,8,8,3, input2: 8,8,2, output: 1,8,8,3",
     "CheckedTensorRank"},
    {"qxir_region_checkers.cpp", "Expect number of inputs: more than 3, but ", "detection post-process",
     "Expect number of inputs: more than 3, but 3 provided.", "CheckedInputOutputCount"},
    {"qxir_region_checkers.cpp", "Detection post process layer number of inputs cannot exceed 8, but ",
     "detection post-process", "Detection post process layer number of inputs cannot exceed 8, but 9 provided.",
     "CheckedInputOutputCount"},
    {"qxir_region_checkers.cpp", "Exp_table is expected to be single dim of 256, but wrong shape provided.",
     "detection post-process", "Exp_table is expected to be single dim of 256, but wrong shape provided.",
     "DppExponentTableShape"},
    {"qxir_region_checkers.cpp", "Expect number of outputs: ", "detection post-process",
     "Expect number of outputs: 2, but 1 provided.", "CheckedInputOutputCount"},
    {"qxir_region_checkers.cpp", "Bbox_tensor shape expects 3 dims, but ", "rcnn post-process",
     "Bbox_tensor shape expects 3 dims, but 4 provided.", "CheckedTensorRank"},
    {"qxir_region_checkers.cpp", "Bbox_tensor expects the third dim size of 6, but ", "rcnn post-process",
     "Bbox_tensor expects the third dim size of 6, but 5 provided", "DetectionListShapes"},
    {"qxir_region_checkers.cpp", "num_batch is expected to be non zero, but 0 provided.", "rcnn post-process",
     "num_batch is expected to be non zero, but 0 provided.", "DetectionListShapes"},
    {"qxir_region_checkers.cpp", "num_bbox is expected to be non zero, but 0 provided.", "rcnn post-process",
     "num_bbox is expected to be non zero, but 0 provided.", "DetectionListShapes"},
    {"qxir_region_checkers.cpp", " expects the second and the third dim size of [1, 1], but [", "rcnn post-process",
     "Bbox_score expects the second and the third dim size of [1, 1], but [2, 3] provided.", "DetectionListShapes"},
    {"qxir_region_checkers.cpp", "The first dim of ", "rcnn post-process",
     "The first dim of bbox_score is expected to equal num_batch*num_bbox = 2*100 = 200, but 100 provided",
     "DetectionListShapes"},
    {"qxir_region_checkers.cpp", "num_class is expected to be non zero, but 0 provided.", "rcnn post-process",
     "num_class is expected to be non zero, but 0 provided.", "DetectionListShapes"},
    {"qxir_region_checkers.cpp", "The fourth dim of bbox_deltas is expected to equal (num_class+1)*4 = (",
     "rcnn post-process",
     "The fourth dim of bbox_deltas is expected to equal (num_class+1)*4 = (2+1)*4 = 12, but got 8 provided.",
     "DetectionListShapes"},
    {"qxir_region_checkers.cpp", "Expect number of inputs: more than 1, but ", "roi align",
     "Expect number of inputs: more than 1, but 1 provided.", "CheckedInputOutputCount"},
    {"qxir_region_checkers.cpp", "RoiAlign layer number of inputs cannot exceed 6, but ", "roi align",
     "RoiAlign layer number of inputs cannot exceed 6, but 7 provided.", "CheckedInputOutputCount"},
    {"qxir_region_checkers.cpp", "Filter should have one input, but got ", "filter",
     "Filter should have one input, but got 3 inputs", "CheckedInputOutputCount"},
    {"qxir_region_checkers.cpp", "Filter should have one output, but got ", "filter",
     "Filter should have one output, but got 2 outputs", "CheckedInputOutputCount"},
    {"qxir_region_checkers.cpp", "Input and output shapes should be 4-dim, but got input: ", "filter",
     "Input and output shapes should be 4-dim, but got input: 8,8,16, output: 1,8,8,16", "CheckedTensorRank"},
    {"qxir_region_checkers.cpp", "Correlation layer is expected to have 2 inputs, got ", "correlation",
     "Correlation layer is expected to have 2 inputs, got 3", "CheckedInputOutputCount"},
    {"qxir_region_checkers.cpp", "All input shapes should be 4-dim, but got input1: ", "correlation",
     "All input shapes should be 4-dim, but got input1: 1,8,8,16, input2: 1,8,8,16 output: 8,8,81",
     "CheckedTensorRank"},
    {"qxir_region_checkers.cpp", "Input 1 and input 2 should have same shapes, but got different shapes", "correlation",
     "Input 1 and input 2 should have same shapes, but got different shapes", "CorrelationInputShapes"},
    {"v31_detection_checkers.cpp", ") ElementType", "rcnn post-process",
     "bbox_tensor (b) ElementType CHECK failed: int8 == int32", "SecondGenerationCheckedTensorType"},
    {"v31_detection_checkers.cpp",
     "layer, the shape of bbox_tensor should be 3, the shape of bbox_score should be 4, the shape ",
     "rcnn post-process",
     "rcnnlayer, the shape of bbox_tensor should be 3, the shape of bbox_score should be 4, the shape of bbox_deltas "
     "should be 4, and the shape of out0 should be 3, the shape out out1should be 3, but the shape of bbox_tensor is 2 "
     "the shape of bbox_score is 4 the shape of bbox_deltas is 4 the shape of out0 is 3 the shape of out1 is 3",
     "CheckedTensorRank"},
    {"v31_detection_checkers.cpp", "bbox_tensor shape should [batch_num, box_num, 6], but ", "rcnn post-process",
     "bbox_tensor shape should [batch_num, box_num, 6], but 1x300x5 provided.", "DetectionListShapes"},
    {"v31_detection_checkers.cpp", "bbox_score shape should [batch_num*bbox_num, 1, 1, class_num+1], but ",
     "rcnn post-process", "bbox_score shape should [batch_num*bbox_num, 1, 1, class_num+1], but 300x81x1x1 provided.",
     "DetectionListShapes"},
    {"v31_detection_checkers.cpp", "bbox_deltas shape should [batch_num*bbox_num, 1, 1, (class_num+1)*4], but ",
     "rcnn post-process",
     "bbox_deltas shape should [batch_num*bbox_num, 1, 1, (class_num+1)*4], but 300x2x1x324 provided.",
     "DetectionListShapes"},
    {"v31_detection_checkers.cpp", "layer the shape of im_info should be 4, but the shape is", "rcnn post-process",
     "rcnnlayer the shape of im_info should be 4, but the shape is3", "CheckedTensorRank"},
    {"v31_detection_checkers.cpp", "im_info shape should [N, 1, 1 ,2], but ", "rcnn post-process",
     "im_info shape should [N, 1, 1 ,2], but 1x1x2x2 provided.", "DetectionListShapes"},
    {"v31_detection_checkers.cpp", "out0 shape should [batch_num, nms_top_n, 6], but ", "rcnn post-process",
     "out0 shape should [batch_num, nms_top_n, 6], but 1x100x5 provided.", "DetectionListShapes"},
    {"v31_detection_checkers.cpp", "out0 and out1 shape have the same shape", "rcnn post-process",
     "out0 and out1 shape have the same shape", "DetectionListShapes"},
    {"v31_detection_checkers.cpp", "Feature number CHECK failed: ", "detection post-process",
     "Feature number CHECK failed: 6 not in the range of [1, 5]", "CheckedInputOutputCount"},
    {"v31_detection_checkers.cpp",
     " layer, the shape of anchor table should be 2-dimensional or can be divided by 4, and the ",
     "detection post-process",
     "dpp layer, the shape of anchor table should be 2-dimensional or can be divided by 4, and the shape of exp table "
     "should be 1, the shape of anchor table is 3 the shape of exp table is 1",
     "CheckedTensorRank"},
    {"v31_detection_checkers.cpp", "anchor_table size should be Multiple of 4, but ", "detection post-process",
     "anchor_table size should be Multiple of 4, but 5x3 provided.", "DetectionListShapes"},
    {"v31_detection_checkers.cpp", "exp_table shape should 256, but ", "detection post-process",
     "exp_table shape should 256, but 255 provided.", "DppExponentTableShape"},
    {"v31_detection_checkers.cpp", "layer the shape of im_info should be 4, but the shape of im_info is",
     "detection post-process", "dpplayer the shape of im_info should be 4, but the shape of im_info is2",
     "CheckedTensorRank"},
    {"v31_detection_checkers.cpp", "im_info shape should Nx1x1x2, but ", "detection post-process",
     "im_info shape should Nx1x1x2, but 2x1x2x2 provided.", "DetectionListShapes"},
    {"v31_detection_checkers.cpp", "output shape should [batch_num, box_num, 6], but ", "detection post-process",
     "output shape should [batch_num, box_num, 6], but 7 provided.", "DetectionListShapes"},
    {"v31_detection_checkers.cpp", "In Detection Post Process layer, V31 only support stable sort.",
     "detection post-process", "In Detection Post Process layer, V31 only support stable sort.", "DppUnstableSort"},
    {"check_ops.cpp", "layer only support 4-dimensional output, but the shape of output is ", "convolution",
     "convlayer only support 4-dimensional output, but the shape of output is 3", "CheckedTensorRank"},
    {"check_ops.cpp", "layer must have exactly one output tensor. But This layer ", "convolution",
     "convlayer must have exactly one output tensor. But This layer has 2 output tensors and the shape of output "
     "tensor must be 4 dimensions but this layer has 4 dimensions.",
     "CheckedTensorRank"},
    {"checker_helpers.cpp", " CHECK failed: ", "nearest upsampling",
     "factor_H CHECK failed: 64 not in the range of { 1   2   4   8   16   32   }", "SecondGenerationCheckedValueList"},
    {"checker_helpers.cpp", " CHECK failed: ", "scaled convolution",
     "output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31",
     "SecondGenerationOutputShiftRange"},
    {"checker_helpers.cpp", " layer, feature size (", "convolution 3d",
     "conv3d layer, feature size (2516582400) should less than max size(1073741824). ", "SecondGenerationFeatureBytes"},
    {"checker_helpers.cpp", " CHECK failed: ", "roll", "dims CHECK failed: dims[0] = 4, not in the range of 0 and 3",
     "SecondGenerationRollLists"},
    {"checker_helpers.cpp", " expects be ", "convolution", "Tensor w expects be 4 dimensions, but 3 provided.",
     "CheckedTensorRank"},
    {"checker_helpers.cpp", " layer, number of input should be: ", "convolution",
     "conv layer, number of input should be: 4, number of output should be: 1. But the number of input is: 3, and the "
     "number of output is: 1",
     "CheckedInputOutputCount"},
    {"q7_feature.cpp", "Input feature channel", "fully connected",
     "Input feature channel expect range: [1, 16384], but the value is 16385", "FirstGenerationFeatureChannels"},
    {"q7_feature.cpp", "Input feature channel", "relu",
     "Input feature channel expect range: [1, 8192], but the value is 8193", "FirstGenerationFeatureChannels"},
    {"q7q7a_checker_manager.cpp", " layer, the size of input should be 4, and the size of output should be 1. ",
     "convolution",
     "conv layer, the size of input should be 4, and the size of output should be 1. But has input3, and has output 1",
     "CheckedInputOutputCount"},
    {"q7q7a_checker_manager.cpp", "layer only support 4-dimensional input output, but the shape of input is ",
     "convolution",
     "convlayer only support 4-dimensional input output, but the shape of input is 3, the shape of output is 4",
     "CheckedTensorRank"},
    {"q7q7a_checker_manager.cpp", " layer has no input tensor to check for 8 bit quantization", "softmax",
     "softmax layer has no input tensor to check for 8 bit quantization", "CheckedInputOutputCount"},
    {"q7q7a_checker_manager.cpp", " is not 8 bit quantized, but layer is a TNX layer", "relu",
     "Input in is not 8 bit quantized, but layer is a TNX layer", "FirstGenerationEightBitInputs"},
    {"v31_checker_manager.cpp", "\" has abnormal quanti param", "relu", "input \"in\" has abnormal quanti param",
     "SecondGenerationAbnormalScale"},
    {"v31_feature.cpp", " data type error! expected type: [", "crop",
     "in data type error! expected type: [int8 int16 int32 ], but you provided type : int64",
     "SecondGenerationCheckedElementType"},
    {"v31_feature.cpp", " layer, the shape of the tensor and maxshape_nhwc should be in ", "crop",
     "L layer, the shape of the tensor and maxshape_nhwc should be in range: [4, 4], but the tensor shape is 3, and "
     "the maxshape_nhwc shape is 4",
     "CheckedTensorRank"},
    {"v31_feature.cpp", " layer, feature size in axis ", "mean",
     "mean layer, feature size in axis 2 should in range [1, 65536]. But given size 0",
     "SecondGenerationCheckedFeatureSize"},
};

// The first string literal of at least 12 characters of each AddErrorMessage call in `source`, its
// escapes read; a call without one (a helper's message of a short name) gives nothing.
std::vector<std::string> SiteWords(const std::string& source) {
  // Filled in source order and with repeats kept: two calls with the same first literal add it
  // twice. The first test counts on this when it compares how often words occur with how often
  // kSites lists them.
  std::vector<std::string> words;
  // The opening parenthesis is part of the searched text, so a mention of the bare name is passed
  // over and scanning starts inside the argument list.
  const std::string call = "AddErrorMessage(";
  // The search resumes one character after the start of the last match, not after the end of the
  // call, so a call written inside another call's arguments would still be found as a site of its
  // own.
  for (std::size_t at = source.find(call); at != std::string::npos; at = source.find(call, at + 1)) {
    std::size_t i = at + call.size();
    // Starts at one because the call's own parenthesis was consumed with the searched text. An
    // inner call in the arguments raises it to two and brings it back to one, and the value zero
    // marks the parenthesis that closes AddErrorMessage.
    int depth = 1;
    // Stays empty until a literal is long enough. The scan still runs to the end of the call
    // afterwards, but later literals no longer change it.
    std::string first;
    // The second condition ends the scan at the end of the text if the parentheses never balance,
    // so the reads of source[i] stay inside the string.
    while (depth > 0 && i < source.size()) {
      const char c = source[i];
      // Quotes are handled before parentheses so that those inside a literal never reach the depth
      // count. Words such as ") data overflow, data[" would otherwise close the call at their
      // first character and cut the scan short.
      if (c == '"') {
        // A new buffer for each pair of quotes: literals written side by side are kept apart here,
        // although the language joins them into one. The words in kSites therefore end at the
        // first closing quote, not at the end of the sentence.
        std::string literal;
        // The first increment steps over the opening quote, and the loop stops with i on the
        // closing quote or at the end of the text.
        for (++i; i < source.size() && source[i] != '"'; ++i) {
          // A backslash takes the next character with it, so an escaped quote does not end the
          // literal. The bound on i + 1 keeps a backslash in the last place of the text from
          // reading past it; it is then copied as it stands.
          if (source[i] == '\\' && i + 1 < source.size()) {
            ++i;
            // The rows of kSites went through the compiler, so their \n and \t are real control
            // characters and this text has to be brought to the same form. "multiple of number of
            // groups,\n" would otherwise never match. Other escapes yield the character after the
            // backslash, which is right for a quote or a backslash but not for numeric escapes.
            literal += source[i] == 'n' ? '\n' : source[i] == 't' ? '\t' : source[i];
          } else {
            literal += source[i];
          }
        }
        // The length is counted after the escapes are read, and 12 itself is enough: "Kernel
        // shape" and "heatmap_mode" have exactly 12 characters and appear in kSites. Shorter
        // pieces are passed over in favour of a later, longer literal. Changing this limit changes
        // which words many calls are known by, so the table would have to follow.
        if (first.empty() && literal.size() >= 12) first = literal;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      // Moves past the character just handled. After a literal this is its closing quote, which
      // would otherwise be read as the start of a new literal and turn the following code into
      // text.
      ++i;
    }
    // A call whose literals are all short is dropped and not entered as an empty string, which
    // would show up in the first test as a site with no row.
    if (!first.empty()) words.push_back(first);
  }
  return words;
}

// Reads a checker source from the source tree while the test runs. QXDK_SOURCE_DIR has to come
// from the build and name the directory that holds checker/, and that tree must be present on the
// machine that runs the test, not just on the one that compiles it.
std::string ReadSource(const std::string& file) {
  std::ifstream in(std::string(QXDK_SOURCE_DIR) + "/checker/" + file);
  std::ostringstream text;
  // Copies the stream buffer in one go, so blanks and line breaks arrive unchanged, which
  // formatted reading by words would lose.
  text << in.rdbuf();
  // A file that cannot be opened gives an empty string and no exception. The caller has to tell
  // this apart from a source without sites, and does so by asserting that the text is not empty.
  return text.str();
}

// Compares the table with the source text in both directions. Adding, removing or rewording an
// AddErrorMessage call in a listed source, or merely splitting its first literal at another place,
// fails here until the rows of kSites follow.
TEST(CheckerRefusalRulesTest, EverySiteOfTheListedChecksInItsOwnWordsIsListed) {
  // A set, so a source is read and compared once however many rows name it.
  std::set<std::string> files;
  for (const Site& s : kSites) files.insert(s.file);
  for (const std::string& file : files) {
    const std::string source = ReadSource(file);
    // Stops the whole test at the first source that cannot be read. Going on with an empty text
    // would report each row of that file as having no site and hide the real cause, a wrong
    // directory or a renamed file.
    ASSERT_FALSE(source.empty()) << file;
    // Multisets, because the number of sites matters and not only their words. checker_helpers.cpp
    // is listed with " CHECK failed: " three times and q7_conv_checker.cpp with "Kernel shape"
    // twice; with plain sets, a fourth or a missing site of the same words would go unnoticed.
    std::multiset<std::string> listed, found;
    for (const Site& s : kSites) {
      // One side is a std::string, so the characters are compared. Two bare char pointers would be
      // compared by address.
      if (file == s.file) listed.insert(s.words);
    }
    for (const std::string& words : SiteWords(source)) found.insert(words);
    // Visits repeated words once for each site, so a wrong count is reported as often as the words
    // occur in the source.
    for (const std::string& words : found) {
      // Catches words that are in the source but not in the table, where the listed count is 0,
      // and words whose number of sites differs from the number of rows. Two sites of the same
      // words therefore need two rows, even if both rows name one rule.
      EXPECT_EQ(listed.count(words), found.count(words)) << file << ": the sites of \"" << words << "\"";
    }
    // The loop above starts from the source and never sees a row whose words have left it. This
    // one starts from the table to find such rows.
    for (const std::string& words : listed) {
      // Tests for presence alone, since a count that differs but is not zero has already been
      // reported above.
      EXPECT_NE(found.count(words), 0u) << file << ": no site of \"" << words << "\"";
    }
  }
}

// A message names its one rule when no further mark or mark of the kind of another rule lies in it,
// and either one of its rule's own lies in it, which the lookup tries first, or no other rule's mark:
// else the table's order alone would tell its refusal apart.
TEST(CheckerRefusalRulesTest, EachSitesMessageNamesItsOneRule) {
  // Counts the rows for which both the table and the lookup give a rule. The closing comparison
  // with the size of kSites then fails as soon as a single row has no rule on either side.
  std::size_t named = 0;
  for (const Site& s : kSites) {
    // Adds the row's source and message to each failure printed until the end of this pass, so the
    // checks inside the loops below need not name the row again.
    SCOPED_TRACE(std::string(s.file) + ": " + s.message);
    // Ties the two halves of a row together. The first test looks only at the words and the lookup
    // below only at the message, so without this check a sample could describe a different site
    // and both would still pass.
    EXPECT_NE(std::string(s.message).find(s.words), std::string::npos) << "not the site's words";
    // The lookup sees just the text and the kind, not the source file, so two sites that give the
    // same text for the same kind necessarily get the same rule. The result is null when no rule
    // matches.
    const SupportRule* rule = RuleOfRefusal(s.message, s.kind);
    // A null on either side becomes the text "no rule", so two nulls agree and a null against a
    // name prints a readable difference. Both sides are strings, which makes this a comparison of
    // characters.
    EXPECT_EQ(rule == nullptr ? std::string("no rule") : std::string(rule->name), s.rule ? s.rule : "no rule");
    // The checks below dereference the rule. A mismatch was already reported by the comparison
    // above, which does not end the pass by itself.
    if (s.rule == nullptr || rule == nullptr) continue;
    ++named;
    // A rule carries its own list of kinds, and a rule found by the text must also declare the
    // kind of the layer it refused. This catches a new row whose kind was never added to its rule.
    EXPECT_TRUE(RuleAppliesToKind(*rule, s.kind)) << rule->name << " does not list " << s.kind;
    // A view of the literal in kSites, which lives as long as the program, so the many searches
    // below copy nothing.
    const std::string_view message = s.message;
    // Set by the next two loops when the message holds a mark that singles out its rule before the
    // ordinary marks are looked at. It covers further marks and marks of the kind alike, despite
    // its name.
    bool by_a_further_mark = false;
    // Goes through the whole list and does not stop at the first hit, because the point is to find
    // a second mark that names a different rule.
    for (const SupportRuleMark& further : SupportRuleMarks()) {
      if (message.find(further.mark) == std::string_view::npos) continue;
      // Several further marks in one message are fine as long as they belong to the rule found. A
      // mark of another rule would mean that the result depends on which mark the lookup happens
      // to try first.
      EXPECT_EQ(further.id, rule->id) << "a further mark of " << GetSupportRule(further.id).name;
      by_a_further_mark = true;
    }
    // These marks count only for certain kinds, so one that lies in the message may still have no
    // say for this row. That is decided by the lookup itself and not by a second copy of its
    // conditions here.
    for (const SupportRuleKindMark& of_kind : SupportRuleKindMarks()) {
      if (message.find(of_kind.mark) == std::string_view::npos) continue;
      // Looks the mark up as if it were a message of this row's kind. If another rule or none
      // comes back, the mark does not decide for this kind and is skipped. The comparison is by
      // address, so it needs RuleOfRefusal to point at the very objects GetSupportRule refers to
      // and not at copies.
      if (RuleOfRefusal(of_kind.mark, s.kind) != &GetSupportRule(of_kind.id)) continue;  // not of this kind
      // With the marks of other kinds filtered out, one that remains and names a different rule is
      // a real conflict for this row.
      EXPECT_EQ(of_kind.id, rule->id) << "a mark of the kind of " << GetSupportRule(of_kind.id).name;
      by_a_further_mark = true;
    }
    // A message settled by one of these marks may also contain the ordinary mark of another rule
    // without harm, because the lookup does not get that far. The stricter check below would
    // refuse such a row for no reason.
    if (by_a_further_mark) continue;
    // Without a further mark or a mark of the kind, the ordinary mark has to be enough, so the
    // message is searched for the mark of each other rule in the table, including rules that do
    // not list this kind. A new rule with a short, common mark is likely to fail here for rows
    // that have nothing to do with it.
    for (const SupportRule& other : SupportRules()) {
      if (other.id == rule->id) continue;
      EXPECT_EQ(message.find(other.mark), std::string_view::npos) << "the mark of " << other.name;
    }
  }
  // Every site listed names its rule.
  EXPECT_EQ(named, std::size(kSites));
}

// A small layer the checks refuse, as a model holds it, and the rule of each message they give.
struct Refusal {
  // Used in failure output only. It says what is wrong with the layer and takes no part in the
  // comparison.
  const char* name;
  // Written by hand and not derived from the layer's class, since one class can stand for two
  // kinds: a ChannelMaxLayer is listed as "channel max" or as "grouped channel max", and the rule
  // found depends on which.
  const char* kind;
  // Held through the base class so that layers of different classes fit in one list. The tests
  // dereference it without a check, so it must not be null.
  std::shared_ptr<qxir::Layer> layer;
  // A rule is repeated when two messages fall under it, as for the roll case. An empty list states
  // that the layer passes, which makes the same structure usable for layers just inside a range.
  std::vector<const char*> rules;  ///< one a message, in the order the checks give them
};

// The messages a check gave `r`'s layer, one a rule of `r` in order, each naming its rule for the
// layer's kind.
void ExpectEachNamesItsRule(const Refusal& r, const std::vector<std::string>& messages) {
  // An assertion returns from this helper only, so the caller goes on with its next layer. It has
  // to stand before the loop, which uses the index of a message to read r.rules and would run past
  // its end if the check gave more messages than expected.
  ASSERT_EQ(messages.size(), r.rules.size()) << r.name << ": " << ::testing::PrintToString(messages);
  // Messages and rules are paired by position. Changing the order in which a checker runs its
  // tests therefore fails here even if the texts stay the same, and the expected list must be
  // reordered with it.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const SupportRule* rule = RuleOfRefusal(messages[i], r.kind);
    // The expected name is wrapped in a string so that characters are compared; two char pointers
    // would be compared by address and could differ for equal names.
    EXPECT_EQ(rule == nullptr ? "no rule" : rule->name, std::string(r.rules[i])) << r.name << ": " << messages[i];
    // The expectation above reports a missing rule but does not stop the loop, so the pointer has
    // to be tested before it is used.
    if (rule != nullptr) {
      EXPECT_TRUE(RuleAppliesToKind(*rule, r.kind)) << rule->name;
    }
  }
}

using testing_cases::Make;
using testing_cases::T;
using Tensor = qxir::Tensor;
// One map of 8 x 8 positions and 16 channels, in the order N, H, W, C. It serves as input and
// often as output too, so a case shows its fault by the one shape that is not kMap, such as a
// second input of {1, 8, 4, 16}.
const std::vector<uint32_t> kMap = {1, 8, 8, 16};

// Every message the second generation's layer check gives a small layer of a gather, roll, crop,
// tile, correlation, lookup table, pooling and detection post-process, not the site's wording,
// names the rule the layer's form breaks.
TEST(CheckerRefusalRulesTest, TheSecondGenerationsRefusalsOfSmallLayersNameTheirRules) {
  // Builds a detection post-process from the two properties its case varies. The rest is kept
  // acceptable: 15 x 4 anchors have a last extent of 4, and the fourth input, which holds the
  // image information in the march-independent case further down, is null. The inner function
  // refers to the parameter stable, so Make has to run it before this call returns.
  const auto dpp = [](std::vector<uint32_t> exp, bool stable) {
    return Make<qxir::DetectionPostProcessLayer>(
        {T("f", {1, 16, 16, 8}), T("anchors", {15, 4}, Tensor::INT32), T("exp", std::move(exp), Tensor::INT32),
         nullptr},
        {T("out", {1, 100, 6}, Tensor::INT16)},
        [&](qxir::DetectionPostProcessLayer& l) { l.attr.stable_sort = stable; });
  };
  // Each checker stands beside its layer and the rules in the order the messages come. A layer
  // breaks just what its description says and is otherwise acceptable, since an additional message
  // would change the count. In the first case one of the four dimensions of the data gives way to
  // two of indices, 4 - 1 + 2 = 5, one above the largest rank of 4, and the INT16 output adds the
  // second message.
  const std::vector<std::pair<std::shared_ptr<const V31Checker>, Refusal>> refusals = {
      {std::make_shared<OnnxGatherV31Checker>(),
       {"indices of two dimensions into a map of another type",
        "gather",
        Make<qxir::OnnxGatherLayer>({T("data", kMap), T("idx", {2, 4}, Tensor::INT32)},
                                    {T("out", {1, 2, 4, 8, 16}, Tensor::INT16)}),
        {"SecondGenerationGatherRank", "SecondGenerationGatherTypes"}}},
      {std::make_shared<GatherElementsV31Checker>(),
       {"indices of a lower rank",
        "gather",
        Make<qxir::GatherElementsLayer>({T("data", kMap), T("idx", {1, 8, 8}, Tensor::INT32)}, {T("out", kMap)}),
        {"SecondGenerationGatherElementsShape"}}},
      {std::make_shared<GatherV31Checker>(),
       {"a voxel gather that does not take the maximum",
        "gather",
        Make<qxir::GatherLayer>({T("points", {1000, 4})}, {T("voxels", {1, 100, 32, 4}), T("coors", {100, 4})},
                                [](qxir::GatherLayer& l) {
                                  // The list sizes are the accepted ones, 3 voxel sizes and 6
                                  // coordinate bounds, so the size checks of the voxel gather stay
                                  // silent. With a wrong size here the case would give a second
                                  // message under the same rule and fail on the count.
                                  l.voxel_size.assign(3, 0.5f);
                                  l.coors_range.assign(6, 1.0f);
                                  l.norm_range.assign(2, 2.0f);
                                  // One dimension against the two values of norm_range above.
                                  // These two lists are checked together, so they have to be
                                  // changed together.
                                  l.norm_dims = {0};
                                  // The only fault of this layer: the site's message is "Only
                                  // support use_max True".
                                  l.use_max = false;
                                }),
        {"SecondGenerationVoxelGatherForm"}}},
      {std::make_shared<RollV31Checker>(),
       {"two shifts along one dimension past the input's",
        "roll",
        Make<qxir::RollLayer>({T("in", kMap)}, {T("out", kMap)},
                              [](qxir::RollLayer& l) {
                                // Two shifts against a single entry of dims break the rule that
                                // both lists have the same length. Both shifts are positive, which
                                // keeps the separate rule for negative shifts out of this case.
                                l.shifts = {1, 2};
                                // The input has 4 dimensions, numbered 0 to 3, so 4 is the first
                                // value past the end. It gives a second message, also under
                                // SecondGenerationRollLists, which is why the expected list names
                                // that rule twice.
                                l.dims = {4};
                              }),
        {"SecondGenerationRollLists", "SecondGenerationRollLists"}}},
      {std::make_shared<CropV31Checker>(),
       {"an empty window",
        "crop",
        Make<qxir::CropLayer>({T("in", kMap)}, {T("out", {1, 4, 4, 16})},
                              [](qxir::CropLayer& l) {
                                // The samples of the crop sites show the width as rect[2] -
                                // rect[0] and the height as rect[3] - rect[1]. Here the width is 4
                                // - 4 = 0 and the height 4 - 0 = 4. The height agrees with the 4
                                // rows of the output, so only the width disagrees with the output,
                                // and the empty window itself accounts for the other of the two
                                // messages.
                                l.rect = {4, 0, 4, 4};
                              }),
        {"SecondGenerationCropRect", "SecondGenerationCropRect"}}},
      {std::make_shared<TileV31Checker>(),
       {"an output of another type, repeated along two dimensions",
        "tile",
        Make<qxir::TileLayer>({T("in", {1, 2, 3, 4})}, {T("out", {1, 4, 6, 4}, Tensor::INT16)}),
        {"SecondGenerationTileForm", "SecondGenerationTileForm"}}},
      {std::make_shared<CorrelationV31Checker>(),
       {"an even kernel over inputs of two shapes",
        "correlation",
        Make<qxir::Correlation>({T("a", kMap), T("b", {1, 8, 4, 16})}, {T("out", kMap)},
                                [](qxir::Correlation& l) { l.kernel_size = 2; }),
        {"CorrelationInputShapes", "SecondGenerationCorrelationWindow"}}},
      {std::make_shared<SCorrelationV31Checker>(),
       {"products shifted by 25 bits, shifts by channel",
        "correlation",
        Make<qxir::SCorrelation>({T("a", kMap), T("b", kMap)}, {T("out", kMap)},
                                 [](qxir::SCorrelation& l) {
                                   l.max_displacement = 2;
                                   // One above the accepted range of 0 to 24, so this is the
                                   // smallest shift that is refused.
                                   l.inter_right_shift = 25;
                                   // Two different values for one list: the accumulator shift of a
                                   // correlation must be the same throughout. Equal entries such
                                   // as 3 and 3 would not give the message.
                                   l.accu_right_shift = {3, 4};
                                   l.output_scale = {100};
                                   // Left empty on purpose beside a single scale. The expected
                                   // list has two rules, for the two shifts above, so this empty
                                   // list must give no message of its own.
                                   l.output_right_shift = {};
                                 }),
        {"SecondGenerationCorrelationInterShift", "SecondGenerationCorrelationShiftsByChannel"}}},
      {std::make_shared<Lut2V31Checker>(),
       {"a zoned table of int8 values into int16 ones",
        "lookup table",
        Make<qxir::Lut2Layer>({T("in", kMap)}, {T("out", kMap, Tensor::INT16)}),
        {"SecondGenerationLutInt8ToInt16"}}},
      {std::make_shared<LutFastV31Checker>(),
       {"a fast table into another shape",
        "lookup table",
        Make<qxir::LutFastLayer>({T("in", kMap)}, {T("out", {1, 8, 8, 8})}),
        {"LutShape"}}},
      {std::make_shared<SLutV31Checker>(),
       {"a scale-quantised table",
        "lookup table",
        Make<qxir::SLutLayer>({T("in", kMap)}, {T("out", kMap)}),
        {"SecondGenerationScaledLut"}}},
      {std::make_shared<PoolV31Checker>(0),
       {"a heat-map max pooling",
        "max pooling",
        Make<qxir::MaxPoolingLayer>({T("in", kMap)}, {T("out", {1, 4, 4, 16})},
                                    [](qxir::MaxPoolingLayer& l) {
                                      // A 2 x 2 window at a stride of 2 takes the 8 x 8 map to the
                                      // 4 x 4 output declared above, so the shapes agree and the
                                      // heat-map mode is the one thing left to refuse.
                                      l.kernel = {2, 2};
                                      l.stride = {2, 2};
                                      l.heatmap_mode = true;
                                    }),
        {"SecondGenerationHeatMapPooling"}}},
      {std::make_shared<PoolV31Checker>(1),
       {"an average of one position shifted by 25 bits",
        "average pooling",
        Make<qxir::AvgPoolingLayer>({T("in", kMap)}, {T("out", kMap)},
                                    [](qxir::AvgPoolingLayer& l) {
                                      // A window of 1 x 1 has an area of 1, below the accepted
                                      // range of 2 to 8192 for the kernel's height times its
                                      // width. With a stride of 1 the output keeps the shape of
                                      // the input.
                                      l.kernel = {1, 1};
                                      l.stride = {1, 1};
                                      // One above the largest accepted result shift of 24. The
                                      // expected list has the area first and this shift second,
                                      // following the order of the checker's own tests.
                                      l.result_right_shift = 25;
                                    }),
        {"SecondGenerationAveragePoolingArea", "SecondGenerationAverageShifts"}}},
      {std::make_shared<ReduceMaxV31Checker>(),
       {"a reduction along 9000 rows",
        "reduce max and min",
        Make<qxir::ReduceMaxLayer>({T("in", {1, 9000, 4, 4})}, {T("out", {1, 1, 4, 4})},
                                   [](qxir::ReduceMaxLayer& l) { l.reduce_axis = 1; }),
        {"SecondGenerationReduceExtent"}}},
      {std::make_shared<DetectioPostProcessV31Checker>(),
       {"an exponent table of 255 entries, sorted by buckets",
        "detection post-process",
        dpp({255}, false),
        {"DppExponentTableShape", "DppUnstableSort"}}},
      {std::make_shared<RcnnPostProcessV31Checker>(),
       {"boxes of 5 values",
        "rcnn post-process",
        Make<qxir::RcnnPostProcessLayer>(
            {T("boxes", {1, 300, 5}, Tensor::INT32), T("scores", {300, 1, 1, 81}, Tensor::F32),
             T("deltas", {300, 1, 1, 324}, Tensor::F32), T("info", {1, 1, 1, 2}, Tensor::INT32)},
            {T("out0", {1, 100, 6}, Tensor::INT16), T("out1", {1, 100, 6}, Tensor::F32)}),
        {"DetectionListShapes"}}},
  };
  // The last case of the list keeps its other shapes consistent so that only the boxes are
  // refused: 1 batch of 300 boxes matches the first extent of 300 in the scores and deltas, and 81
  // scores go with 81 * 4 = 324 deltas. Its boxes have 5 values where 6 are needed.
  for (const auto& [checker, r] : refusals) {
    // The layer is run through the single checker of its case and not through a whole model check,
    // so messages of other checks cannot mix into the list that is compared.
    const std::vector<std::string> messages = testing_cases::Run(*checker, *r.layer, false, true);
    ExpectEachNamesItsRule(r, messages);
  }
}

// The march-independent checks' messages of small layers of every march name their rules alike.
TEST(CheckerRefusalRulesTest, TheMarchIndependentRefusalsOfSmallLayersNameTheirRules) {
  using qxir_cases::T;
  // Makes an input whose values are known, unlike the plain tensors of T used beside it. The byte
  // count is passed apart from the shape and nothing here compares the two, so the caller has to
  // keep them in step: {1, 6} with 6 and {3} with 3, one byte for each INT8 element.
  const auto constant = [](const std::string& name, std::vector<uint32_t> shape, std::size_t bytes) {
    auto tensor = std::make_shared<Tensor>(name, std::move(shape), Tensor::INT8);
    // The value 1 has no meaning of its own. The cases are about the number of values, and filling
    // the data is what gives the tensor a size to be checked.
    tensor->data.assign(bytes, 1);
    return tensor;
  };
  // The output has a single channel, which would suit a layer that keeps either the score or the
  // index of its one group.
  const auto channel_max = qxir_cases::Make<qxir::ChannelMaxLayer>({T("in", kMap)}, {T("out", {1, 8, 8, 1})});
  // Together with keep_index this asks for two results a group, so the output needs 2 * 1 = 2
  // channels and the 1 provided is refused. With just one of the two flags the same output would
  // be right.
  channel_max->keep_score = true;
  channel_max->keep_index = true;
  // Enters the expected number of channels as a factor, so it is set here and not left to the
  // layer's default.
  channel_max->group_number = 1;
  // Carries three faults for one checker: 6 anchor values are not a multiple of 4, the exponent
  // table has 255 entries where 256 are needed, and the image information has 3 values. The first
  // and the third fall under the same rule with the table's rule between them, so the expected
  // list also pins the order of the three checks.
  const auto dpp = qxir_cases::Make<qxir::DetectionPostProcessLayer>(
      {T("f", kMap), constant("anchors", {1, 6}, 6), T("exp", {255}), constant("info", {3}, 3)},
      {T("out", {1, 300, 6})});
  // Asks for the stable sort, so the layer's faults are confined to the sizes of its inputs. The
  // expected list holds no rule on sorting, unlike that of the second generation's case above.
  dpp->attr.stable_sort = true;
  // Pairs a checker with its refusal. It is local to the test because the tests hold checkers of
  // different base classes, QxirChecker here and Q7Checker further down.
  struct Case {
    std::shared_ptr<const QxirChecker> checker;
    Refusal refusal;
  };
  // The faults are single mismatched extents. The matrix product has 8 columns in its first
  // operand against 9 rows in its second, the lookup table writes 4 columns from 8, and the
  // correlation compares 8 columns with 4. RoiAlignBoxListSize is a rule that no row of kSites
  // names, so the case of the 10-value box list is the place in these tests where a message is
  // held to it.
  const std::vector<Case> cases = {
      {std::make_shared<GemmChecker>(),
       {"operands of different inner extents",
        "matrix multiplication",
        qxir_cases::Make<qxir::GemmLayer>({T("a", {1, 1, 4, 8}), T("b", {1, 1, 9, 5})}, {T("out", {1, 1, 4, 5})}),
        {"GemmOperandShapes"}}},
      {std::make_shared<ChannelMaxQxirChecker>(),
       {"a score and an index in one channel", "channel max", channel_max, {"ChannelMaxOutputChannels"}}},
      {std::make_shared<LutQxirChecker>(),
       {"a table into another shape",
        "lookup table",
        qxir_cases::Make<qxir::LutLayer>({T("in", kMap)}, {T("out", {1, 8, 4, 16})}),
        {"LutShape"}}},
      {std::make_shared<CorrelationQxirChecker>(),
       {"inputs of two shapes",
        "correlation",
        qxir_cases::Make<qxir::Correlation>({T("a", kMap), T("b", {1, 8, 4, 16})}, {T("out", {1, 8, 8, 81})}),
        {"CorrelationInputShapes"}}},
      {std::make_shared<RoiAlignQxirChecker>(),
       {"a constant box list of 10 values",
        "roi align",
        qxir_cases::Make<qxir::ROIAlignLayer>({T("f", kMap), constant("rois", {1, 10}, 10)}, {T("out", {2, 7, 7, 16})}),
        {"RoiAlignBoxListSize"}}},
      {std::make_shared<DppQxirChecker>(),
       {"anchors of 6 values, an exponent table of 255 and 3 values of image information",
        "detection post-process",
        dpp,
        {"DetectionListShapes", "DppExponentTableShape", "DetectionListShapes"}}},
  };
  for (const Case& c : cases) {
    const Refusal& r = c.refusal;
    // CheckLayer returns the messages directly, so these checkers need neither a manager nor the
    // layer's name to find them again.
    const std::vector<std::string> messages = qxir_cases::CheckLayer(*c.checker, *r.layer);
    ExpectEachNamesItsRule(r, messages);
  }
}

// The first generation's layer checks' ranges of small layers name their rules as the sites' samples do.
TEST(CheckerRefusalRulesTest, TheFirstGenerationsRangesOfSmallLayersNameTheirRules) {
  // Built field by field and not by Make. The case gives two messages from two different ranges,
  // so the remaining values have to be ones that the deconvolution check accepts.
  const auto deconv = std::make_shared<qxir::DeconvolutionLayer>();
  // The messages are stored under the layer's name and the loop below looks them up by it, so the
  // name is set explicitly for a layer that Make did not build.
  deconv->name = "L";
  // The feature has 4096 channels against a largest accepted number of 2048. The kernel has the
  // same 4096 in its last extent, which makes one group of them, 4096 / 4096 = 1, so the rule on
  // divisible groups is not touched. The fourth input is absent and its place is held by a null.
  deconv->input_tensors = {T("feature", {1, 8, 8, 4096}), T("kernel", {16, 4, 4, 4096}), T("bias", {16}, Tensor::INT32),
                           nullptr};
  // The 16 channels match the 16 kernels and lie well inside 1 to 2048. The message about channels
  // therefore comes from the input side alone, although the output has a range check of its own
  // under the same rule.
  deconv->output_tensors = {T("output", {1, 16, 16, 16})};
  // Accepted on each count the stride is tested for: a power of 2, one of 2, 4 and 8, the height
  // not above the width, and not above the 4 x 4 kernel. A stride of 3 would bring in
  // FirstGenerationDeconvStride.
  deconv->stride = {2, 2};
  deconv->padding = {1, 1};
  // The accepted values are 0 and 1 on both axes, so 2 is the smallest one refused. Its message
  // follows the one about the channels, which fixes the order of the two expected rules.
  deconv->output_padding = {2, 2};
  // The only dilation a deconvolution may have; another value would add a third message, under
  // DeconvDilation.
  deconv->dilation = {1, 1};
  // One group over 4096 channels, twice the limit of 2048 for the ungrouped form. The single
  // output channel fits a layer that keeps only the index of one group, so the range of the input
  // is the only fault.
  const auto channel_max =
      Make<qxir::ChannelMaxLayer>({T("in", {1, 8, 8, 4096})}, {T("out", {1, 8, 8, 1})}, [](qxir::ChannelMaxLayer& l) {
        l.keep_index = true;
        l.group_number = 1;
      });
  // Varies the two numbers the grouped checks look at and fits the output to them. The same
  // function also builds the layer of 0 groups, which is listed under the ungrouped kind.
  const auto grouped_max = [](uint32_t channels, int32_t groups) {
    // The output has one channel a group. The larger of groups and 1 is taken so that the layer of
    // 0 groups still has an output of one channel and is refused for its group number, not for an
    // empty tensor.
    return Make<qxir::ChannelMaxLayer>({T("in", {1, 8, 8, channels})},
                                       {T("out", {1, 8, 8, static_cast<uint32_t>(std::max(groups, 1))})},
                                       [&](qxir::ChannelMaxLayer& l) {
                                         // Keeps the score without the index, which means one
                                         // output channel a group and agrees with the shape given
                                         // above. Setting keep_index as well would call for twice
                                         // as many.
                                         l.keep_score = true;
                                         l.group_number = groups;
                                       });
  };
  // Builds the same convolution at different strides, so that the refused and the accepted case
  // differ in nothing but the stride and the sizes that follow from it.
  const auto sumin_conv = [](uint32_t stride) {
    // With a 3 x 3 kernel and a padding of 1 this division gives the true output size: at a stride
    // of 3, (12 + 2 - 3) / 3 + 1 = 4, and at a stride of 2, (12 + 2 - 3) / 2 + 1 = 6, both rounded
    // down before the 1 is added. The sumin and the output use the same value, so their shapes
    // agree and ConvSuminShape stays out of the result.
    const uint32_t out = 12 / stride;
    return std::make_shared<qxir::ConvolutionLayer>(
        "L",
        std::vector<std::shared_ptr<Tensor>>{T("feature", {1, 12, 12, 16}), T("kernel", {16, 3, 3, 16}),
                                             T("bias", {16}, Tensor::INT32), T("sumin", {1, out, out, 16})},
        std::vector<std::shared_ptr<Tensor>>{T("output", {1, out, out, 16})},
        qxir::SpatialPair{static_cast<int32_t>(stride), static_cast<int32_t>(stride)}, qxir::SpatialPair{1, 1});
  };
  // The expected rules sit in a Refusal even for layers that pass, where the list is empty and the
  // helper then asserts that there are no messages.
  struct Case {
    std::shared_ptr<const Q7Checker> checker;
    Refusal refusal;
  };
  // Several ranges are tried from both sides. Two groups are refused over 256 channels and
  // accepted over 128 and over 2, and a sumin is refused at a stride of 3 and accepted at 2. Four
  // groups over 10 channels leave a remainder of 2 and give one message, while over 3 channels
  // they give two under the same rule. FirstGenerationCheckedSuminStride has no row in kSites, so
  // this is where it is covered.
  const std::vector<Case> cases = {
      {std::make_shared<PoolQ7Checker>(1),
       {"an average pooling of an 8 x 8 window",
        "average pooling",
        Make<qxir::AvgPoolingLayer>({T("in", {1, 16, 16, 16})}, {T("out", {1, 2, 2, 16})},
                                    [](qxir::AvgPoolingLayer& l) {
                                      // The accepted range of an average pooling's kernel is 1 to
                                      // 7 on each axis, so 8 is the first size above it. With a
                                      // stride of 8 the 16 x 16 input gives the 2 x 2 output.
                                      l.kernel = {8, 8};
                                      l.stride = {8, 8};
                                    }),
        {"FirstGenerationAveragePoolingKernel"}}},
      {std::make_shared<PoolQ7Checker>(0),
       {"a max pooling of 9000 channels",
        "max pooling",
        Make<qxir::MaxPoolingLayer>({T("in", {1, 8, 8, 9000})}, {T("out", {1, 4, 4, 9000})},
                                    [](qxir::MaxPoolingLayer& l) {
                                      // A small window well inside the limits of a max pooling, so
                                      // that FirstGenerationMaxPoolingWindow is not involved. What
                                      // is refused is the number of channels, 9000 against the
                                      // 8192 a feature may have. Input and output both have 9000,
                                      // yet one message is expected.
                                      l.kernel = {2, 2};
                                      l.stride = {2, 2};
                                    }),
        {"FirstGenerationFeatureChannels"}}},
      {std::make_shared<ChannelMaxQ7Checker>(),
       {"an ungrouped channel max of 4096 channels", "channel max", channel_max, {"ChannelMaxChannels"}}},
      // A grouped channel max's range of channels is the ungrouped one's words: its kind tells it apart.
      {std::make_shared<ChannelMaxQ7Checker>(),
       {"a channel max of 2 groups over 256 channels",
        "grouped channel max",
        grouped_max(256, 2),
        {"FirstGenerationGroupedChannelMaxChannels"}}},
      {std::make_shared<ChannelMaxQ7Checker>(),
       {"a channel max of 4 groups over 3 channels, not a multiple of them",
        "grouped channel max",
        grouped_max(3, 4),
        {"FirstGenerationGroupedChannelMaxChannels", "FirstGenerationGroupedChannelMaxChannels"}}},
      {std::make_shared<ChannelMaxQ7Checker>(),
       {"a channel max of 4 groups over 10 channels",
        "grouped channel max",
        grouped_max(10, 4),
        {"FirstGenerationGroupedChannelMaxChannels"}}},
      {std::make_shared<ChannelMaxQ7Checker>(),
       {"a channel max of 0 groups", "channel max", grouped_max(16, 0), {"FirstGenerationChannelMaxGroupNumber"}}},
      // Inside the range, as an ungrouped one of 2048: no message.
      {std::make_shared<ChannelMaxQ7Checker>(),
       {"a channel max of 2 groups over 128 channels", "grouped channel max", grouped_max(128, 2), {}}},
      {std::make_shared<ChannelMaxQ7Checker>(),
       {"a channel max of 2 groups over 2 channels", "grouped channel max", grouped_max(2, 2), {}}},
      // The stride of a convolution that adds a sumin: 3 is refused by its rule, 2 passes.
      {std::make_shared<ConvQ7Checker>(),
       {"a convolution adding a sumin at a stride of 3",
        "convolution",
        sumin_conv(3),
        {"FirstGenerationCheckedSuminStride"}}},
      {std::make_shared<ConvQ7Checker>(),
       {"a convolution adding a sumin at a stride of 2", "convolution", sumin_conv(2), {}}},
      {std::make_shared<DeconvQ7Checker>(),
       {"a deconvolution of 4096 input channels and an output padding of 2",
        "deconvolution",
        deconv,
        {"FirstGenerationDeconvChannels", "DeconvOutputPadding"}}},
  };
  for (const Case& c : cases) {
    const Refusal& r = c.refusal;
    // A new manager for each case. It gathers messages under the names of layers, and the layers
    // built here may share a name, so a manager kept over the loop would add the messages of one
    // case to those of the next.
    Q7Q7ACheckerManager manager({}, false);
    // This check returns nothing of use here and leaves its messages in the manager, unlike the
    // checkers of the two tests above, whose helpers return the list.
    c.checker->Check(*r.layer, manager);
    // Uses find and not the index operator, so that looking for a layer without messages is told
    // apart from one that has an entry.
    const auto found = manager.layer_messages.find(r.layer->name);
    // A layer that passes may have no entry at all. It is turned into an empty list, which the
    // helper compares with the empty list of rules; the accepted cases depend on this.
    const std::vector<std::string> messages =
        found == manager.layer_messages.end() ? std::vector<std::string>{} : found->second;
    ExpectEachNamesItsRule(r, messages);
  }
}

// Each message small layers reach is the sample of its site as the table lists it, byte for byte:
// the samples of the window, rank, count and shape sites are real refusals, not their wording.
TEST(CheckerRefusalRulesTest, TheSamplesOfSitesSmallLayersReachAreTheirRealMessages) {
  // A set of whole texts. Samples that appear under two sources, such as the one of OutputPadding,
  // fall together, so a match proves that the text is listed somewhere in kSites but not that it
  // is listed under the checker that gave it.
  std::set<std::string> samples;
  for (const Site& s : kSites) samples.insert(s.message);
  // The layers from here on are chosen to reproduce samples, so their numbers have to agree with
  // those written in kSites. This one needs a kernel of [65, 65], a stride of [1, 1] and the
  // padding of [0, 0] that it leaves unset. A window of 65 over 70 positions gives 70 - 65 + 1 = 6
  // on each axis of the output.
  const auto max_pool =
      Make<qxir::MaxPoolingLayer>({T("in", {1, 70, 70, 16})}, {T("out", {1, 6, 6, 16})}, [](qxir::MaxPoolingLayer& l) {
        // One above the limit of 64 on both axes, and printed in the message, so another size that
        // is too large would be refused as well but would no longer match the sample.
        l.kernel = {65, 65};
        l.stride = {1, 1};
      });
  // The input lacks its batch dimension while the output has all four, which gives the 3 and the 4
  // of the sample. That sample starts with "L layer", so the name the layer prints is part of the
  // match too.
  const auto upsample =
      Make<qxir::NearestUpsample>({T("in", {8, 8, 16})}, {T("out", {1, 16, 16, 16})}, [](qxir::NearestUpsample& l) {
        // Acceptable by itself, a power of 2 with the height not above the width, so the message
        // can only be about the number of dimensions.
        l.factor = {2, 2};
      });
  // A single input where at least 2 are needed. Input and output have the same shape, so the
  // counts, printed as 1 and 1, are the whole complaint.
  const auto concat = Make<qxir::ConcatLayer>({T("in", kMap)}, {T("out", kMap)});
  // The output of 10 x 10 is the 8 x 8 map with one position added on each side, so the shape fits
  // the padding that was meant.
  const auto pad = Make<qxir::PadLayer>({T("in", kMap)}, {T("out", {1, 10, 10, 16})}, [](qxir::PadLayer& l) {
    // One entry short. The sample reports 3 for this list and 4 for the next, so shortening
    // pad_after instead would give a different text.
    l.pad_before = {0, 1, 1};
    // All four entries, with 0 for N and C. The first generation refuses padding along those two
    // axes with a message of its own, which this layer should not bring in.
    l.pad_after = {0, 1, 1, 0};
  });
  // The same shape on both sides, so nothing is wrong with the extents; the layer is refused for
  // having one output where at least 2 are required.
  const auto split_one = Make<qxir::SplitLayer>({T("in", kMap)}, {T("out", kMap)});
  // The rows add up, 7 + 7 = 14, so the split dimension is in order. The output named b has 4
  // columns against the input's 8, and the sample spells out that name, the dimension 2 and both
  // numbers, so they cannot be changed on one side alone.
  const auto split_shapes =
      Make<qxir::SplitLayer>({T("in", {1, 14, 8, 16})}, {T("a", {1, 7, 8, 16}), T("b", {1, 7, 4, 16})});
  // The opposite fault to the layer above: the other extents agree and the rows do not add up, 7 +
  // 2 = 9 against 14, the two numbers the sample ends with.
  const auto split_sum =
      Make<qxir::SplitLayer>({T("in", {1, 14, 8, 16})}, {T("a", {1, 7, 8, 16}), T("b", {1, 2, 8, 16})});
  // Holds no expected rule, unlike the structures of the tests above, because here the text itself
  // is what is looked up. That the text names its rule is settled for the samples by the second
  // test.
  struct Case {
    const char* name;
    std::shared_ptr<const Q7Checker> checker;
    std::shared_ptr<qxir::Layer> layer;
  };
  // The number given to PoolQ7Checker goes with the class of the layer: 0 is used with a max
  // pooling here, as in the tests above, and 1 with an average pooling.
  const Case kCases[] = {
      {"a max pooling of a 65 x 65 window", std::make_shared<PoolQ7Checker>(0), max_pool},
      {"a nearest upsampling of a 3-dimensional input", std::make_shared<NearestUpsampleQ7Checker>(), upsample},
      {"a concatenation of one input", std::make_shared<ConcatQ7Checker>(), concat},
      {"a pad of 3 entries before", std::make_shared<PadQ7Checker>(), pad},
      {"a split into one output", std::make_shared<SplitQ7Checker>(), split_one},
      {"a split whose outputs differ on W", std::make_shared<SplitQ7Checker>(), split_shapes},
      {"a split whose outputs do not sum to its input's H", std::make_shared<SplitQ7Checker>(), split_sum},
  };
  for (const Case& c : kCases) {
    // Again a new manager for each layer, so that the messages found below belong to this layer
    // even when several have the same name.
    Q7Q7ACheckerManager manager({}, false);
    c.checker->Check(*c.layer, manager);
    const auto found = manager.layer_messages.find(c.layer->name);
    // Each layer of this list must be refused, so a missing entry is a failure and not an empty
    // result as in the test before. The assertion also guards the use of found just below, and it
    // ends the test at once.
    ASSERT_NE(found, manager.layer_messages.end()) << c.name;
    // Looks at each message of the layer and not just the first, so a check that starts to give an
    // additional text fails here unless that text is a sample as well.
    for (const std::string& message : found->second) {
      // Since samples is a set, the count is 0 or 1 and this asks for an exact match of the whole
      // text. The message is printed with its control characters and blanks visible, because a
      // missing newline or a doubled blank is the difference most easily overlooked.
      EXPECT_EQ(samples.count(message), 1u) << c.name << ": " << ::testing::PrintToString(message);
    }
  }
  // The output repeats the input's shape although the axes are reordered, so the shape derived
  // from perm and the shape given cannot agree.
  const auto transpose =
      Make<qxir::TransposeLayer>({T("in", {1, 14, 14, 16})}, {T("out", {1, 14, 14, 16})}, [](qxir::TransposeLayer& l) {
        // Output axis i takes the extent of input axis perm[i], so {1, 14, 14, 16} becomes [1, 16,
        // 14, 14]. The sample prints this as the expected shape and [1, 14, 14, 16] as the given
        // one.
        l.perm = {0, 3, 1, 2};
      });
  // Kept apart from the list above because this checker is one of the second generation: it is run
  // by the helper that returns its messages and not through a Q7Q7ACheckerManager.
  for (const std::string& message : testing_cases::Run(TransposeV31Checker(), *transpose, false, true)) {
    EXPECT_EQ(samples.count(message), 1u) << "a transpose into another shape: " << ::testing::PrintToString(message);
  }
}

}  // namespace
}  // namespace qxdk::checker

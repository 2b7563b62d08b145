// The support rule of each message site of the convolution, pooling, elementwise, data-movement,
// softmax, matrix-product, top-k, warping, ROI, filter and activation checks and of the first
// generation's layer and matrix checks: every site in a check's own words is listed with a message as
// it gives it, and the message names its one rule, or is listed as under no rule yet.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "march/interface/support_rules.h"

namespace qxdk::checker {
namespace {

struct Site {
  const char* file;     ///< the checker source, in checker/
  const char* words;    ///< the site's first string literal of at least 12 characters
  const char* kind;     ///< the page's kind of the layer it refuses
  const char* message;  ///< a message as the site gives it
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
     "Kernel size (kh*kw*kc) expect range: [1, 65535], but the value is 73728", nullptr},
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
     nullptr},
    {"q7_conv_checker.cpp", "Kernel shape", "convolution",
     "Expected data shape range of Kernel shape is [[1, 4294967295],[1, 31],[1, 31],[1, 16384]], but the data shape "
     "is [16,33,1,16]",
     nullptr},
    {"q7_conv_checker.cpp", "Kernel size (kh*kw*kc, h and w odd-aligned, c 4-aligned)", "convolution",
     "Kernel size (kh*kw*kc, h and w odd-aligned, c 4-aligned) expect range: [1, 32768], but the value is 36864",
     nullptr},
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
     "convolution", "Batch dimension(N dimension) must be 1 when broadcast sumin on batch dimension, but 2 provided.",
     "ConvSuminShape"},
    {"qxir_conv_checkers.cpp", "Sumin shape is expected to equal output shape, but ", "convolution",
     "Sumin shape is expected to equal output shape, but 1x7x7x16 provided.", "ConvSuminShape"},
    {"qxir_conv_checkers.cpp", "ConvolutionLayer expects 4 inputs (feature, weight, bias, sumin), but ", "convolution",
     "ConvolutionLayer expects 4 inputs (feature, weight, bias, sumin), but 3 provided.", "CheckedInputOutputCount"},
    {"qxir_conv_checkers.cpp", "ConvolutionLayer expects 1 output, but ", "convolution",
     "ConvolutionLayer expects 1 output, but 2 provided.", "CheckedInputOutputCount"},
    {"v31_deconv_restrictions.cpp", "This condition cannot be met:  stride_h(", "deconvolution",
     "This condition cannot be met:  stride_h(4) <= kernel_h(2) and stride_w(4) <= kernel_w(2)",
     "SecondGenerationDeconvStrideAboveKernel"},
    {"v31_deconv_restrictions.cpp", "OutputPadding", "deconvolution",
     "OutputPadding expect data shape range: [[0, 0],[0, 0]], but the data shape is [1, 1]", nullptr},
    {"v31_deconv_restrictions.cpp", "Input channel ", "deconvolution",
     "Input channel 16 and output channel (number of filter) 6 must be divisible by group number 4",
     "ConvGroupDivisibility"},
    {"v31_deconv_restrictions.cpp", ") ElementType", "deconvolution",
     "weight (deconv_weight) ElementType CHECK failed: int16 == int8", "SecondGenerationCheckedTensorType"},
    {"v31_deconv_restrictions.cpp", "Kernel shape", "deconvolution",
     "Expected data shape range of Kernel shape is [[1, 2048],[2, 14],[2, 14],[1, 2048]], but the data shape is "
     "[16,1,1,16]",
     nullptr},
    {"v31_deconv_restrictions.cpp", "Kernel.HW shape not support 1x1", "deconvolution",
     "Kernel.HW shape not support 1x1", "SecondGenerationDeconvKernel1x1"},
    {"v31_deconv_restrictions.cpp", "Kernel size (kh*kw*(in_c/group_num)), which group_num = out_c/kc", "deconvolution",
     "Kernel size (kh*kw*(in_c/group_num)), which group_num = out_c/kc expect range: [1, 65535], but the value is "
     "70000",
     nullptr},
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
     "input feature channel expect range: [1, 2048], but the value is 4096", nullptr},
    {"q7_deconv_pool_checkers.cpp", "output feature channel", "deconvolution",
     "output feature channel expect range: [1, 2048], but the value is 4096", nullptr},
    {"q7_deconv_pool_checkers.cpp", "OutputPadding", "deconvolution",
     "OutputPadding expect data shape range: [[0, 0],[0, 0]], but the data shape is [1, 1]", nullptr},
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
     "non-negative number.",
     "FirstGenerationMaxPoolingWindow"},
    {"q7_deconv_pool_checkers.cpp", "Kernel shape", "max pooling",
     "Expected data shape range of Kernel shape is [[1, 64],[1, 64]], but the data shape is [65,2]", nullptr},
    {"q7_deconv_pool_checkers.cpp", "Velna/Velna2 Global Average Pooling layer only support output int8",
     "global average pooling", "Velna/Velna2 Global Average Pooling layer only support output int8",
     "FirstGenerationGlobalAverageOutputType"},
    {"q7_deconv_pool_checkers.cpp", " layer, input and output shape should be 4, but the input shape is",
     "global average pooling",
     "gap layer, input and output shape should be 4, but the input shape is3, and the output shape is 4",
     "CheckedTensorRank"},
    {"v31_pooling_checkers.cpp", " expect range: [", "average pooling",
     "(kernel.h * kernel.w) expect range: [2, 64], but the value is 4294967296", nullptr},
    {"v31_pooling_checkers.cpp", "output_right_shift[", "scaled average pooling",
     "output_right_shift[0] = 25 is above 24, the largest output right shift of the second generation's pooling "
     "units",
     "SecondGenerationPoolingUnitOutputShift"},
    {"v31_pooling_checkers.cpp", "MaxPooling input element type should be same with output element type.",
     "max pooling", "MaxPooling input element type should be same with output element type.",
     "SecondGenerationMaxPoolingTypes"},
    {"v31_pooling_checkers.cpp", "pad_mode CHECK failed: not in the range of [ CONSTANT BOUNDARY ]", "max pooling",
     "pad_mode CHECK failed: not in the range of [ CONSTANT BOUNDARY ]", "SecondGenerationPoolingPadMode"},
    {"v31_pooling_checkers.cpp", "heatmap_mode", "max pooling", "heatmap_mode CHECK failed: 1 == 0", nullptr},
    {"v31_pooling_checkers.cpp", "result_right_shift", "average pooling",
     "result_right_shift expect range: [0, 31], but the value is 32", nullptr},
    {"v31_pooling_checkers.cpp", "result_right_shift", "global average pooling",
     "result_right_shift expect range: [0, 31], but the value is 32", nullptr},
    {"v31_pooling_checkers.cpp", "sum_right_shift", "global average pooling",
     "sum_right_shift expect range: [0, 31], but the value is 32", nullptr},
    {"v31_pooling_checkers.cpp", "input_shape[reduceAxis]", "reduce max and min",
     "input_shape[reduceAxis] expect range: [1, 8192], but the value is 9000", nullptr},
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
     "however given output shape is: [1, 14, 14, 16].",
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
    {"qxir_shape_checkers.cpp", " cannot match the ", "concatenation", "The C dim of inputs cannot match the output",
     "JoinShapes"},
    {"qxir_shape_checkers.cpp", " directions of ", "split",
     "All the C directions of outputs are expected to be the same, but the C direction of 1th output is different "
     "from others.",
     "JoinShapes"},
    {"qxir_shape_checkers.cpp", " dim size is expected to equal that dim of the ", "concatenation",
     "The sum of inputs C dim size is expected to equal that dim of the output,\nbut the sum of inputs C dim is 24, "
     "the output C dim is 32",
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
     "Warping layer stride H should be 1 or 2. But this layer stride h is 3", "WarpingStride"},
    {"v31_warping_roi_checkers.cpp", "Warping layer stride W should be 1 or 2. But this layer stride w is ", "warping",
     "Warping layer stride W should be 1 or 2. But this layer stride w is 4", "WarpingStride"},
    {"v31_warping_roi_checkers.cpp", "Warping layer stride should be squared. But this layer stride is [", "warping",
     "Warping layer stride should be squared. But this layer stride is [1, 2]", "WarpingUnequalStrides"},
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
    {"v31_activation_checkers.cpp", " layer, the dimension of output and input should be same", "linear",
     "linear layer, the dimension of output and input should be same", "CheckedTensorRank"},
    {"v31_activation_checkers.cpp", " layer, the shape.N/H/W of output and input should be same", "linear",
     "linear layer, the shape.N/H/W of output and input should be same", nullptr},
    {"v31_activation_checkers.cpp", "16bit-feature linear not support sumin", "linear",
     "16bit-feature linear not support sumin", nullptr},
    {"v31_activation_checkers.cpp", "16bit linear of v31 is neither small kernel or large right shift", "linear",
     "16bit linear of v31 is neither small kernel or large right shift", nullptr},
    {"q7_layer_checkers.cpp", " layer, the input and output shape must be 4. But the input shape is ", "reshape",
     "reshape layer, the input and output shape must be 4. But the input shape is 3, and the output shape is 4",
     "CheckedTensorRank"},
    {"q7_layer_checkers.cpp", "Invalid input number", "reshape", "Invalid input number", "CheckedInputOutputCount"},
    {"q7_layer_checkers.cpp", "Unsupported reshape mode", "reshape", "Unsupported reshape mode",
     "FirstGenerationReshapeMode"},
    {"q7_layer_checkers.cpp", " layer must have at least 2 input tensors, 1 output tensor. But size of input is ",
     "concatenation",
     "cat layer must have at least 2 input tensors, 1 output tensor. But size of input is 1, size of output is 1",
     "CheckedInputOutputCount"},
    {"q7_layer_checkers.cpp", " the size of pad_before and pad_after should be 4-dimensional, but the ", "pad",
     "pad the size of pad_before and pad_after should be 4-dimensional, but the size of pad_before is 3",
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
     "Input feature channel expect range: [1, 2048], but the value is 4096", nullptr},
    {"q7_layer_checkers.cpp", "Group num is expected to be 1 or more than 1, but ", "channel shuffle",
     "Group num is expected to be 1 or more than 1, but 0 provided.", "FirstGenerationChannelShuffleGroups"},
    {"q7_layer_checkers.cpp", "Input feature channel", "channel shuffle",
     "Input feature channel expect range: [1, 2048], but the value is 4096", nullptr},
    {"q7_layer_checkers.cpp",
     "Channel number is expeced to be multiple of group number, but provided channel number is ", "channel shuffle",
     "Channel number is expeced to be multiple of group number, but provided channel number is 10 and group number is "
     "4",
     "FirstGenerationChannelShuffleGroups"},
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
    {"q7_matrix_checkers.cpp", "Invalid inputs shape", "matrix multiplication", "Invalid inputs shape", nullptr},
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
     "split layer must have exactly one input tensor, at least 2 output tensors. But size of input is 1, size of "
     "output is 1",
     "CheckedInputOutputCount"},
    {"q7_matrix_checkers.cpp",
     "The outputs of tensors expect the same shape except split dimension, but provided tensor ", "split",
     "The outputs of tensors expect the same shape except split dimension, but provided tensor b has different shape "
     "from the input tensor. The 1th dimension difference detected. It is 7 in b, but it is 14 in the input",
     "JoinShapes"},
    {"q7_matrix_checkers.cpp",
     "The numbers of input shape and sum of outputs shape on splitting dimension are not equal.", "split",
     "The numbers of input shape and sum of outputs shape on splitting dimension are not equal.", "JoinShapes"},
    {"conv_kernel_footprint.cpp",
     " layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, ", "convolution",
     "conv layer, the shape of input tensors feature, kernel, output tensor should be 4-dimensional, . But the shape "
     "of kernel is 3, the shape of feature is 4, and the shape of output is 4",
     "CheckedTensorRank"},
};

// The first string literal of at least 12 characters of each AddErrorMessage call in `source`, its
// escapes read; a call without one (a helper's message of a short name) gives nothing.
std::vector<std::string> SiteWords(const std::string& source) {
  std::vector<std::string> words;
  const std::string call = "AddErrorMessage(";
  for (std::size_t at = source.find(call); at != std::string::npos; at = source.find(call, at + 1)) {
    std::size_t i = at + call.size();
    int depth = 1;
    std::string first;
    while (depth > 0 && i < source.size()) {
      const char c = source[i];
      if (c == '"') {
        std::string literal;
        for (++i; i < source.size() && source[i] != '"'; ++i) {
          if (source[i] == '\\' && i + 1 < source.size()) {
            ++i;
            literal += source[i] == 'n' ? '\n' : source[i] == 't' ? '\t' : source[i];
          } else {
            literal += source[i];
          }
        }
        if (first.empty() && literal.size() >= 12) first = literal;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      ++i;
    }
    if (!first.empty()) words.push_back(first);
  }
  return words;
}

std::string ReadSource(const std::string& file) {
  std::ifstream in(std::string(QXDK_SOURCE_DIR) + "/checker/" + file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CheckerRefusalRulesTest, EverySiteOfTheListedChecksInItsOwnWordsIsListed) {
  std::set<std::string> files;
  for (const Site& s : kSites) files.insert(s.file);
  for (const std::string& file : files) {
    const std::string source = ReadSource(file);
    ASSERT_FALSE(source.empty()) << file;
    std::multiset<std::string> listed, found;
    for (const Site& s : kSites) {
      if (file == s.file) listed.insert(s.words);
    }
    for (const std::string& words : SiteWords(source)) found.insert(words);
    for (const std::string& words : found) {
      EXPECT_EQ(listed.count(words), found.count(words)) << file << ": the sites of \"" << words << "\"";
    }
    for (const std::string& words : listed) {
      EXPECT_NE(found.count(words), 0u) << file << ": no site of \"" << words << "\"";
    }
  }
}

// A message names its one rule when no further mark or mark of the kind of another rule lies in it,
// and either one of its rule's own lies in it, which the lookup tries first, or no other rule's mark:
// else the table's order alone would tell its refusal apart.
TEST(CheckerRefusalRulesTest, EachSitesMessageNamesItsOneRule) {
  std::size_t named = 0;
  for (const Site& s : kSites) {
    SCOPED_TRACE(std::string(s.file) + ": " + s.message);
    EXPECT_NE(std::string(s.message).find(s.words), std::string::npos) << "not the site's words";
    const SupportRule* rule = RuleOfRefusal(s.message, s.kind);
    EXPECT_EQ(rule == nullptr ? std::string("no rule") : std::string(rule->name), s.rule ? s.rule : "no rule");
    if (s.rule == nullptr || rule == nullptr) continue;
    ++named;
    EXPECT_TRUE(RuleAppliesToKind(*rule, s.kind)) << rule->name << " does not list " << s.kind;
    const std::string_view message = s.message;
    bool by_a_further_mark = false;
    for (const SupportRuleMark& further : SupportRuleMarks()) {
      if (message.find(further.mark) == std::string_view::npos) continue;
      EXPECT_EQ(further.id, rule->id) << "a further mark of " << GetSupportRule(further.id).name;
      by_a_further_mark = true;
    }
    for (const SupportRuleKindMark& of_kind : SupportRuleKindMarks()) {
      if (message.find(of_kind.mark) == std::string_view::npos) continue;
      if (RuleOfRefusal(of_kind.mark, s.kind) != &GetSupportRule(of_kind.id)) continue;  // not of this kind
      EXPECT_EQ(of_kind.id, rule->id) << "a mark of the kind of " << GetSupportRule(of_kind.id).name;
      by_a_further_mark = true;
    }
    if (by_a_further_mark) continue;
    for (const SupportRule& other : SupportRules()) {
      if (other.id == rule->id) continue;
      EXPECT_EQ(message.find(other.mark), std::string_view::npos) << "the mark of " << other.name;
    }
  }
  // Of the sites listed, those under no rule yet are the ones of helpers' words of a name and a range.
  EXPECT_EQ(named + 23, std::size(kSites));
}

}  // namespace
}  // namespace qxdk::checker

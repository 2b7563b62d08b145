// The texts of the element-wise and softmax converters, shared by the converters and their tests.
#pragma once

namespace qxdk::mxnet_elementwise_text {

inline const char* const kCompareCount = "The size of input should be 2 (lhs and rhs), but there is ";
inline const char* const kMulAddNormalCount = "The size of input should be 7 (ABC, then ABDC shift), but there is ";
inline const char* const kMulAddMulCount = "The size of input should be 5 (AB, then ABD shift), but there is ";
inline const char* const kMulAddAddCount =
    "The size of input should be 7 (A dummy_B C, then ABDC shift), but there is ";
inline const char* const kSoftmaxCount =
    "The size of input should be 3, which are feature and exp_table and exp_shift, but there is ";
inline const char* const kInvalidMode = "invalid element-wise mode";

}  // namespace qxdk::mxnet_elementwise_text

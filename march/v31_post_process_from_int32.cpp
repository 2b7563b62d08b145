// The second-generation post-process record of 32-bit encoded bias words; built with the
// instruction-building helpers of the second-generation lowering.
#include "march/v31_post_process_from_int32.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {

// Joins the halves into 64-bit words, lets the 64-bit overload of GetConvPostProcess decode them,
// then replaces the sum-in part of that record with the scales and shifts of the separate sum-in
// words. The decoding has to come first, since it writes its own sum-in shifts and turns the scale
// off. A 32-bit sum-in or the caller's flag leaves that state in place. A given convolution must
// have a sum-in whose channels the words cover.
std::shared_ptr<V31Config::V31ConvPostProcess> BuildV31PostProcessFromInt32Bias(const V31Config& config,
                                                                                const Inst* conv,
                                                                                const std::vector<uint32_t>& words,
                                                                                bool disable_sumin_scale) {
  if (words.empty()) FailAssertion("!encoded_bias.empty()", QXDK_SOURCE_ID, __LINE__);
  // Whole groups are required because the loop below reads up to word g + 23 without a bounds
  // check.
  if (words.size() % 32 != 0) QXDK_INTERNAL_ERROR("encoded bias with resnet must be 8N4C aligned");
  // Groups of 32 words for 8 channels: 16 words of the channels' 64-bit words (low half first),
  // then one sum-in word per channel, then 8 unused words.
  const size_t channels = words.size() / 4;
  std::vector<uint64_t> wide;
  std::vector<uint32_t> sumin_words;
  wide.reserve(channels);
  sumin_words.reserve(channels);
  for (size_t g = 0; g < words.size(); g += 32) {
    for (size_t c = 0; c < 8; ++c) {
      // Each half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
      wide.push_back(static_cast<uint64_t>(words[g + 2 * c]) | (static_cast<uint64_t>(words[g + 2 * c + 1]) << 32));
    }
    for (size_t c = 0; c < 8; ++c) sumin_words.push_back(words[g + 16 + c]);
  }
  // The element type of `wide` selects the 64-bit overload; the 32-bit one would lead back into
  // this function.
  std::shared_ptr<conv_kernel::PostProcess> base = config.GetConvPostProcess(conv, wide);
  auto pp = std::dynamic_pointer_cast<V31Config::V31ConvPostProcess>(base);
  QXDK_ASSERT(pp);

  const ConvInst* conv_inst = conv == nullptr ? nullptr : dynamic_cast<const ConvInst*>(conv);
  const Tensor* sumin = conv_inst == nullptr ? nullptr : conv_inst->GetSuminInput();
  if ((sumin != nullptr && sumin->GetElementBitSize() == 32) || disable_sumin_scale) {
    pp->enable_sumin_scale = false;
  } else {
    // Decoding already pushed one shift per channel, so appending without clearing would leave two
    // per channel.
    pp->sumin_scale.clear();
    pp->sumin_rshift.clear();
    for (uint32_t w : sumin_words) {
      pp->sumin_scale.push_back(static_cast<uint16_t>(w & 0x7fff));
      // Bits 16 to 21: a signed 6-bit shift.
      const auto field = static_cast<int32_t>((w >> 16) & 0x3f);
      // Sign extension by hand: 62 becomes -2 and 31 stays 31, so the range is -32 to 31.
      pp->sumin_rshift.push_back(static_cast<int8_t>(field >= 32 ? field - 64 : field));
    }
    pp->enable_sumin_scale = true;
  }
  if (conv != nullptr) {
    // An instruction that is not a convolution also stops here, before `conv_inst` is
    // dereferenced.
    if (sumin == nullptr) QXDK_INTERNAL_ERROR("int32 encoded bias for conv with sumin");
    if (sumin->GetParentOrSelf()->attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
    // More channels than needed are fine, since groups round up to eight: 20 channels take 96
    // words, which describe 24.
    if (channels < sumin->GetRealDim().c) QXDK_INTERNAL_ERROR("not enough bias for output channel");
    pp->enable_rounding = conv_inst->enable_rounding;
  }
  return pp;
}

std::shared_ptr<V31ConvPostProcess> V31Config::BuildV31PostProcessFromInt32Bias(const Inst* conv,
                                                                                const std::vector<uint32_t>& words,
                                                                                bool disable_sumin_scale) const {
  // The qualified name is needed, as the plain one would find this member instead of the free
  // function.
  return qxdk::BuildV31PostProcessFromInt32Bias(*this, conv, words, disable_sumin_scale);
}

}  // namespace qxdk

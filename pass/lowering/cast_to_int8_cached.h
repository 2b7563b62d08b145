// Int8 versions of 4-bit tensors for the instructions that can only read int8: each source is
// cast once per run of the calling step, and every later reader shares the cast's result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"

namespace qxdk::pass {

/// What one run of the calling step shares between its requests.
struct Int8CastContext {
  /// Source -> its int8 version, for int4 sources.
  std::map<const Tensor*, std::shared_ptr<Tensor>> int4_casts;
  /// Source -> its int8 version, for the other 4-bit sources (uint4).
  std::map<const Tensor*, std::shared_ptr<Tensor>> other_casts;
  const MarchConfig* march = nullptr;
  /// The instruction the casts are placed in front of: they take its tags and its origin.
  const Inst* reference = nullptr;
  /// The new instructions, in the order the step inserts them.
  std::vector<std::shared_ptr<Inst>>* made = nullptr;
};

/// The int8 version of the 4-bit tensor `source`; `target_type` must be int8. The first request
/// for a source appends the march's cast instructions to `context.made`.
std::shared_ptr<Tensor> CastToInt8Cached(Int8CastContext& context, const std::shared_ptr<Tensor>& source,
                                         uint32_t target_type);

}  // namespace qxdk::pass

// What the pooling pass tests share: poolings built through the instruction API, and rewrite
// doubles put in place of the lowering passes' pooling callbacks for one test.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inst/pool_insts.h"
#include "pass/graph/pooling_transform.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {

/// A pooling over an int8 (or `element_type`) feature "<name>_in" into "<name>_out".
inline std::shared_ptr<PoolingInst> MakePooling(const std::string& name, const T4<uint32_t>& in_dims,
                                                const T4<uint32_t>& out_dims, HwPair<uint32_t> kernel,
                                                HwPair<int32_t> padding, HwPair<uint32_t> stride, int32_t mode,
                                                uint32_t element_type = ELEMENT_TYPE_INT8) {
  return std::make_shared<PoolingInst>(name, MakeFeature(name + "_in", in_dims, element_type),
                                       MakeFeature(name + "_out", out_dims, element_type), kernel, padding, stride,
                                       mode);
}

/// Puts `callbacks` in use for its lifetime.
class ScopedPoolingCallbacks {
 public:
  explicit ScopedPoolingCallbacks(pass::PoolingCallbacks callbacks)
      : previous_(pass::SetPoolingCallbacks(std::move(callbacks))) {}
  ~ScopedPoolingCallbacks() { pass::SetPoolingCallbacks(std::move(previous_)); }
  ScopedPoolingCallbacks(const ScopedPoolingCallbacks&) = delete;
  ScopedPoolingCallbacks& operator=(const ScopedPoolingCallbacks&) = delete;

 private:
  pass::PoolingCallbacks previous_;
};

/// Every call of a double as "<callback>:<instruction name>" (graph steps: the callback's name).
using CallLog = std::vector<std::string>;

/// A transform double that logs its call and keeps the pooling.
inline pass::PoolingTransform KeepingTransform(CallLog* log, std::string tag) {
  return [log, tag](pass::PassManager&, const std::shared_ptr<Inst>& pooling) {
    log->push_back(tag + ":" + pooling->name);
    return std::vector<std::shared_ptr<Inst>>{pooling};
  };
}

/// A graph-step double that only logs its call.
inline pass::PoolingGraphStep LoggingStep(CallLog* log, std::string tag) {
  return [log, tag](pass::PassManager&) { log->push_back(tag); };
}

/// Doubles for all six callbacks that log and keep everything as it is.
inline pass::PoolingCallbacks KeepingCallbacks(CallLog* log) {
  return {KeepingTransform(log, "one_wide"), KeepingTransform(log, "padding"), KeepingTransform(log, "stride"),
          KeepingTransform(log, "native"),   LoggingStep(log, "peel_padding"), LoggingStep(log, "int16_max")};
}

}  // namespace qxdk::testing

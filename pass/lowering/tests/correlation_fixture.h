// A correlation of the pass tests: its shapes, types, parameters and lowering stage, and the one
// instruction made from them.
#pragma once

#include <memory>
#include <string>

#include "inst/conv_insts.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {

struct CorrelationSetup {
  T4<uint32_t> in1 = {1, 32, 32, 64};
  T4<uint32_t> in2 = {1, 32, 32, 64};
  T4<uint32_t> out = {1, 31, 31, 81};
  uint32_t in1_type = ELEMENT_TYPE_INT8;
  uint32_t out_type = ELEMENT_TYPE_INT8;
  CorrelationParams params = {3, 20, 1, 2, 20, 1};
  int32_t stage = 0;
};

inline std::shared_ptr<CorrelationInst> MakeCorrelation(const CorrelationSetup& s, const std::string& name = "corr") {
  auto corr = MakeCorrelationInst(name, MakeFeature(name + "_a", s.in1, s.in1_type), MakeFeature(name + "_b", s.in2),
                                  MakeFeature(name + "_out", s.out, s.out_type), s.params);
  corr->mode = s.stage;
  return corr;
}

}  // namespace qxdk::testing

// What the parameter-binding tests share: tensors with real dimensions, parameter arrays as the
// reader leaves them, a name list and the runner of failure rows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontend/mxnet/mxnet_param_binding.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {

/// A root tensor of `kind` with the default mapper and the real dimensions `dims` (n, h, w, c).
inline std::shared_ptr<Tensor> MakeBindTensor(const std::string& name, const T4<uint32_t>& dims,
                                              int32_t kind = kTensorFeature, uint32_t type = ELEMENT_TYPE_INT8) {
  std::shared_ptr<Tensor> t = Tensor::Create(name, kind, type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}
/// A feature of `channels` channels, 1 x 4 x 4.
inline std::shared_ptr<Tensor> MakeBindFeature(const std::string& name, uint32_t channels,
                                               uint32_t type = ELEMENT_TYPE_INT8) {
  return MakeBindTensor(name, {1, 4, 4, channels}, kTensorFeature, type);
}

/// An array record as the reader fills it: `dims` (up to four, outermost first) and the values.
template <typename T>
MxnetParamArray MakeParamArray(const std::vector<uint64_t>& dims, const std::vector<T>& values) {
  MxnetParamArray a;
  a.ndim = static_cast<uint32_t>(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) a.dims[i] = dims[i];
  if constexpr (std::is_same_v<T, int8_t>) {
    a.type_flag = 5;
    a.int8_data = values;
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    a.type_flag = 3;
    a.uint8_data = values;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    a.type_flag = 4;
    a.int32_data = values;
  } else {
    static_assert(std::is_same_v<T, float>);
    a.type_flag = 0;
    a.float32_data = values;
  }
  return a;
}
/// A one-dimensional record of the values.
template <typename T>
MxnetParamArray MakeParamArray(const std::vector<T>& values) {
  return MakeParamArray<T>({values.size()}, values);
}

/// The two lists of the reader, filled in file order.
struct ParamLists {
  std::vector<std::string> names;
  std::vector<MxnetParamArray> arrays;

  ParamLists& Add(const std::string& name, MxnetParamArray array) {
    names.push_back(name);
    arrays.push_back(std::move(array));
    return *this;
  }
  /// The name map over these lists (valid while the lists live and do not change).
  ParamMap Map() const {
    ParamMap map;
    for (size_t i = 0; i < names.size(); ++i) map[names[i]] = &arrays[i];
    return map;
  }
};

/// BindMxnetParams over `insts` in list order.
inline void BindAll(const std::vector<std::shared_ptr<Inst>>& insts, const ParamLists& params) {
  std::vector<Inst*> plain;
  for (const auto& inst : insts) plain.push_back(inst.get());
  BindMxnetParams(plain, params.names, params.arrays);
}

/// One failure row: `run` ends the process with `status` and the line `text` (prefix included).
struct BindFailureCase {
  const char* name;
  std::function<void()> run;
  int status;
  std::string text;
};

inline void ExpectBindFailures(const std::vector<BindFailureCase>& cases) {
  for (const BindFailureCase& c : cases) {
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(c.status), "^" + testsupport::RegexEscape(c.text) + "\n$") << c.name;
  }
}

}  // namespace qxdk::testing

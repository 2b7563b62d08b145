// FirstOwnField: the first member of an instruction's own class when it is an integer, a byte or
// a flag, whatever the class's bases hold; none when the class's first member is no integer or it
// declares none.
#include "inst/first_own_field.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "inst/all_insts.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

std::shared_ptr<Tensor> F(const std::string& name) { return MakeFeature(name, {1, 4, 4, 8}); }

template <typename Class>
std::shared_ptr<Class> Plain() {
  return MakeInst<Class>("i", Tensors{F("in")}, Tensors{F("out")});
}

TEST(FirstOwnFieldTest, PerClass) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Inst>()> make;
    std::optional<int32_t> field;
  };
  const Case kCases[] = {
      {"reshape: its mode",
       [] {
         auto reshape = MakeReshapeInst("r", F("in"), F("out"));
         reshape->reshape_mode_ = 2;
         return reshape;
       },
       2},
      {"pad: its pad mode, not the value after it",
       [] {
         auto pad = MakePadInst("p", F("in"), F("out"));
         pad->pad_mode_ = 1;
         pad->pad_value_ = 2;
         return pad;
       },
       1},
      // Past a base with members of its own (the mix-ins of a convolution, the DDR base of a
      // view change), the class's own first member.
      {"convolution: its group number",
       [] {
         return MakeConvInst("c", MakeFeature("in", {1, 4, 4, 8}), MakeTensorOfKind("w", kTensorWeight, {8, 1, 1, 4}),
                             MakeTensorOfKind("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), nullptr,
                             MakeFeature("out", {1, 4, 4, 8}), {1, 1}, {0, 0}, {1, 1}, 2);
       },
       2},
      {"view change: its byte flag, not the kind after it",
       [] {
         auto view = MakeInst<ChangeViewInst>("v", F("in"), F("out"), 2);
         view->view_mode = 1;
         return view;
       },
       1},
      {"matrix multiply: a flag", [] { return Plain<MatrixMultiplyInst>(); }, 0},
      {"space to batch: its block height from the start", [] { return Plain<SpaceToBatchInst>(); }, 2},
      {"channel sum: an unsigned word read as signed", [] { return MakeInst<ChannelSumInst>("s", F("in"), F("out")); },
       -1},
      {"scale relu: a text first", [] { return Plain<ScaleRelu>(); }, std::nullopt},
      {"lookup table: a record first", [] { return MakeInst<LutInst>("l", F("in"), F("out"), nullptr); }, std::nullopt},
      {"transpose: a sequence first", [] { return MakeInst<TransposeInst>("t", F("in"), F("out")); }, std::nullopt},
      {"load: no member of its own", [] { return MakeInst<LoadInst>("l", F("in")); }, std::nullopt},
      {"tile: no member", [] { return Plain<TileInst>(); }, std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(FirstOwnField(*c.make()), c.field) << c.name;
}

}  // namespace
}  // namespace qxdk

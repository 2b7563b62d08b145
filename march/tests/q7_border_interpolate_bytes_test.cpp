// The first generation's border interpolation run on the SRAM byte model over counting data: the
// top, bottom and data copies give Y the rows of a mirror over rows (reflection about the edge row
// without repeating it), the stagings give B1 the edge column of those rows and the fills of B2
// its last data columns; each instruction changes no byte outside the region it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tests/q7_border_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::BorderGraph;
using ::qxdk::march_test::MakeBorderGraph;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::ElementIndex;
using ::qxdk::testing::Iota;
using ::qxdk::testing::SramModel;
using InstList = std::vector<std::shared_ptr<Inst>>;
using D = T4<uint32_t>;
using I4 = T4<int32_t>;

// Every SRAM byte before the test writes X; X counts at most 256 int8 elements, so that every
// element has its own value.
constexpr uint8_t kFill = 0xA5;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The instructions of `insts` whose names begin with one of `prefixes`, in list order.
InstList Named(const InstList& insts, const std::vector<std::string>& prefixes) {
  InstList chosen;
  for (const auto& inst : insts) {
    for (const std::string& p : prefixes) {
      if (StartsWith(inst->name, p)) {
        chosen.push_back(inst);
        break;
      }
    }
  }
  return chosen;
}

// Runs each instruction alone and checks that it changed no byte outside its written region.
void RunEachAlone(SramModel& model, const InstList& insts) {
  for (const auto& inst : insts) {
    SCOPED_TRACE(inst->name);
    const std::vector<uint8_t> before = model.bytes();
    model.Run(*inst);
    const std::vector<uint64_t> allowed = model.RegionAddresses(*inst->outputs.at(0), inst->GetOutputWrittenRoi());
    for (uint64_t address : model.ChangedSince(before)) {
      EXPECT_TRUE(std::binary_search(allowed.begin(), allowed.end(), address)) << "byte " << address << " changed";
    }
  }
}

// `target` holds `want` where it gives a value and what it held before (`before`) elsewhere.
void ExpectHolds(const SramModel& model, const Tensor& target, const std::vector<int64_t>& before,
                 const std::function<std::optional<int64_t>(const I4&)>& want) {
  SCOPED_TRACE(target.name);
  const D dims = target.GetRealDim();
  const std::vector<int64_t> got = model.Read(target);
  for (int32_t n = 0; n < static_cast<int32_t>(dims.n); ++n)
    for (int32_t h = 0; h < static_cast<int32_t>(dims.h); ++h)
      for (int32_t w = 0; w < static_cast<int32_t>(dims.w); ++w)
        for (int32_t c = 0; c < static_cast<int32_t>(dims.c); ++c) {
          const I4 at(n, h, w, c);
          const size_t i = ElementIndex(dims, at);
          ASSERT_EQ(got[i], want(at).value_or(before[i])) << at.ToString(true);
        }
}

class Q7BorderInterpolateBytesTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
};

std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

TEST_P(Q7BorderInterpolateBytesTest, CopiesAndStagingsMirrorTheRows) {
  struct Case {
    const char* name;
    D x;
    std::vector<uint32_t> paddings;  // left, top, right, bottom
    uint32_t written_rows;           // 0: Y written whole, else its first rows only
  };
  const Case kCases[] = {
      {"whole blocks on both sides", {1, 4, 16, 4}, {8, 2, 8, 2}, 0},
      {"right border inside a block column", {1, 3, 20, 4}, {8, 2, 4, 2}, 0},
      {"no top border", {1, 3, 20, 4}, {8, 0, 4, 2}, 0},
      {"two batch items", {2, 3, 8, 4}, {8, 2, 8, 2}, 0},
      {"only the top border rows written", {1, 4, 16, 4}, {8, 2, 8, 2}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SramModel model(config(), kFill);
    BorderGraph g = MakeBorderGraph(model, c.x, c.paddings);
    const BorderInterpolateTensors& t = g.tensors;
    const D y_dims = t.y->GetRealDim();
    if (c.written_rows != 0) g.inst->SetOutputWrittenRoi(Roi(I4(), D(y_dims.n, c.written_rows, y_dims.w, y_dims.c)));
    const std::vector<int64_t> x = Iota(c.x.reduceMultiply());
    model.Write(*t.x, x);
    const InstList lowered = config().TransformBorderInterpolate(g.inst);

    const int32_t left = static_cast<int32_t>(c.paddings[0]);
    const int32_t top = static_cast<int32_t>(c.paddings[1]);
    const int32_t in_h = static_cast<int32_t>(c.x.h), in_w = static_cast<int32_t>(c.x.w);
    const int32_t rows = static_cast<int32_t>(c.written_rows == 0 ? y_dims.h : c.written_rows);
    // The input row that Y row `h` mirrors: rows above and below the data reflect about the edge
    // row, which is not repeated.
    const auto mirrored = [&](int32_t h) {
      const int32_t j = h - top;
      return j < 0 ? -j : j >= in_h ? 2 * in_h - 2 - j : j;
    };
    const auto x_at = [&](const I4& y, int32_t column) {
      return x[ElementIndex(c.x, I4(y.n, mirrored(y.h), column, y.c))];
    };

    // Y: the data columns of every written row.
    const std::vector<int64_t> y_before = model.Read(*t.y);
    RunEachAlone(model,
                 Named(lowered, {"border_interpolate_top_", "border_interpolate_bottom_", "fill_input_feature_to_"}));
    ExpectHolds(model, *t.y, y_before, [&](const I4& y) -> std::optional<int64_t> {
      if (y.h >= rows || y.w < left || y.w >= left + in_w) return std::nullopt;
      return x_at(y, y.w - left);
    });

    // B1: the first input column of every written row, over the whole block column.
    const std::vector<int64_t> b1_before = model.Read(*t.b1);
    RunEachAlone(model, Named(lowered, {"roiresize_for_border_interpolate_left"}));
    ExpectHolds(model, *t.b1, b1_before, [&](const I4& b) -> std::optional<int64_t> {
      if (b.h >= rows) return std::nullopt;
      return x_at(b, 0);
    });

    if (c.paddings[2] % 8 == 0) {
      // B1 again, for the right side: the last input column of every written row.
      const std::vector<int64_t> b1_left = model.Read(*t.b1);
      RunEachAlone(model, Named(lowered, {"roiresize_for_border_interpolate_right"}));
      ExpectHolds(model, *t.b1, b1_left, [&](const I4& b) -> std::optional<int64_t> {
        if (b.h >= rows) return std::nullopt;
        return x_at(b, in_w - 1);
      });
    } else {
      // B2 columns 0 to 7: the last 8 input columns of every written row.
      const std::vector<int64_t> b2_before = model.Read(*t.b2);
      const InstList fills = Named(lowered, {"border_interpolate_fill_b2_"});
      EXPECT_EQ(fills.size(), static_cast<size_t>(1 + c.paddings[1] + c.paddings[3]));
      RunEachAlone(model, fills);
      ExpectHolds(model, *t.b2, b2_before, [&](const I4& b) -> std::optional<int64_t> {
        if (b.h >= rows || b.w >= 8) return std::nullopt;
        return x_at(b, in_w - 8 + b.w);
      });
    }
  }
}

// Runs the lowered list in order. The model carries out no convolution, so each 1 x 1 conversion
// is done here on its folded views: output channel o of every element is the sum of the input
// channels weighted by row o of the (16, 1, 1, 16) weight, plus bias o.
void RunWithConversions(SramModel& model, const InstList& insts) {
  for (const auto& inst : insts) {
    SCOPED_TRACE(inst->name);
    if (inst->GetType() != CONV) {
      model.Run(*inst);
      continue;
    }
    const Tensor& in = *inst->inputs.at(0);
    const Tensor& out = *inst->outputs.at(0);
    const std::vector<int8_t>& weight = inst->inputs.at(1)->GetData<int8_t>();
    const std::vector<int32_t>& bias = inst->inputs.at(2)->GetData<int32_t>();
    const D dims = in.GetRealDim();
    ASSERT_EQ(dims, out.GetRealDim());
    ASSERT_EQ(weight.size(), size_t{dims.c} * dims.c);
    ASSERT_EQ(bias.size(), size_t{dims.c});
    const std::vector<int64_t> from = model.Read(in);
    std::vector<int64_t> to(from.size(), 0);
    for (size_t element = 0; element < from.size(); element += dims.c) {
      for (uint32_t o = 0; o < dims.c; ++o) {
        int64_t sum = bias[o];
        for (uint32_t i = 0; i < dims.c; ++i) sum += int64_t{weight[o * dims.c + i]} * from[element + i];
        to[element + o] = sum;
      }
    }
    model.Write(out, to);
  }
}

// The whole lowered list on counting data gives every written row of Y its mirrored input row:
// the data columns as they are, each left border column the first input column with the pixels
// of every group in the left selection order, each right border column the last input column in
// the right selection order, also where the right border ends inside a block column and the
// block column's data part comes through B2.
TEST_P(Q7BorderInterpolateBytesTest, WholeListGivesEveryBorderColumnItsEdgeColumn) {
  struct Case {
    const char* name;
    D x;
    std::vector<uint32_t> paddings;  // left, top, right, bottom
    uint32_t written_rows;           // 0: Y written whole, else its first rows only
  };
  const Case kCases[] = {
      {"whole blocks on both sides", {1, 4, 16, 4}, {8, 2, 8, 2}, 0},
      {"one input block", {1, 4, 8, 4}, {8, 2, 8, 2}, 0},
      {"right border of 4 columns", {1, 3, 20, 4}, {8, 2, 4, 2}, 0},
      {"right border of 4 columns, no top border", {1, 3, 20, 4}, {8, 0, 4, 2}, 0},
      {"right border of 4 columns after 12", {1, 4, 12, 4}, {8, 1, 4, 1}, 0},
      {"right border of 1 column", {1, 2, 23, 4}, {8, 1, 1, 1}, 0},
      {"right border of 7 columns", {1, 3, 17, 4}, {8, 1, 7, 1}, 0},
      {"right border of 6 columns, more rows than a group", {1, 6, 10, 4}, {8, 2, 6, 2}, 0},
      {"right border of 4 columns, only the first rows written", {1, 3, 20, 4}, {8, 2, 4, 2}, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SramModel model(config(), kFill);
    BorderGraph g = MakeBorderGraph(model, c.x, c.paddings);
    const BorderInterpolateTensors& t = g.tensors;
    const D y_dims = t.y->GetRealDim();
    if (c.written_rows != 0) g.inst->SetOutputWrittenRoi(Roi(I4(), D(y_dims.n, c.written_rows, y_dims.w, y_dims.c)));
    const std::vector<int64_t> x = Iota(c.x.reduceMultiply());
    model.Write(*t.x, x);
    const std::vector<int64_t> y_before = model.Read(*t.y);
    RunWithConversions(model, config().TransformBorderInterpolate(g.inst));

    const int32_t left = static_cast<int32_t>(c.paddings[0]);
    const int32_t top = static_cast<int32_t>(c.paddings[1]);
    const int32_t in_h = static_cast<int32_t>(c.x.h), in_w = static_cast<int32_t>(c.x.w);
    const int32_t rows = static_cast<int32_t>(c.written_rows == 0 ? y_dims.h : c.written_rows);
    const auto mirrored = [&](int32_t h) {
      const int32_t j = h - top;
      return j < 0 ? -j : j >= in_h ? 2 * in_h - 2 - j : j;
    };
    ExpectHolds(model, *t.y, y_before, [&](const I4& y) -> std::optional<int64_t> {
      if (y.h >= rows) return std::nullopt;
      I4 from(y.n, mirrored(y.h), y.w - left, y.c);
      if (y.w < left) {
        from.w = 0;
        from.c = static_cast<int32_t>(march_test::kLeftOrder[y.c]);
      } else if (y.w >= left + in_w) {
        from.w = in_w - 1;
        from.c = static_cast<int32_t>(march_test::kRightOrder[y.c]);
      }
      return x[ElementIndex(c.x, from)];
    });
  }
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7BorderInterpolateBytesTest, ::testing::ValuesIn(march_test::kQ7Marches),
                         MarchName);

}  // namespace
}  // namespace qxdk

// The reshape test of transpose and change-view chains: worked cases, edge cases, its internal
// errors, and agreement with the element order of random chains.
#include "pass/views/reshape_and_permute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

#include "inst/shape_insts.h"
#include "pass/lowering/inst_factories.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

using pass::ReshapeAndPermute;
using pass::ShapeFactor;
using Dims = std::vector<uint32_t>;
using InstList = std::vector<std::shared_ptr<Inst>>;

// Checks the reshape analysis in two ways: against tables with the exact status expected for short
// chains, and against an evaluator that moves real values through random chains. ChainBuilder
// links each new instruction to the previous output tensor, which the analysis requires of its
// input. In the tables a status entry reads as size, source axis counted from the end of the
// input, and stride within that axis; this constant takes the place of the axis where a piece
// matches no single input axis.
constexpr int32_t kFresh = std::numeric_limits<int32_t>::max();

std::string InternalError(const std::string& message) { return "internal error: " + testsupport::RegexEscape(message); }

// Ranks below four are aligned to the last axes: [2, 3] gets the mapper {2, 3}. From rank four on,
// the first four dims map to 0 to 3 and the later ones also to 3, so rank six gives {0, 1, 2, 3,
// 3, 3}.
std::shared_ptr<Tensor> Ranked(const std::string& name, Dims dims) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  std::vector<int32_t> mapper;
  for (size_t i = 0; i < dims.size(); ++i) {
    mapper.push_back(static_cast<int32_t>(i + 4 - std::min<size_t>(dims.size(), 4)));
  }
  for (size_t i = 4; i < dims.size(); ++i) mapper[i] = 3;
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

// Output axis i has the size of input axis perm[i]: [2, 3, 4] with {2, 0, 1} becomes [4, 2, 3]. An
// index beyond the rank throws from at.
Dims Permuted(const Dims& dims, const Dims& perm) {
  Dims out;
  for (uint32_t p : perm) out.push_back(dims.at(p));
  return out;
}

// A chain built step by step from one input tensor.
class ChainBuilder {
 public:
  explicit ChainBuilder(Dims dims) : current_(Ranked("t0", std::move(dims))) { input_ = current_; }

  // The element count of dims is not compared with the current tensor, so the caller has to keep
  // the product equal.
  ChainBuilder& View(Dims dims) {
    auto out = Ranked(NextName(), std::move(dims));
    chain.push_back(MakeChangeViewInst("v" + std::to_string(chain.size()), current_, out, 7));
    current_ = out;
    return *this;
  }
  // The output shape is derived from the current tensor, so perm needs one entry for each of its
  // axes.
  ChainBuilder& Transpose(const Dims& perm) {
    auto out = Ranked(NextName(), Permuted(current_->GetRealDimVector(), perm));
    auto t = MakeTransposeInst("p" + std::to_string(chain.size()), current_, out);
    t->SetPermVector(perm, false);
    chain.push_back(t);
    current_ = out;
    return *this;
  }

  const std::shared_ptr<Tensor>& input() const { return input_; }
  const std::shared_ptr<Tensor>& output() const { return current_; }
  InstList chain;

 private:
  // Must be called before the new instruction is appended: with an empty chain it gives t1, the
  // output of chain[0], because t0 is the input.
  std::string NextName() { return "t" + std::to_string(chain.size() + 1); }
  std::shared_ptr<Tensor> input_;
  std::shared_ptr<Tensor> current_;
};

TEST(ReshapeAndPermuteTest, WorkedAndEdgeCases) {
  struct Case {
    const char* name;
    // Held by value, since View and Transpose return a reference to a temporary builder that does
    // not outlive the table's initialisation.
    ChainBuilder builder;
    std::vector<ShapeFactor> status;
    bool reshape;
  };
  // For [6] to [2, 3], both pieces come from axis -1, with strides 3 and 1. Axes of size 1 leave
  // no entry, so [1, 5] transposed still counts as a reshape. A split stays split after merging
  // back, as [12, 5] shows with 3 and 4. Fresh pieces alone do not decide the answer: [4, 3] to
  // [3, 4] is accepted, while the chain that hides a transpose also ends in three fresh pieces and
  // is refused.
  const Case kCases[] = {
      {"[6] to [2, 3]", std::move(ChainBuilder({6}).View({2, 3})), {{2, -1, 3}, {3, -1, 1}}, true},
      {"[2, 3] transposed", std::move(ChainBuilder({2, 3}).Transpose({1, 0})), {{3, -1, 1}, {2, -2, 1}}, false},
      {"[1, 5] transposed", std::move(ChainBuilder({1, 5}).Transpose({1, 0})), {{5, -1, 1}}, true},
      {"[4, 3] to [3, 4]", std::move(ChainBuilder({4, 3}).View({3, 4})), {{3, kFresh, 4}, {4, kFresh, 1}}, true},
      {"only ones", std::move(ChainBuilder({1, 1, 1}).Transpose({2, 0, 1}).View({1, 1})), {}, true},
      {"moving ones keeps the status",
       std::move(ChainBuilder({1, 4, 1, 6}).Transpose({2, 1, 0, 3})),
       {{4, -3, 1}, {6, -1, 1}},
       true},
      {"split and merged back",
       std::move(ChainBuilder({12, 5}).View({3, 4, 5}).View({12, 5})),
       {{3, -2, 4}, {4, -2, 1}, {5, -1, 1}},
       true},
      {"fresh axis before an input axis",
       std::move(ChainBuilder({4, 3, 2}).View({3, 4, 2})),
       {{3, kFresh, 4}, {4, kFresh, 1}, {2, -1, 1}},
       false},
      {"fresh axis hiding a transpose",
       std::move(ChainBuilder({6, 5}).Transpose({1, 0}).View({3, 2, 1, 5})),
       {{3, kFresh, 10}, {2, kFresh, 5}, {5, kFresh, 1}},
       false},
      {"transpose and its inverse",
       std::move(ChainBuilder({2, 3, 4}).Transpose({2, 0, 1}).Transpose({1, 2, 0})),
       {{2, -3, 1}, {3, -2, 1}, {4, -1, 1}},
       true},
  };
  for (const auto& c : kCases) {
    const ReshapeAndPermute analysis(c.builder.chain);
    EXPECT_EQ(analysis.status(), c.status) << c.name;
    EXPECT_EQ(analysis.IsAReshape(), c.reshape) << c.name;
  }
}

TEST(ReshapeAndPermuteDeathTest, BrokenChains) {
  {
    ChainBuilder b({6});
    b.View({2, 3});
    // The convolution reads the view's output, so the chain is connected and the instruction type
    // is the only thing wrong.
    InstList chain{b.chain[0], MakeTestInst(CONV, "conv", {b.output()}, {MakeFeature("z")})};
    EXPECT_DEATH(ReshapeAndPermute{chain},
                 InternalError("This function input instructions should be TransposeInst or ChangeViewInst."));
  }
  {
    auto view = MakeChangeViewInst("v", Ranked("a", {6}), Ranked("b", {6}), 7);
    view->outputs.push_back(Ranked("c", {6}));
    EXPECT_DEATH(ReshapeAndPermute{InstList{view}},
                 InternalError("The TransposeInst or ChangeViewInst input number should be 1 and output number also "
                               "should be 1"));
  }
  {
    ChainBuilder b({6});
    b.View({2, 3});
    // The second view reads a tensor of the same shape [2, 3] but not the same object as the first
    // one's output: continuity is a matter of tensor identity.
    auto apart = MakeChangeViewInst("apart", Ranked("other", {2, 3}), Ranked("o", {6}), 7);
    EXPECT_DEATH(
        ReshapeAndPermute(InstList{b.chain[0], apart}),
        InternalError("The instructions, input of ReshapeAndPermute, should be continuous reshape and permute"));
  }
  {
    // Six elements go in and seven come out, so the products of the sizes cannot match.
    auto view = MakeChangeViewInst("v", Ranked("a", {6}), Ranked("b", {7}), 7);
    EXPECT_DEATH(ReshapeAndPermute{InstList{view}},
                 InternalError("Invalid previous status, which the accumulate of size should equal the accumulate of "
                               "output size of this instruction."));
  }
  {
    // The first transpose's output claims [2, 3] while its pieces are 3 then 2.
    auto mid = Ranked("mid", {2, 3});
    // Each tensor here has 6 elements, so comparing totals would not notice the mismatch; it shows
    // only when the second transpose matches its input axes with the pieces.
    auto first = MakeTransposeInst("first", Ranked("a", {2, 3}), mid);
    first->SetPermVector({1, 0}, false);
    auto second = MakeTransposeInst("second", mid, Ranked("b", {3, 2}));
    second->SetPermVector({1, 0}, false);
    EXPECT_DEATH(ReshapeAndPermute(InstList{first, second}),
                 InternalError("Invalid previous status, please check it."));
  }
  {
    auto t = MakeTransposeInst("t", Ranked("a", {2, 3}), Ranked("b", {3, 2}));
    // Axis 2 does not exist in an input of rank two. The vector is written directly to the member
    // after the factory has made a well-formed transpose.
    t->perm_vector_ = {1, 2};
    EXPECT_DEATH(ReshapeAndPermute{InstList{t}}, InternalError("Invalid previous status, please check it."));
  }
}

// The element order of a chain's output over distinct input values, against the input's.
bool KeepsElementOrder(const ChainBuilder& b) {
  TensorValues values;
  values[b.input().get()] = DistinctValues(*b.input(), 0);
  const TensorValues after = EvaluateDataMoves(b.chain, values);
  return after.at(b.output().get()) == values.at(b.input().get());
}

// Dims whose product is `count`, from its prime factors grouped at random.
Dims RandomShape(std::mt19937& rng, uint32_t count) {
  std::vector<uint32_t> primes;
  // Dividing out each p completely means that a composite p never divides what is left, so no
  // primality test is needed.
  for (uint32_t p = 2; count > 1; ++p) {
    while (count % p == 0) {
      primes.push_back(p);
      count /= p;
    }
  }
  std::shuffle(primes.begin(), primes.end(), rng);
  Dims dims;
  for (uint32_t p : primes) {
    // The first prime has to open an axis, because back on an empty vector is undefined.
    if (dims.empty() || rng() % 2 == 0) {
      dims.push_back(p);
    } else {
      dims.back() *= p;
    }
  }
  // About one shape in three gets an axis of size 1 at any position, both ends included, to
  // exercise the handling of such axes.
  if (rng() % 3 == 0) dims.insert(dims.begin() + static_cast<long>(rng() % (dims.size() + 1)), 1);
  return dims;
}

// The chain must not be empty, since the text starts with the first input's dims. Permutation
// digits are written without separators, which stays readable because the random shapes have at
// most five axes.
std::string Describe(const InstList& chain) {
  std::string text;
  auto dims = [](const Tensor& t) {
    std::string d = "[";
    for (uint32_t v : t.GetRealDimVector()) d += std::to_string(v) + " ";
    return d + "]";
  };
  text += dims(*chain.front()->inputs[0]);
  for (const auto& inst : chain) {
    if (inst->GetType() == TRANSPOSE) {
      text += " transpose(";
      for (uint32_t p : static_cast<const TransposeInst&>(*inst).GetPermVector()) text += std::to_string(p);
      text += ")";
    } else {
      text += " view";
    }
    text += " " + dims(*inst->outputs[0]);
  }
  return text;
}

// The fixed seed makes a failing round repeatable with the same standard library. The four element
// counts take turns, 100 rounds each, and a chain has one to four steps.
TEST(ReshapeAndPermuteTest, RandomChainsThatPermuteAreNeverTakenForReshapes) {
  std::mt19937 rng(53);
  int reshapes = 0;
  int kept = 0;
  for (int round = 0; round < 400; ++round) {
    const uint32_t count = std::vector<uint32_t>{12, 24, 36, 30}[round % 4];
    ChainBuilder b(RandomShape(rng, count));
    const int length = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < length; ++k) {
      if (rng() % 2 == 0) {
        // Any shape drawn for the same count is a valid view target, as the product stays equal to
        // the current tensor's.
        b.View(RandomShape(rng, count));
      } else {
        Dims perm(b.output()->GetRealDimVector().size());
        std::iota(perm.begin(), perm.end(), 0u);
        std::shuffle(perm.begin(), perm.end(), rng);
        b.Transpose(perm);
      }
    }
    // Computed by moving values, independently of the analysis, so a mistake in the status
    // tracking cannot hide itself.
    const bool keeps = KeepsElementOrder(b);
    // A fresh axis makes the answer false for some chains that keep the order; a true answer
    // always means the order is kept.
    if (ReshapeAndPermute(b.chain).IsAReshape()) {
      ++reshapes;
      EXPECT_TRUE(keeps) << "round " << round << ": " << Describe(b.chain);
    }
    kept += keeps;
  }
  // An analysis that always answered false would pass the loop above. This bound rules that out:
  // if 101 chains keep the order, at least 51 must be recognised as reshapes.
  EXPECT_GT(reshapes, kept / 2) << "most chains that keep the order are found; " << kept << " keep it";
}

}  // namespace
}  // namespace qxdk::testing

// Transpose legalisation.
#include <gtest/gtest.h>

#include "inst/shape_insts.h"
#include "pass/passes.h"
#include "pass/views/dim_vector_pieces.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Entry i of the result is dims[perm[i]]. The tests use it both for extents and to compose
// permutations; an index out of range throws.
std::vector<uint32_t> Permuted(const std::vector<uint32_t>& dims, const std::vector<uint32_t>& perm) {
  std::vector<uint32_t> out;
  for (const uint32_t p : perm) out.push_back(dims.at(p));
  return out;
}

std::shared_ptr<Tensor> Ranked(const std::string& name, std::vector<uint32_t> dims) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  std::vector<int32_t> mapper;
  // Dimensions past the fourth share axis 3, so rank 6 maps to 0, 1, 2, 3, 3, 3. Ranks up to four
  // get the default mapper instead.
  for (size_t i = 0; i < dims.size(); ++i) mapper.push_back(static_cast<int32_t>(std::min<size_t>(i, 3)));
  if (dims.size() <= 4) mapper = pass::DefaultMapper(static_cast<uint32_t>(dims.size()));
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

// A transpose named "t" of a tensor of extents 2, 3, 4, ... by `perm`.
std::shared_ptr<TransposeInst> MakePermutation(const std::vector<uint32_t>& perm, bool model_output = false) {
  std::vector<uint32_t> dims;
  // Extents start at 2 and all differ, so a wrongly permuted dimension shows up in the extents.
  for (size_t i = 0; i < perm.size(); ++i) dims.push_back(static_cast<uint32_t>(i + 2));
  auto out = Ranked("out", Permuted(dims, perm));
  if (model_output) {
    out->SetFeatureType(kFeatureModelOutput);
    out->SetOutputIndex(0);
  }
  auto t = MakeTransposeInst("t", Ranked("in", dims), out);
  t->SetPermVector(perm, false);
  return t;
}

// A transpose with more than four pieces is split into steps of at most four. For the five-axis
// reversal, {2, 3, 4, 1, 0} has three pieces, and applying {2, 1, 0, 3, 4} to it gives 4, 3, 2, 1,
// 0. Permutations that fit are left as they are, such as {0, 1, 2, 4, 3, 5} with its pieces 0 to
// 2, 4, 3 and 5.
TEST(PassLegalizeTransposeInstTest, FiveOrMorePiecesBecomeAChain) {
  struct Case {
    const char* name;
    std::vector<uint32_t> perm;
    std::vector<std::vector<uint32_t>> want;  ///< in application order; the last is t's own
  };
  const Case kCases[] = {
      {"five-axis reversal", {4, 3, 2, 1, 0}, {{2, 3, 4, 1, 0}, {2, 1, 0, 3, 4}}},
      {"eight-axis reversal",
       {7, 6, 5, 4, 3, 2, 1, 0},
       {{3, 4, 5, 6, 7, 2, 1, 0}, {2, 3, 4, 1, 0, 5, 6, 7}, {2, 1, 0, 3, 4, 5, 6, 7}}},
      {"four pieces stay", {0, 1, 2, 4, 3, 5}, {{0, 1, 2, 4, 3, 5}}},
      {"identity stays", {0, 1, 2, 3, 4, 5, 6}, {{0, 1, 2, 3, 4, 5, 6}}},
      {"small permutation stays", {1, 0, 2}, {{1, 0, 2}}},
  };
  for (const auto& c : kCases) {
    auto t = MakePermutation(c.perm);
    // The unrelated neighbours show that the new steps go directly in front of t and that nothing
    // else moves.
    auto before = MakeTestInst(CONV, "before", {MakeFeature("a")}, {MakeFeature("b")});
    auto after = MakeTestInst(CONV, "after", {MakeFeature("c")}, {MakeFeature("d")});
    // Both ends are saved before the run, since t may read an intermediate afterwards.
    const std::shared_ptr<Tensor> in = t->inputs[0];
    const std::shared_ptr<Tensor> out = t->outputs[0];
    PassFixture f(kMarchV31, {before, t, after});
    pass::PassLegalizeTransposeInst().Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
    std::vector<std::string> names{"before"};
    // Only the steps before the last are new instructions. The last is t itself with a new
    // permutation, so a case with one step adds no names.
    for (size_t k = 0; k + 1 < c.want.size(); ++k) names.push_back("t_legalize" + std::to_string(k));
    names.insert(names.end(), {"t", "after"});
    ASSERT_EQ(InstNames(f.pm->insts_), names) << c.name;

    // Each step reads the one before, has at most four pieces, and the chain composes to perm.
    std::shared_ptr<Tensor> source = in;
    std::vector<uint32_t> composed(c.perm.size());
    // Composition starts from the identity, so composed[i] is the input dimension found at
    // position i so far.
    for (size_t i = 0; i < composed.size(); ++i) composed[i] = static_cast<uint32_t>(i);
    for (size_t k = 0; k < c.want.size(); ++k) {
      // Index 0 is the neighbour in front, so step k sits at 1 + k.
      const auto& step = static_cast<const TransposeInst&>(*f.pm->insts_[1 + k]);
      EXPECT_EQ(step.perm_vector_, c.want[k]) << c.name << " step " << k;
      EXPECT_LE(pass::PermutationPieces(step.perm_vector_).pieces.size(), 4u) << c.name;
      EXPECT_EQ(step.inputs.at(0), source) << c.name << " step " << k;
      EXPECT_EQ(step.outputs[0]->attributes->real_dim_vector,
                Permuted(source->attributes->real_dim_vector, step.perm_vector_))
          << c.name;
      if (k + 1 < c.want.size()) {
        EXPECT_EQ(step.outputs[0]->name, "Output_t_legalize" + std::to_string(k)) << c.name;
        EXPECT_EQ(step.original_inst, t) << c.name;
      }
      // Each step indexes the result of the steps before it, so its permutation is applied to
      // composed and not the other way round.
      composed = Permuted(composed, step.perm_vector_);
      source = step.outputs[0];
    }
    EXPECT_EQ(composed, c.perm) << c.name;
    // The chain ends in the original output tensor, so readers of it need no change.
    EXPECT_EQ(t->outputs[0], out) << c.name;

    // Legal transposes only: a second run rebuilds the same list.
    const auto first = f.pm->insts_;
    pass::PassLegalizeTransposeInst().Run(*f.pm);
    EXPECT_EQ(f.pm->insts_, first) << c.name;
  }
}

// Only the last step may write the model output. The intermediate must be a normal feature with
// output index -1, or the model would appear to have a second output.
TEST(PassLegalizeTransposeInstTest, IntermediatesOfAModelOutputAreOrdinaryFeatures) {
  auto t = MakePermutation({4, 3, 2, 1, 0}, true);
  PassFixture f(kMarchQ7, {t});
  pass::PassLegalizeTransposeInst().Run(*f.pm);
  ASSERT_EQ(f.pm->insts_.size(), 2u);
  EXPECT_EQ(f.pm->insts_[0]->outputs[0]->GetFeatureType(), kFeatureNormal);
  EXPECT_EQ(f.pm->insts_[0]->outputs[0]->GetOutputIndex(), -1);
  EXPECT_TRUE(t->outputs[0]->IsModelOutput());
}

}  // namespace
}  // namespace qxdk::testing

// The support-rule table: its rows agree with each other, refusals as users see them are told to
// be their rule's, the rules of a kind and march, and a refusal through a rule.
#include "march/interface/support_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "march/interface/march_code.h"

namespace qxdk {
namespace {

// Rows are compared by address throughout, so SupportRules(), GetSupportRule() and
// FindSupportRule() must hand out the same stored rows on each call; a lookup that returned a copy
// would fail here even with equal fields. The outer loop checks each row by itself and the inner
// one sets it against the others, so a new row is covered without a change to this test.
TEST(SupportRulesTest, RowsAreWholeAndTheirMarksTellThemApart) {
  // Holds the names as std::string, so that two rows with the same characters collide whatever
  // storage the names have.
  std::set<std::string> names;
  for (const SupportRule& rule : SupportRules()) {
    SCOPED_TRACE(rule.name);
    // insert() reports false in second when the name is already held, so of two rows with one name
    // it is the later that fails.
    EXPECT_TRUE(names.insert(rule.name).second) << "named twice";
    // This also finds an id used by two rows: the lookup can return one of them only, and the
    // other row then fails the comparison of addresses.
    EXPECT_EQ(&GetSupportRule(rule.id), &rule);
    EXPECT_EQ(FindSupportRule(rule.name), &rule);
    // marches is a mask with one bit a march. A mask of 0 would leave a rule that applies nowhere,
    // and the tests of single bits further down would pass over it in silence.
    EXPECT_NE(rule.marches, 0u);
    EXPECT_NE(std::string(rule.kinds), "");
    EXPECT_NE(std::string(rule.sentence), "");
    // Length is a lower limit and not enough by itself: ten characters of common wording would
    // still pass here. The loop below, and the messages of RefusalsAsUsersSeeThemAreTheirRules,
    // check that the words are the rule's own.
    EXPECT_GE(std::string(rule.mark).size(), 10u) << "a mark this short would match other refusals";
    // A mark held by another rule's mark would make a refusal of that rule look like this one's.
    for (const SupportRule& other : SupportRules()) {
      // A mark is found in itself at position 0, so the row must not be set against itself.
      // Skipping by address rather than by name or mark keeps two different rows with equal marks
      // in the comparison, where both fail.
      if (&other == &rule) continue;
      // The two loops take each pair of rows in both orders, so one direction of the search is
      // enough here: if A's mark lies in B's, it shows when A is the outer row and B the inner
      // one.
      EXPECT_EQ(std::string(other.mark).find(rule.mark), std::string::npos) << "inside the mark of " << other.name;
    }
    // The bare mark is the shortest message that holds it, without a prefix or a layer name, so
    // the lookup must not depend on any text around the mark.
    EXPECT_EQ(RuleOfRefusal(rule.mark), &rule);
    // A bound is a number the sentence states.
    if (rule.bound) {
      // std::to_string writes plain decimal digits, so the sentence has to write the number the
      // same way: 2048 is found, while 2,048 or 2 Ki would not be. The condition above asks
      // whether a bound is present and not whether it is nonzero, so a bound of 0 would have to be
      // stated too.
      EXPECT_NE(std::string(rule.sentence).find(std::to_string(*rule.bound)), std::string::npos);
    }
  }
  // An unknown name is an ordinary answer, a null pointer, and not a refusal. Callers that
  // dereference the result at once, as the next test does, therefore need names that are in the
  // table.
  EXPECT_EQ(FindSupportRule("NoSuchRule"), nullptr);
}

// A bound of the march's own is one of a rule without a bound of its own, on one of its marches and
// stated in its sentence, one bound a march.
TEST(SupportRulesTest, BoundsOfTheMarchsOwnAreStatedAndOneAMarch) {
  // Pairs a rule with a single march bit, not with a row's whole mask. Two rows of one rule with
  // the masks 3 and 6 differ as masks, yet both cover bit 2, and the second of them fails on that
  // pair. The set lives across the whole loop because such rows need not be neighbours.
  std::set<std::pair<SupportRuleId, uint32_t>> seen;
  for (const SupportRuleBound& b : SupportRuleBounds()) {
    const SupportRule& rule = GetSupportRule(b.id);
    SCOPED_TRACE(std::string(rule.name) + " (bound " + std::to_string(b.bound) + ")");
    // A rule keeps its bound in one place: in its own row, or by march in SupportRuleBounds().
    // With both, RuleBoundOn would have two answers for one march.
    EXPECT_FALSE(rule.bound.has_value()) << "a bound of its own too";
    // The rule's own field is empty here, as the line above checks, so HasBound has to look at the
    // bounds by march as well as at that field.
    EXPECT_TRUE(HasBound(rule));
    // Needed besides the two checks that follow: an empty mask has no bit outside the rule's
    // marches and gives the loop over the bits nothing to do, so it would pass both.
    EXPECT_NE(b.marches, 0u);
    // Leaves the bits of the bound that the rule lacks. With a rule's mask of 3 and a bound's mask
    // of 5, 5 & ~3 is 4: one march too many, and the check fails.
    EXPECT_EQ(b.marches & ~rule.marches, 0u) << "a march the rule does not apply to";
    EXPECT_NE(std::string(rule.sentence).find(std::to_string(b.bound)), std::string::npos);
    // Takes the mask apart from the lowest bit up and stops once the bit is larger than the mask.
    // For a mask of 5 it visits 1, 2 and 4, records 1 and 4, and ends at 8.
    for (uint32_t bit = 1; bit <= b.marches; bit <<= 1) {
      if ((b.marches & bit) != 0) {
        EXPECT_TRUE(seen.emplace(b.id, bit).second) << "two bounds on one march";
      }
    }
  }
  // A march's own bound, and the rule's own elsewhere.
  const SupportRule& channel_max = *FindSupportRule("FirstGenerationValueOnlyChannelMaxMap");
  // One rule with a different number on each of two marches, which a single bound in the rule's
  // row could not hold. These figures are written out here, apart from the table, so changing a
  // bound there needs the same change here.
  EXPECT_EQ(RuleBoundOn(channel_max, kMarchQ7), 1024);
  EXPECT_EQ(RuleBoundOn(channel_max, kMarchQ7A), 2048);
  const SupportRule& sram = *FindSupportRule("SecondGenerationFinestTileAboveSram");
  // The three values are 6, 2 and 4 times 1048576. The rule's sentence has to state them in full
  // digits, since the loop above searches it for 6291456 and not for a shortened form.
  EXPECT_EQ(RuleBoundOn(sram, kMarchV31), 6291456);
  EXPECT_EQ(RuleBoundOn(sram, kMarchV3E), 2097152);
  EXPECT_EQ(RuleBoundOn(sram, kMarchV3S), 4194304);
  const SupportRule& kernel = *FindSupportRule("FirstGenerationKernelAbove7");
  // This rule has one bound for its marches, so RuleBoundOn must fall back to the rule's own field
  // when no bound by march is listed.
  EXPECT_EQ(RuleBoundOn(kernel, kMarchQ7A), 7);
  // A rule about an element type has no number to state, so HasBound must also be able to say no;
  // the loop above only ever expects it to say yes.
  EXPECT_FALSE(HasBound(*FindSupportRule("FirstGenerationUint8Feature")));
}

// A further mark tells its rule apart as an own mark does: no rule's own mark lies in it, and it
// lies in no other mark, own or further.
TEST(SupportRulesTest, FurtherMarksTellTheirRulesApart) {
  // A rule may be refused in more than one wording, such as by the compile and by the layer check.
  // Its own mark covers one wording and each entry here covers another, so RuleOfRefusal has to
  // search both tables.
  for (const SupportRuleMark& further : SupportRuleMarks()) {
    const SupportRule& rule = GetSupportRule(further.id);
    SCOPED_TRACE(std::string(rule.name) + ": " + further.mark);
    EXPECT_GE(std::string(further.mark).size(), 10u);
    EXPECT_EQ(RuleOfRefusal(further.mark), &rule);
    // Unlike the first test, this loop doesn't skip the rule the further mark belongs to. A
    // further mark inside its own rule's mark would already be found in each message that holds
    // the longer one, which would leave the own mark without a purpose.
    for (const SupportRule& other : SupportRules()) {
      EXPECT_EQ(std::string(other.mark).find(further.mark), std::string::npos) << "inside the mark of " << other.name;
    }
    for (const SupportRuleMark& other : SupportRuleMarks()) {
      // Skips this entry alone, by address. Another further mark of the same rule is still
      // compared, so two entries with equal words fail even when they name one rule.
      if (&other == &further) continue;
      EXPECT_EQ(std::string(other.mark).find(further.mark), std::string::npos)
          << "inside the further mark " << other.mark;
    }
  }
}

// A mark of some kinds names its rule for those kinds alone, and the rule the words alone name
// lists none of them: on the page of such a kind it would stand for refusals it is never told.
TEST(SupportRulesTest, KindMarksTellTheirRulesApartByTheRefusedLayersKind) {
  // Without this, an empty table would let the loop below run no times and the test would pass
  // without checking a kind mark. As an ASSERT it ends the test at once.
  ASSERT_FALSE(SupportRuleKindMarks().empty());
  for (const SupportRuleKindMark& of_kind : SupportRuleKindMarks()) {
    const SupportRule& rule = GetSupportRule(of_kind.id);
    SCOPED_TRACE(std::string(rule.name) + ": " + of_kind.mark);
    EXPECT_GE(std::string(of_kind.mark).size(), 10u);
    // Looked up without a kind, these words may name another rule or none at all, hence the null
    // check further down. If they already named this rule, the entry by kind would change nothing.
    const SupportRule* by_words = RuleOfRefusal(of_kind.mark);
    EXPECT_NE(by_words, &rule) << "the words alone name the rule";
    // The kinds are one string with '|' between the names, and the loop cuts it in place. The view
    // doesn't own the characters, so it relies on the table's string staying alive through the
    // loop.
    const std::string_view kinds = of_kind.kinds;
    // For "scaled addition|scaled sum", of 26 characters, start is 0, then 16, then 27, which ends
    // the loop. The comparison is <= so that an empty name is checked too, whether from an empty
    // list or after a trailing '|', instead of being skipped.
    for (std::size_t start = 0; start <= kinds.size();) {
      // find() returns npos, the largest std::size_t, when no '|' is left; the min turns that into
      // the end of the string, so the last name needs no separator after it.
      const std::size_t end = std::min(kinds.find('|', start), kinds.size());
      const std::string kind(kinds.substr(start, end - start));
      // The rule must list the kind itself, or a refusal would be told to be a rule that is absent
      // from that kind's own list.
      EXPECT_TRUE(RuleAppliesToKind(rule, kind)) << kind;
      // The same words as in the lookup above, now with the kind: the entry by kind has to win
      // over the rule that the words alone name.
      EXPECT_EQ(RuleOfRefusal(of_kind.mark, kind), &rule) << kind;
      if (by_words != nullptr) {
        EXPECT_FALSE(RuleAppliesToKind(*by_words, kind)) << by_words->name << ": " << kind;
      }
      // Steps over the separator. After the last name this gives the size plus one, which is what
      // ends the loop.
      start = end + 1;
    }
  }
  // The model check's refusal of an output scale, by the kind of the layer it names.
  struct Case {
    const char* name;
    const char* kind;
    const char* want;
  };
  // One text serves all the cases below and doesn't itself say which kind the layer is, so any
  // difference in the rule found comes from the kind passed beside it. The value 32768 is one past
  // the range the message states.
  const char* const refusal =
      "Layer corr: output_scale CHECK failed: output_scale[0] = 32768, not in the range of 0 and 32767";
  // The first four kinds have a rule of their own for this wording. The last two have none, so
  // they fall back to the rule that the words alone name: "scaled" is the start of three listed
  // kinds but equal to none of them, which a search for part of a name would get wrong.
  const Case kCases[] = {
      {"a scaled addition", "scaled addition", "SecondGenerationElementwiseScaleInt16"},
      {"a scaled multiplication", "scaled multiplication", "SecondGenerationElementwiseScaleInt16"},
      {"a scaled sum", "scaled sum", "SecondGenerationSumScaleInt16"},
      {"a correlation", "correlation", "CorrelationOutputScale"},
      {"a rescale", "rescale", "SecondGenerationOutputScaleRange"},
      {"a kind's name is whole, not a part", "scaled", "SecondGenerationOutputScaleRange"},
  };
  for (const Case& c : kCases) {
    const SupportRule* rule = RuleOfRefusal(refusal, c.kind);
    // A null result becomes the text "none", so a message that no rule claims is reported as a
    // failed comparison with the case's name instead of being dereferenced.
    EXPECT_EQ(rule == nullptr ? std::string("none") : std::string(rule->name), c.want) << c.name;
  }
  // Another rule's words keep their rule whatever the kind.
  const SupportRule* shift = RuleOfRefusal(
      "Layer add: output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31",
      "scaled addition");
  // Ends the test on null, since the next line reads through the pointer. The kind is one that has
  // a kind mark for output_scale, which shows that such an entry acts on its own words and not on
  // each refusal of that kind.
  ASSERT_NE(shift, nullptr);
  EXPECT_STREQ(shift->name, "SecondGenerationOutputShiftRange");
}

// The messages go in whole and without a kind. They begin in different ways, with "unsupported
// model:", "ERROR:", a bare "Layer" or a heading on a line of its own, so a mark must lie in the
// words after that. The texts are literals and not built by the code that refuses, so a reworded
// refusal needs its text changed here by hand.
TEST(SupportRulesTest, RefusalsAsUsersSeeThemAreTheirRules) {
  struct Case {
    const char* name;
    const char* message;
    const char* want;  // null: a refusal of no rule
  };
  // Several rules appear twice, once for each wording, and both rows must give the same name. Some
  // texts hold line breaks and tabs, which the search has to pass over. The model input shapes are
  // the closest pair: both generations word a DDR input alike up to the limits, so [[1, 128],[1,
  // 4096] against [[1, 4096],[1, 65536] is what tells them apart, and a mark that stopped before
  // the limits would fit both.
  const Case kCases[] = {
      {"kernel above 7",
       "unsupported model: layer \"conv\": a kernel of 11 x 11 is not supported on VELNA, whose "
       "convolution unit takes kernels of at most 7 x 7",
       "FirstGenerationKernelAbove7"},
      {"int32 matrix operand",
       "unsupported model: layer \"fc\": a matrix multiplication of the int32 operand \"t\" is not supported on the "
       "first generation, which multiplies matrices of 8-bit values",
       "FirstGenerationWideMatrixOperand"},
      {"matrix rows above 2048",
       "unsupported model: layer \"fc\": a matrix multiplication of rows of 2049 values is not supported on the first "
       "generation, which multiplies matrices as a 1x1 convolution of at most 2048 input channels",
       "FirstGenerationMatrixInnerSize"},
      {"split of more than 2048 channels off their blocks",
       "unsupported model: layer \"split\": a split along C of the 2050 channels of \"x\" into parts that do not all "
       "start on a block of 4 channels is not supported on the first generation, which moves the parts onto blocks by "
       "a 1x1 convolution of at most 2048 input channels",
       "FirstGenerationSplitChannels"},
      {"uint8 feature",
       "unsupported model: layer \"conv\": the uint8 feature \"x\" is not supported on the first "
       "generation, whose units read and write signed features",
       "FirstGenerationUint8Feature"},
      {"sumin stride",
       "unsupported model: Layer \"conv\" (CONV): a sumin with a stride of 3 x 3 is not supported on "
       "the first generation, which runs a stride above 2 as a denser convolution that adds no sumin",
       "FirstGenerationSuminStrideAbove2"},
      {"input shifts by channel",
       "unsupported model: Layer \"conv\" (CONV): the input \"data\" has shifts that differ by channel, but the "
       "first generation's convolution takes one input shift",
       "FirstGenerationConvChannelShifts"},
      {"second generation's output scale",
       "Layer pool: output_scale CHECK failed: output_scale[0] = 32768, not in the range of 0 and 32767",
       "SecondGenerationOutputScaleRange"},
      {"second generation's output shift",
       "Layer pool: output_right_shift CHECK failed: output_right_shift[0] = 32, not in the range of 0 and 31",
       "SecondGenerationOutputShiftRange"},
      {"second generation's sum-in scale",
       "Layer add: sumin_scale CHECK failed: sumin_scale[0] = 32768, not in the range of -32768 and 32767",
       "SecondGenerationSuminScaleRange"},
      {"second generation's pooling units' shift, by the model check",
       "Layer pool: output_right_shift[0] = 25 is above 24, the largest output right shift of the second "
       "generation's pooling units",
       "SecondGenerationPoolingUnitOutputShift"},
      {"second generation's pooling units' shift, by the compile",
       "ERROR: Layer pool: output_right_shift 31 is outside 0 .. 24, the largest output right shift of the second "
       "generation's pooling units",
       "SecondGenerationPoolingUnitOutputShift"},
      {"first generation's post-process shift",
       "ERROR: layer \"gap\": output_right_shift 32 of channel 0 is invalid: the post-process shifts right by 0 .. 31",
       "PoolingOutputShiftRange"},
      {"int16 pooling",
       "unsupported model: layer \"pool\": a pooling of int16 values is not supported on the first "
       "generation, whose poolings read and write int8 values only",
       "FirstGenerationPoolingInt8Only"},
      {"int32 padding",
       "unsupported model: layer \"pad\": a padding of the int32 feature \"t\" is not supported on the first "
       "generation, which pads 8-bit elements only",
       "FirstGenerationThirtyTwoBitPad"},
      {"int32 slice in steps over C",
       "unsupported model: layer \"slice2\": a slice in steps of 2 over C of the int32 feature \"t2\" is not "
       "supported on the first generation, which slices 32-bit elements in whole blocks of 8 channels",
       "FirstGenerationThirtyTwoBitChannelSlice"},
      {"int32 exchange of H and W",
       "unsupported model: layer \"transpose\": a transpose of the int32 feature \"t\" that exchanges H and W is not "
       "supported on the first generation, which cuts it into rows and joins them as columns of 8-bit elements only",
       "FirstGenerationThirtyTwoBitTranspose"},
      {"int32 slice of channels",
       "unsupported model: layer \"slice\": a slice of the int32 feature \"t\" that keeps 1 of its 2 channels is not "
       "supported on the first generation, which picks channels by a 1 x 1 convolution of 8-bit elements",
       "FirstGenerationThirtyTwoBitChannelSlice"},
      {"zero multiplier",
       "unsupported model: layer \"gap\": a global average pooling over 23 x 23 positions at "
       "result right shift 9 is not supported: its average multiplier trunc(2^9 / (23 x 23)) is 0, as for every "
       "window above 512 positions (square windows from 23 x 23 up), so every output would be 0",
       "GlobalAverageZeroMultiplier"},
      {"ungrouped channel max",
       "unsupported model: Layer \"cm\" (CHANNEL_MAX): ChannelMax input channel is too "
       "large. Actual input channels: 9000, supported number of channels: 4096",
       "ChannelMaxChannels"},
      {"grouped channel max",
       "unsupported model: Layer \"cm\" (CHANNEL_MAX): Group ChannelMax input channel is too "
       "large. Actual input channels: 9000, supported number of channels: 4096",
       "GroupChannelMaxChannels"},
      // The model check of the second generation and its lowering word the shift alike.
      {"shift checked",
       "Layer shift: shift CHECK failed: channel 0 is shifted by 32 bits (input shift 4 - output shift -28), not in "
       "the range of -31 and 31",
       "SecondGenerationElementwiseShiftAmount"},
      {"shift lowered",
       "unsupported model: layer \"add\": an elementwise shift by -32 bits (input shift 0 - output shift 32, channel "
       "3) is outside the unit's -31 to 31 bits",
       "SecondGenerationElementwiseShiftAmount"},
      // A convolution's post-process field and an elementwise bias-word field are two rules.
      {"post-process field",
       "unsupported model: layer \"rescale\": output_scale 40001 of output channel 0 is beyond the 0 to 32767 of its "
       "field in the first generation's convolution post-process",
       "FirstGenerationConvPostProcessField"},
      {"elementwise sum-in scale",
       "unsupported model: layer \"add\": the sum-in scale 32768 of output channel 0 is beyond the 0 to 32767 of the "
       "first generation's bias word",
       "FirstGenerationSuminScale"},
      {"rescale multiplier",
       "unsupported model: layer \"pool\": output scale 32768 of its rescale is outside the -32768 to 32767 of the "
       "16-bit multiplier that applies it",
       "RescaleScaleInt16"},
      {"no layout form",
       "unsupported model: layer \"t\": TILE is not supported on the first generation, which lays out no form of it",
       "FirstGenerationNoLayoutForm"},
      {"clamp by its own rule", "unsupported model: layer \"c\": CLAMP is not supported on the first generation",
       "FirstGenerationClamp"},
      {"scaled division",
       "unsupported model: layer \"div\": an elementwise scale-quantised division is not supported on the first "
       "generation",
       "FirstGenerationScaledDivision"},
      {"constant batch to transpose",
       "unsupported model: layer \"g\": the constant matrix operand \"k\" of H 2 is transposed at compile time, "
       "which the compiler does for an operand of H 1 only: give it as one matrix, or in the form the product reads "
       "it",
       "GemmLiteralTransposeBatch"},
      {"int16 relu",
       "unsupported model: layer \"relu\": an int16 ReLU is not supported on the first generation, "
       "which rectifies int8 values only",
       "FirstGenerationInt16Relu"},
      {"uint8 relu",
       "unsupported model: layer \"relu\": a ReLU of uint8 values is not supported; its input must be "
       "int8 or int16",
       "ReluElementType"},
      {"16-bit transpose",
       "unsupported model: layer \"t\": a transpose of the int16 feature \"x\" is not supported "
       "on the first generation, which runs it on 8-bit elements only",
       "FirstGenerationSixteenBitMove"},
      {"16-bit product in the compile's words", "ERROR: 16bit gemm is not supported on VELNA2",
       "FirstGenerationSixteenBitGemm"},
      {"16-bit product at the check", "unsupported model: layer \"fc\": 16bit gemm is not supported on VELNA",
       "FirstGenerationSixteenBitGemm"},
      {"batched product",
       "unsupported model: Batch gemm/matmul is not supported. Layer \"g\" (GEMM) multiplies "
       "2x1x4x8 by 1x1x8x16; it needs N 1 on both operands and H 1 on the second",
       "BatchMatrixMultiplication"},
      // The warping's stride in the compile's check and in the second generation's layer check, which
      // refuses it first: one rule in two wordings, its own mark and a further one.
      {"warping stride at the compile",
       "unsupported model: warping stride should be 1 or 2: Layer \"w\" (WARPING): "
       "its strides are 3 and 3",
       "WarpingStride"},
      {"warping stride at the layer check",
       "Layer w: Warping layer stride W should be 1 or 2. But this layer stride "
       "w is 4",
       "WarpingStride"},
      // The plane modes and the interpolation in the compile's words and in the layer check's.
      {"warping plane mode at the compile",
       "unsupported model: Layer \"w\" (WARPING): a warping in the yuv plane mode is not supported: the second "
       "generation warps feature maps, not image planes",
       "SecondGenerationWarpingPlaneMode"},
      {"warping plane mode at the layer check",
       "Layer w: Warping layer motion vector shape should have the same hw axis size as output shape. Motion vector "
       "shape: 1x6x20x2 with Warp outout shape: 1x3x10x2; Warping layer in the uv plane mode is not supported: the "
       "second generation warps feature maps, not image planes",
       "SecondGenerationWarpingPlaneMode"},
      {"warping interpolation at the compile",
       "unsupported model: Layer \"w\" (WARPING): interpolation_mode CHECK failed: 2 is neither bilinear (0) nor "
       "nearest (1)",
       "SecondGenerationWarpingInterpolation"},
      {"warping interpolation at the layer check",
       "Layer w: interpolation_mode CHECK failed: not in the range of { BILINEAR, NEAREST }",
       "SecondGenerationWarpingInterpolation"},
      {"ROI resize constant padding", "ERROR: roi resize only support pad mode ZERO/BOUNDARY",
       "RoiResizeConstantPadding"},
      {"ROI resize precision at the layer check",
       "Layer resize: precision_bit_num_W expect range: [1, 16], but the value is 17",
       "SecondGenerationRoiResizePrecision"},
      {"calibrated ROI resize of given steps",
       "unsupported model: layer \"resize\": a calibrated ROI resize whose steps are given or of more than 15 "
       "fraction bits is not supported on the first generation, which calibrates the steps it computes from the "
       "region at 16",
       "FirstGenerationCalibratedRoiResizeSteps"},
      {"calibrated ROI resize in narrow blocks",
       "unsupported model: layer \"resize\": a calibrated ROI resize of 48 columns in blocks of 8 columns is not "
       "supported on the first generation, whose calibrated resizer writes each block with an instruction that starts "
       "on a whole block of the output's layout, of up to 16 columns",
       "FirstGenerationCalibrationBlockColumns"},
      {"MXNet operator", "unsupported model: operator Foo is not supported!", "MxnetOperator"},
      {"MXNet channel max axis", "unsupported model: Layer cm: axis is 1, support '3' only",
       "MxnetChannelMaxAttributes"},
      // The first generation's FPN ROI resize in the compile's words and in its model check's.
      {"FPN resize boxes at the compile",
       "unsupported model: Layer \"resize\" (ROI_ALIGN): an FPN ROI resize of boxes not in the legacy corner form "
       "(legacy_roi false) is not supported on the first generation: only legacy roi mode is supported on current "
       "march (legacy_roi in attribute must be True)",
       "FirstGenerationFpnResizeLegacyRoi"},
      {"FPN resize boxes at the model check",
       "Layer resize\n\tonly legacy roi mode is supported on current march (legacy_roi in attribute must be True)",
       "FirstGenerationFpnResizeLegacyRoi"},
      {"FPN resize step at the compile",
       "unsupported model: Layer \"resize\" (ROI_ALIGN): an FPN ROI resize at step_shift 17 is not supported: the "
       "first generation holds 0 to 16 fraction bits in the step of an FPN ROI resize",
       "FirstGenerationFpnResizeStepShift"},
      {"FPN resize step at the model check",
       "Layer resize\n\tstep shift must be between 0 and 16: the first generation holds 0 to 16 fraction bits in "
       "the step of an FPN ROI resize. Value in attribute is -1",
       "FirstGenerationFpnResizeStepShift"},
      {"RoiAlign of float boxes",
       "unsupported model: Layer \"align\" (ROI_ALIGN): a box list \"boxes\" of float32 elements is not supported: "
       "ROIAlign reads each box as four int16 corners in quarter pixels",
       "RoiAlignBoxType"},
      {"FPN resize of float boxes in wide rows",
       "unsupported model: Layer \"resize\" (ROI_ALIGN): an FPN ROI resize of float32 boxes in rows of 6 values is "
       "not supported: its run time reads the box list in entries of 4 floats",
       "FpnResizeFloatBoxRows"},
      {"global average into uint16 at the first generation's model check",
       "Layer gap\n\tVelna/Velna2 Global Average Pooling layer only support output int8",
       "FirstGenerationGlobalAverageOutputType"},
      // The second generation's layer checks, as the support matrix found them.
      {"an int16 convolution weight at the layer check",
       "Layer conv: weight (conv_weight) ElementType CHECK failed: int16 == int8", "SecondGenerationCheckedTensorType"},
      {"a uint8 conversion at the layer check",
       "Layer convert: output (convert) ElementType CHECK failed: uint8 == int8 (the conversion takes and writes int8 "
       "tensors, the bytes of its unsigned side read as uint8)",
       "Int8Uint8ConversionTypes"},
      {"an upsampling factor of 3 at the layer check",
       "Layer up: factor_H CHECK failed: 3 not in the range of { 1   2   4   8   16   32   }",
       "SecondGenerationCheckedValueList"},
      {"an int16 convolution with a sumin", "Layer conv: 16bit-feature conv not support sumin",
       "SecondGenerationInt16ConvSumin"},
      {"an int16 convolution of a large kernel",
       "Layer conv: 16bit conv of v31 is neither small kernel (5x5x16) or large right shift (error 1)",
       "SecondGenerationInt16ConvKernelShift"},
      {"a deconvolution stride above its kernel",
       "Layer deconv: This condition cannot be met:  stride_h(4) <= kernel_h(2) and stride_w(4) <= kernel_w(2)",
       "SecondGenerationDeconvStrideAboveKernel"},
      {"a ROI align of the nearest padding",
       "Layer align: Pad mode is not supported. Only ZERO and BORDER can be used in roialign.",
       "SecondGenerationRoiAlignPaddingMode"},
      {"an FPN resize of the light interpolation", "Layer align: light linear interpolation is not supported.",
       "SecondGenerationFpnResizeLightInterpolation"},
      {"an FPN resize of the step shift 8", "Layer align: step shift must be 16, but8",
       "SecondGenerationFpnResizeStepShift"},
      {"a roll by a negative shift", "Layer roll: Roll input shifts should larger than zero in v31 checker.",
       "SecondGenerationRollNegativeShift"},
      {"a scaled addition's list lengths",
       "Layer add: SElementwiseAdd CHECK failed: SElementwiseAdd only support size of vector=1 or channel on checker "
       "of quantification",
       "RequantisationListLength"},
      {"a channel max of indices beyond its output type",
       "Layer cmax: reduce max with index input channel cannot exceed the maximum value of output type, but get 1000 "
       "and 127",
       "ChannelMaxIndexRange"},
      {"an unstable sort at the layer check",
       "Layer detect: In Detection Post Process layer, V31 only support stable sort.", "DppUnstableSort"},
      {"a model input from DDR of 65537 channels",
       "Network Architecture Error:\nExpected data shape range of model input tensor from ddr \"data\" is [[1, "
       "4096],[1, 65536],[1, 65536],[1, 65536]], but the data shape is [1,1,1,65537]",
       "SecondGenerationModelInputShape"},
      {"a model input from the pyramid of 4 channels",
       "Network Architecture Error:\nExpected data shape range of model input tensor from pyramid \"cam\" is [[1, "
       "4096],[1, 65536],[1, 65536],[1, 3]], but the data shape is [1,8,8,4]",
       "SecondGenerationModelInputShape"},
      {"a first-generation model input from DDR of 4097 rows",
       "Network Architecture Error:\nExpected data shape range of model input tensor from ddr \"in\" is [[1, "
       "128],[1, 4096],[1, 4096],[1, 4294967295]], but the data shape is [1,4097,1,1]",
       "FirstGenerationModelInputShape"},
      {"a first-generation model input from the pyramid of 4 channels",
       "Expected data shape range of model input tensor from pyramid shape\"cam\" is [[1, 128],[1, 4096],[1, "
       "4096],[1, 3]], but the data shape is [1,8,8,4]",
       "FirstGenerationModelInputShape"},
      {"a first-generation model input from the resizer of 257 rows",
       "Expected data shape range of model input tensor from resizer shape \"cam\" is [[1, 128],[1, 256],[1, "
       "256],[1, 3]], but the data shape is [1,257,8,3]",
       "FirstGenerationModelInputShape"},
      {"a refusal of no rule", "unsupported model: layer \"x\": something else", nullptr},
  };
  for (const Case& c : kCases) {
    const SupportRule* rule = RuleOfRefusal(c.message);
    // Both sides turn null into "none", so the row that expects no rule goes through the same
    // comparison as the others. It guards against a mark so broad that it claims unrelated
    // refusals.
    EXPECT_EQ(rule == nullptr ? std::string("none") : std::string(rule->name), c.want ? c.want : "none") << c.name;
  }
}

// A rule is listed when both the kind and the march fit. The cases change one of the two at a
// time: the kernel rule holds for a convolution on kMarchQ7, is dropped when the march becomes
// kMarchV31, and is dropped again when the kind becomes a max pooling.
TEST(SupportRulesTest, RulesOfAKindAndMarch) {
  struct Case {
    const char* name;
    const char* kind;
    uint32_t march;
    const char* rule;
    bool want;
  };
  // Marches of one generation don't always share a rule, as VelnaScaleQuantised on kMarchQ7A
  // shows. The average pooling row asks for a whole kind name, and kMarchUnset must not be taken
  // as standing for all marches.
  const Case kCases[] = {
      {"first generation's kernel on velna", "convolution", kMarchQ7, "FirstGenerationKernelAbove7", true},
      {"first generation's kernel on velna2", "convolution", kMarchQ7A, "FirstGenerationKernelAbove7", true},
      {"first generation's kernel on doraq", "convolution", kMarchV31, "FirstGenerationKernelAbove7", false},
      {"first generation's kernel on a pooling", "max pooling", kMarchQ7, "FirstGenerationKernelAbove7", false},
      {"every kind's rule on a pooling", "max pooling", kMarchQ7, "FirstGenerationUint8Feature", true},
      {"velna's rule on velna2", "mean", kMarchQ7A, "VelnaScaleQuantised", false},
      {"second generation's on doraq-k317-03", "mean", kMarchV3S, "SecondGenerationInt16MeanPowerOfTwo", true},
      {"second generation's on velna", "mean", kMarchQ7, "SecondGenerationInt16MeanPowerOfTwo", false},
      {"a kind's name is whole, not a part", "average pooling", kMarchV31, "SecondGenerationScaledInt32GlobalAverage",
       false},
      {"a march of no code", "convolution", kMarchUnset, "ConvOutputType", false},
  };
  for (const Case& c : kCases) {
    const std::vector<const SupportRule*> rules = SupportRulesFor(c.kind, c.march);
    // The case's rule name is made a std::string so that == compares characters; two plain C
    // strings would be compared by address.
    const bool listed =
        std::any_of(rules.begin(), rules.end(), [&](const SupportRule* r) { return r->name == std::string(c.rule); });
    EXPECT_EQ(listed, c.want) << c.name;
  }
}

TEST(SupportRulesTest, RefusalThroughARuleKeepsItsMessageAndRecordsTheRule) {
  // The last refusal's rule is state kept outside any test, so a refusal raised earlier in the
  // same process could still be recorded. Starting with a clear keeps the result independent of
  // the order in which the tests run.
  ClearLastRefusalRule();
  EXPECT_FALSE(LastRefusalRule().has_value());
  // The catch below relies on the refusal arriving as a UserError, so this object has to be made
  // before the try and stay alive until the refusal has been raised.
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    // The parts, text and integers alike, are joined with nothing between them, so the spaces
    // around " x " belong to the strings. The expected text below also shows the prefix that
    // RefuseByRule puts in front.
    RefuseByRule(SupportRuleId::kFirstGenerationKernelAbove7, "layer \"conv\": a kernel of ", 9, " x ", 9,
                 " is not supported on VELNA, whose convolution unit takes kernels of at most ", 7, " x ", 7);
    // Reached only if the refusal returns. FAIL() leaves the test by a return and doesn't throw a
    // UserError, so the catch can't swallow it.
    FAIL() << "no refusal";
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(),
              "unsupported model: layer \"conv\": a kernel of 9 x 9 is not supported on VELNA, whose "
              "convolution unit takes kernels of at most 7 x 7");
    EXPECT_EQ(e.status(), 1);
  }
  // Read after the exception has been caught, so the rule must be recorded before the throw and
  // must not be undone by the unwinding.
  EXPECT_EQ(LastRefusalRule(), SupportRuleId::kFirstGenerationKernelAbove7);
  // The check after this one says more than the one at the start of the test: there the record may
  // have been empty already, while here a rule is known to have been set.
  ClearLastRefusalRule();
  EXPECT_FALSE(LastRefusalRule().has_value());
}

// The counterpart of the test above for RefuseByRuleAsError: the text begins with "ERROR: "
// instead of "unsupported model: ", and the status is 2 instead of 1. The way the rule is recorded
// is the same.
TEST(SupportRulesTest, RefusalOnceTheCompileIsUnderWayKeepsTheErrorsWordsAndRecordsTheRule) {
  // Cleared here even though the test above clears at its end, because a test that stops early at
  // a FAIL or an ASSERT never gets to its last lines.
  ClearLastRefusalRule();
  ScopedUserErrorsAsExceptions as_exceptions;
  try {
    RefuseByRuleAsError(SupportRuleId::kFirstGenerationConcatChannels,
                        "Concat output channel too big. Compiler cannot handle this layer. Layer name: ", "cat");
    FAIL() << "no refusal";
  } catch (const UserError& e) {
    EXPECT_EQ(e.text(), "ERROR: Concat output channel too big. Compiler cannot handle this layer. Layer name: cat");
    EXPECT_EQ(e.status(), 2);
    // The rule can be learnt in two ways, from the words of the message and from the record read
    // after the catch. Both must name the same rule, so the wording passed above has to keep
    // holding the rule's mark.
    const SupportRule* rule = RuleOfRefusal(e.text());
    ASSERT_NE(rule, nullptr);
    EXPECT_STREQ(rule->name, "FirstGenerationConcatChannels");
  }
  // The record holds the id and not the name, so this stays true when a rule is renamed, while the
  // comparison of names above would need the new one.
  EXPECT_EQ(LastRefusalRule(), SupportRuleId::kFirstGenerationConcatChannels);
  ClearLastRefusalRule();
}

}  // namespace
}  // namespace qxdk

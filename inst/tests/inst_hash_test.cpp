// Hashing of instructions: the mixing functions, the tensor-list hash, the per-class hashes
// (stored values that later runs and builds must reproduce) and what does and does not enter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "inst/all_insts.h"
#include "inst/hash_mix.h"
#include "inst/tests/test_doubles.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Pins the instruction hash from the bottom up: first the mixing functions against worked values
// and the standard library, then the hash of the tensor lists, then one stored value per class.
// StoredCases builds each instruction with chosen field values, and EveryClassKeepsItsStoredValue
// hashes two separate builds, so nothing tied to an object's id or address may enter. The tests at
// the end rebuild some hashes by hand or change one field at a time to show what enters. Order
// matters throughout, as each step mixes a value into the result so far.
std::shared_ptr<Tensor> F(const std::string& name, uint32_t c = 8) { return MakeFeature(name, {1, 4, 4, c}); }

// An empty list returns the bare seed, while an empty sequence does not: its value equals
// HashList({0}), since 242687845684 is 0x388152A534, and 0x388152A534 ^ 0xDEADBEEF = 0x385FFF1BDB.
TEST(HashMixTest, FixedValuesOfTheScheme) {
  EXPECT_EQ(HashList({}), 0xDEADBEEFull);
  EXPECT_EQ(HashSequence(std::vector<int32_t>{}, WidenSigned), 0x385FFF1BDBull);
  // The addition is modulo 2^64, so for ~0 the sum wraps to 242687845683 before the xor.
  for (uint64_t v : {0ull, 1ull, 12345ull, ~0ull}) EXPECT_EQ(HashList({v}), (v + 242687845684ull) ^ 0xDEADBEEFull) << v;
  // The widening decides the upper 32 bits. The same bit pattern gives all ones when widened with
  // its sign and a zero upper half when not, so switching a field's signedness changes its stored
  // hash.
  EXPECT_EQ(WidenSigned(-1), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(WidenUnsigned(static_cast<uint32_t>(-1)), 0x00000000FFFFFFFFull);
  EXPECT_EQ(WidenSigned8(-1), 0xFFFFFFFFFFFFFFFFull);
  uint64_t h = 5;
  HashFold(h);
  // For 5 the bracket is 5 + 0x9E3779B9 + 320 + 1 = 0x9E377AFF, and xor with 5 gives 0x9E377AFA.
  EXPECT_EQ(h, 5 ^ (5 + 0x9E3779B9ull + (5 << 6) + (5 >> 2)));
}

TEST(HashMixTest, T4PackingWrapsAt32BitsAndWidensBySignedness) {
  // 131072 + 4096 + 1536 + 4 = 136708. The shifts overlap, so different shapes may pack to the
  // same number.
  EXPECT_EQ(HashT4(T4<uint32_t>(1, 2, 3, 4)), (1u << 17) + (2u << 11) + (3u << 9) + 4u);
  // The packed 32-bit value is -1 and is widened with its sign; the unsigned case in the next
  // check has the same bits but gets a zero upper half.
  EXPECT_EQ(HashT4(T4<int32_t>(0, 0, 0, -1)), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(HashT4(T4<uint32_t>(0, 0, 0, 0xFFFFFFFFu)), 0xFFFFFFFFull);
  EXPECT_EQ(HashT4(T4<uint32_t>(1u << 15, 0, 0, 7)), 7u);  // n << 17 wraps away
}

TEST(HashMixTest, FloatHashIsTheStandardLibrarysAndZeroForBothZeros) {
  EXPECT_EQ(HashFloat(1.0f), 0x53E5650914F52F4Dull);
  EXPECT_EQ(HashFloat(0.0f), 0u);
  // The two zeros have different bytes but compare equal, so hashing the bytes alone would give
  // equal values different hashes.
  EXPECT_EQ(HashFloat(-0.0f), 0u);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(HashFloat(nan), 0u);
  for (float v : {1.0f, -1.0f, 0.5f, 3.25e-7f, 1e30f, std::numeric_limits<float>::denorm_min(), nan,
                  std::numeric_limits<float>::infinity()}) {
    // std::hash<float> is defined by the library implementation, so this check ties the test to a
    // standard library that uses the same scheme as HashFloat.
    EXPECT_EQ(HashFloat(v), std::hash<float>{}(v)) << v;
  }
}

// Grows the text one character at a time, so lengths 0 to 40 take in each possible remainder after
// whole 8-byte blocks, including none.
TEST(HashMixTest, ByteHashMatchesTheStandardStringHashAtEveryLength) {
  std::string text;
  for (int length = 0; length <= 40; ++length) {
    EXPECT_EQ(HashString(text), std::hash<std::string>{}(text)) << "length " << length;
    text.push_back(static_cast<char>('a' + (length * 7) % 26));
  }
  EXPECT_EQ(HashString("int8"), std::hash<std::string>{}("int8"));
  // The explicit length of 4 is needed because the text contains a zero byte; without it the
  // string would end after two bytes. The bytes 0xff and 0x80 would show up a hash that
  // sign-extends char.
  EXPECT_EQ(HashString(std::string("\xff\x80\x00z", 4)), std::hash<std::string>{}(std::string("\xff\x80\x00z", 4)));
}

// With empty lists the tensor part is the same for both, so nop and tile differ through their kind
// alone, and just in the lowest digits: 0x481 against 0x443.
TEST(InstHashTest, TensorFreeGoldenValues) {
  auto nop = MakeInst<NopInst>("nop", Tensors{}, Tensors{});
  auto tile = MakeInst<TileInst>("tile", Tensors{}, Tensors{});
  EXPECT_EQ(nop->HashInputsOutputs(), 0x00EAA9B5A1384BE4ull);
  EXPECT_EQ(nop->Hash(), 0x3A0F8FD59B320481ull);
  EXPECT_EQ(tile->Hash(), 0x3A0F8FD59B320443ull);
}

TEST(InstHashTest, TensorListHashFollowsTheTensorsNotTheInst) {
  auto in = F("in");
  auto out = F("out");
  auto a = MakeInst<NopInst>("a", Tensors{in}, Tensors{out});
  auto b = MakeInst<NopInst>("another name", Tensors{F("in copy")}, Tensors{F("out copy")});
  EXPECT_EQ(a->HashInputsOutputs(), b->HashInputsOutputs());  // names and ids do not enter

  // Rebuilds the list hash by hand. The two 1s are the lengths of the input and output lists; each
  // list mixes in its length, then its tensors' hashes, and ends with a fold.
  uint64_t want = HashList({1});
  HashCombine(want, in->Hash());
  HashFold(want);
  HashCombine(want, 1);
  HashCombine(want, out->Hash());
  HashFold(want);
  EXPECT_EQ(a->HashInputsOutputs(), want);

  // Inputs and outputs are told apart, and a null entry contributes 0.
  auto swapped = MakeInst<NopInst>("s", Tensors{}, Tensors{in, out});
  EXPECT_NE(swapped->HashInputsOutputs(), a->HashInputsOutputs());
  auto with_null = MakeInst<NopInst>("n", Tensors{}, Tensors{});
  // Added after construction, directly to the list, so the instruction has one null input and no
  // outputs.
  with_null->inputs.push_back(nullptr);
  uint64_t null_want = HashList({1});
  // This 0 is the null entry. The one after the fold is the length of the empty output list.
  HashCombine(null_want, 0);
  HashFold(null_want);
  HashCombine(null_want, 0);
  HashFold(null_want);
  EXPECT_EQ(with_null->HashInputsOutputs(), null_want);
}

// One instruction of each hashed class, with tensors and non-default attributes, and the hash it
// must keep: the values are stored in the search cache, so a change here breaks stored caches.
struct StoredCase {
  // Printed with the computed hash when a value no longer matches.
  const char* name;
  // Called twice per row, so it must build everything anew and give the same content each time.
  std::function<std::shared_ptr<Inst>()> make;
  // The reference value. It depends on the tensors' own hashes as well as on the instruction's
  // fields, so a change to either can move it.
  uint64_t stored;
};

// Returns its argument unchanged; its effect is to turn a pointer to the concrete class into the
// common Inst pointer.
std::shared_ptr<Inst> WithTensors(std::shared_ptr<Inst> inst) { return inst; }

template <typename Class>
std::shared_ptr<Class> Plain(const std::string& name) {
  return MakeInst<Class>(name, Tensors{F("in")}, Tensors{F("out")});
}

// The stored keys of the classes whose constructor checks the input lists were taken over one
// input and one output: built with full lists, cut back to those two.
template <typename Class>
std::shared_ptr<Class> PlainCutBack(const std::string& name, Tensors full_inputs) {
  auto inst = MakeInst<Class>(name, std::move(full_inputs), Tensors{F("out")});
  // Replaces the list after the constructor has checked it. Hash reads the current list, so the
  // extra inputs leave no trace in the value.
  inst->inputs = Tensors{F("in")};
  return inst;
}

// Classes hashed over one plain input and output with no extra fields share their leading digits,
// 0x49039ba5904eda, and differ through the kind at the end. Elsewhere, fields are set away from
// their defaults, often to negative or very large numbers, so that a change in widening moves the
// value. Names given to instructions and tensors don't matter here.
std::vector<StoredCase> StoredCases() {
  return {
      {"BorderInterpolate",
       [] {
         auto i = PlainCutBack<BorderInterpolateInst>("b", {F("in"), F("l"), F("b"), F("r"), F("b8"), F("b16")});
         i->border_mode = 2;
         i->padding_pixel = -3;
         i->values = {4, 0, 4};
         return WithTensors(i);
       },
       0x1d91a5a99532e4full},
      {"Broadcast", [] { return WithTensors(Plain<BroadcastInst>("b")); }, 0x49039ba5904edab3ull},
      {"ChangeView",
       [] {
         auto i = MakeInst<ChangeViewInst>("v", F("in"), F("out"), 7);
         return WithTensors(i);
       },
       0x95b8463695c20885ull},
      {"ChannelMax",
       [] {
         auto i = MakeChannelMaxInst("m", F("in"), F("out", 2));
         i->class_offset = -5;
         return WithTensors(i);
       },
       0xb52a99621c79eb27ull},
      {"ChannelMaxPostProcess",
       [] {
         auto i = Plain<ChannelMaxPostProcessInst>("p");
         // All 32 bits set, so the value tells zero widening (0x00000000FFFFFFFF) from sign
         // widening (64 ones).
         i->height_divisor = 0xFFFFFFFFu;
         i->second_param = 3;
         return WithTensors(i);
       },
       0x95b8463695c193d8ull},
      {"ChannelSum", [] { return WithTensors(MakeChannelSumInst("s", F("in"), F("out", 1))); }, 0xb7bb77046867650eull},
      {"Check", [] { return WithTensors(MakeInst<CheckInst>("c", Plain<NopInst>("n"))); }, 0x3a0f8fd59b320475ull},
      {"Composite",
       [] {
         auto i = MakeInst<CompositeInst>("c", Tensors{F("in")}, F("out"));
         i->mode = 1;
         return WithTensors(i);
       },
       0x95b850107bc1a435ull},
      {"ConcatSplit",
       [] {
         return WithTensors(MakeConcatSplitInst("s", 1, {F("in")}, {F("a"), F("b")}, {2, 2}));
       },
       0x9b14f600d379f997ull},
      {"ConcatYuv", [] { return WithTensors(Plain<ConcatYuvInst>("y")); }, 0x49039ba5904edabfull},
      {"Conv",
       [] {
         auto i = MakeConvInst("conv", F("in"), F("w"), F("b"), nullptr, F("out"), {3, 3}, {1, -1}, {1, 2}, 1);
         i->dilation = {2, 2};
         i->has_relu = true;
         return WithTensors(i);
       },
       0x98daf65ee18bc38eull},
      {"ConvertBetweenInt8AndUint8", [] { return WithTensors(Plain<ConvertBetweenInt8AndUint8>("c")); },
       0x49039ba5904eda9dull},
      {"ConvertEndian", [] { return WithTensors(Plain<ConvertEndianInst>("c")); }, 0x49039ba5904eda87ull},
      {"ConvertGradient",
       [] {
         // The INT32 input is there for the constructor alone. PlainCutBack swaps it for the plain
         // feature tensor, so the stored value shares its leading digits with those of the plain
         // classes.
         return WithTensors(PlainCutBack<ConvertGradientInst>(
             "c", {MakeFeature("in", {1, 4, 4, 8}, ELEMENT_TYPE_INT32), F("w"), F("b"), F("buffer")}));
       },
       0x49039ba5904eda98ull},
      {"Correlation",
       [] {
         CorrelationParams p;
         p.kernel_size = 1;
         p.max_displacement = 4;
         p.stride1 = 1;
         p.stride2 = 2;
         p.pad_size = -1;
         auto i = MakeInst<CorrelationInst>("corr", F("a"), F("b"), F("out"), p);
         i->aux_slot_map = {{0, 2}, {3, 1}};
         // The key is a new tensor object in each build, so the hash has to use the tensor's
         // content and not its address for the repeated build to match.
         i->tensor_values[F("x", 16)] = 5;
         return WithTensors(i);
       },
       0xaad0d2c17845f786ull},
      {"CpuCopyFill",
       [] {
         auto i = MakeInst<CpuCopyFillInst>("f", Tensors{F("src"), F("dst")}, Tensors{F("out")});
         // A negative coordinate tests the signed packing: (-1 << 11) + (2 << 9) = -1024, which is
         // then widened with its sign.
         i->src_coord = {0, -1, 2, 0};
         i->copy_size = {1, 2, 2, 8};
         i->fill_value = -1;
         return WithTensors(i);
       },
       0x706750414464b369ull},
      {"Deconv",
       [] {
         return WithTensors(MakeInst<DeconvInst>("d", F("in"), F("w"), F("b"), nullptr, F("out"),
                                                 HwPair<uint32_t>{2, 2}, HwPair<int32_t>{-1, 0}, HwPair<int32_t>{1, 1},
                                                 HwPair<uint32_t>{2, 2}, 8u, 1u, true));
       },
       0xb6d467e927b2b9c3ull},
      {"DetectionPostProcess",
       [] {
         DetectionPostProcessAttr attr;
         attr.class_num_list = {3};
         auto i = MakeInst<DetectionPostProcessInst>("dpp", Tensors{F("f"), F("t1"), F("t2"), F("t3"), F("t4")},
                                                     Tensors{F("out")}, attr);
         return WithTensors(i);
       },
       0x446457cf02e6c229ull},
      {"Dilate",
       [] {
         return WithTensors(MakeInst<DilateInst>("d", F("in"), F("out"), HwPair<uint32_t>{2, 3}, 7u));
       },
       0x95bec65e458c6d9eull},
      {"DppStableSort",
       [] {
         auto i = Plain<DppStableSortInst>("s");
         // Both lists are filled, one with a negative entry, so that the element widening and the
         // contents of either list are part of the stored value.
         i->list_a = {4, -8};
         i->list_b = {2};
         i->flag = 1;
         return WithTensors(i);
       },
       0x686f512d33cbe940ull},
      {"ElementTypeConversion",
       [] {
         auto i = Plain<ElementTypeConversionInst>("e");
         i->conversion_flag = 3;
         return WithTensors(i);
       },
       0x1a244beb864f0516ull},
      {"Elementwise",
       [] {
         return WithTensors(MakeElementwiseInst("add", ElementwiseInst::SUB, {F("a"), F("b")}, F("out")));
       },
       0x1c4c99dbdd3a1f9ull},
      {"FetchRoi",
       [] {
         auto root = F("root");
         return WithTensors(MakeFetchRoiInst("f", root, root->CreateChild(Roi({0, 1, 0, 0}, {1, 2, 4, 8}))));
       },
       0x49039ba5703883a6ull},
      {"Filter",
       [] {
         auto i = MakeFilterInst("f", F("in"), F("out"), false);
         i->filter_channel_num = 6;
         i->channel_begin = -1;
         return WithTensors(i);
       },
       0xa7f0c76b7b00ea9full},
      {"FilterPostProcess",
       [] {
         auto i = Plain<FilterPostProcess>("f");
         i->filter_type = -2;
         return WithTensors(i);
       },
       0xb56fff2c353545e9ull},
      {"FoldArgmaxResult", [] { return WithTensors(Plain<FoldArgmaxResultInst>("f")); }, 0x49039ba5904eda94ull},
      {"Fold",
       [] {
         auto i = Plain<FoldInst>("f");
         i->fold_param = 4;
         return WithTensors(i);
       },
       0x1a244beb864f0451ull},
      {"LinearPolynomial",
       [] {
         return WithTensors(
             MakeInst<LinearPolynomial>("p", Tensors{F("f"), F("w"), F("b"), F("s")}, Tensors{F("out")}, 16u, true));
       },
       0x9b26a7a0ea806dd9ull},
      {"Load",
       [] {
         auto i = MakeLoadInst("load", F("t"));
         i->direction_flags = {0, 1, 0, 1};
         i->range_begin = -2;
         return WithTensors(i);
       },
       0x524cabb160a6634aull},
      {"Lut",
       [] {
         LutParams p;
         p.dense_table = {1, -2, 3};
         p.x_min_float = -0.5f;
         p.x_max_float = 2.0f;
         auto i = MakeInst<LutInst>("lut", F("in"), F("out"), lut::LutAttrV31ForInt16::Create());
         // The constructor used here takes the table record; the parameters are assigned
         // afterwards so that record and parameters are both present when the hash is taken.
         i->params = p;
         return WithTensors(i);
       },
       0xf88fa680b43cda7ull},
      {"MoveTensor",
       [] {
         auto i = MakeMoveTensorInst("m", F("in"), F("out"));
         i->move_flag = 1;
         return WithTensors(i);
       },
       0x1a244beb864f0654ull},
      {"Nop", [] { return WithTensors(Plain<NopInst>("n")); }, 0x49039ba5904edaabull},
      {"OpticalPyramid",
       [] {
         auto i = Plain<OpticalPyramidInst>("p");
         i->scalar_output_index = {{1, 0}, {2, 1}};
         i->grad_output_index = {{0, 2}};
         i->level_dims = {{1, 8, 8, 1}, {1, 4, 4, 1}};
         i->scalar_output_levels = {1, 2};
         i->grad_output_levels = {0};
         i->pyramid_level = 2;
         i->scalar_type = "uint8";
         i->grad_type = "int16";
         return WithTensors(i);
       },
       0xf069b1443a344414ull},
      {"QuantiInput", [] { return WithTensors(Plain<QuantiInputInst>("q")); }, 0x49039ba5904edaadull},
      {"Rle", [] { return WithTensors(Plain<RleInst>("r")); }, 0x49039ba5904edae5ull},
      {"SplitChannelMaxOut", [] { return WithTensors(Plain<SplitChannelMaxOutInst>("s")); }, 0x49039ba5904eda9aull},
      {"SplitYuv", [] { return WithTensors(Plain<SplitYuvInst>("s")); }, 0x49039ba5904edab0ull},
      {"Store",
       [] {
         auto i = MakeInst<StoreInst>("store", F("t"));
         i->store_flag = 1;
         i->store_index = 3;
         // The related instruction adds its own fields and tensors to the store's hash, so a
         // change to the hash of Nop also moves this value.
         i->related_inst = Plain<NopInst>("related");
         return WithTensors(i);
       },
       0xd477dfffb0e9d7a6ull},
      {"Sum",
       [] {
         auto i = Plain<SumInst>("s");
         i->reduce_direction = 2;
         i->param_c = 0xFFFFFFFFu;
         return WithTensors(i);
       },
       0xb56d88e8bd92272cull},
      {"Tile", [] { return WithTensors(Plain<TileInst>("t")); }, 0x49039ba5904edae9ull},
  };
}

TEST(InstHashTest, EveryClassKeepsItsStoredValue) {
  for (const StoredCase& c : StoredCases()) {
    const uint64_t got = c.make()->Hash();
    // On a mismatch the new hash is printed in hex, the form used in the table.
    EXPECT_EQ(got, c.stored) << c.name << ": 0x" << std::hex << got;
    // Built again (new ids, new tensor objects), the value is the same.
    EXPECT_EQ(c.make()->Hash(), got) << c.name;
  }
}

}  // namespace
}  // namespace qxdk

namespace qxdk {
namespace {

std::shared_ptr<ConvInst> Conv() {
  return MakeConvInst("conv", F("in"), F("w"), F("b"), nullptr, F("out"), {3, 3}, {1, 1}, {1, 1}, 1);
}

// Shows from three sides what enters: a changed dilation moves the hash, a requantisation record
// does not, and the copy-fill hash is rebuilt step by step from its fields.
TEST(InstHashTest, FieldsThatEnterAndFieldsThatDoNot) {
  auto conv = Conv();
  auto dilated = Conv();
  dilated->dilation = {2, 2};
  EXPECT_NE(conv->Hash(), dilated->Hash()) << "dilation enters";

  // The requantisation record does not enter: the tensors carry the quantisation.
  auto a = MakeElementwiseInst("a", ElementwiseInst::ADD, {F("x"), F("y")}, F("out"));
  auto b = MakeElementwiseInst("b", ElementwiseInst::ADD, {F("x"), F("y")}, F("out"));
  kernel::SQuantiParam param;
  param.output_scale = {3};
  a->SetSQuantiParam(param);
  EXPECT_EQ(a->Hash(), b->Hash());

  // Fields widened with their sign and with zeros.
  auto fill = MakeInst<CpuCopyFillInst>("f", Tensors{}, Tensors{});
  fill->fill_value = -1;
  uint64_t want = HashList({fill->HashInputsOutputs()});
  HashCombine(want, WidenSigned(CPU_COPY_FILL));
  // The order is part of the scheme: tensors, kind, source, destination, size and then the fill
  // value. Swapping two of them would change the result.
  for (uint64_t v : {HashT4(fill->src_coord), HashT4(fill->dst_coord), HashT4(fill->copy_size)}) HashCombine(want, v);
  // A fill value of -1 is widened with its sign, so it enters as 64 one bits.
  HashCombine(want, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(fill->Hash(), want);

  // A sum's right shift enters once set; an unset one leaves the stored value above.
  auto sum = Plain<SumInst>("s");
  auto shifted = Plain<SumInst>("s");
  // Zero is a real setting here and distinct from unset, so a check for a non-zero shift would
  // wrongly treat the two alike.
  shifted->right_shift = 0;
  EXPECT_NE(sum->Hash(), shifted->Hash()) << "right shift 0";
  auto other = Plain<SumInst>("s");
  other->right_shift = 3;
  EXPECT_NE(shifted->Hash(), other->Hash()) << "right shift 3";
}

// The zeros have to agree because equality treats them as equal. NaN is the other way round: it
// compares unequal to itself, yet its hash is repeatable, which is allowed because equal hashes
// don't promise equal instructions.
TEST(InstHashTest, LutFloatZerosAgreeAndNaNHashesByItsBytes) {
  auto lut = [](float v) {
    LutParams p;
    p.x_min_float = v;
    return MakeLutInst("lut", F("in"), F("out"), p)->Hash();
  };
  EXPECT_EQ(lut(0.0f), lut(-0.0f));
  EXPECT_NE(lut(std::numeric_limits<float>::quiet_NaN()), lut(0.0f));
  EXPECT_EQ(lut(std::numeric_limits<float>::quiet_NaN()), lut(std::numeric_limits<float>::quiet_NaN()));
}

// The hash is worked out afresh on each call and reads the related instruction as it is then:
// attaching it changes the value, and so does editing its fold_param later.
TEST(InstHashTest, StoreFollowsItsRelatedInst) {
  auto store = MakeInst<StoreInst>("store", F("t"));
  const uint64_t without = store->Hash();
  auto related = MakeInst<FoldInst>("fold", Tensors{F("in")}, Tensors{F("out")});
  store->related_inst = related;
  const uint64_t with = store->Hash();
  related->fold_param = 9;
  EXPECT_NE(without, with);
  EXPECT_NE(store->Hash(), with);
}

// The map is filled in the same order both times, and only the order in which the two tensors are
// created changes. That would alter anything derived from ids or addresses, so equal hashes mean
// the entries are ordered by something else.
TEST(InstHashTest, CorrelationTensorValuesDoNotDependOnCreationOrder) {
  CorrelationParams p;
  auto build = [&](bool small_first) {
    std::shared_ptr<Tensor> small, large;
    if (small_first) {
      // The channel counts 8 and 16 give the tensors different content although they have the same
      // name, so the two entries can be told apart.
      small = F("k", 8);
      large = F("k", 16);
    } else {
      large = F("k", 16);
      small = F("k", 8);
    }
    auto corr = MakeInst<CorrelationInst>("corr", F("a"), F("b"), F("out"), p);
    corr->tensor_values[small] = 1;
    corr->tensor_values[large] = 2;
    return corr->Hash();
  };
  EXPECT_EQ(build(true), build(false));
}

}  // namespace
}  // namespace qxdk

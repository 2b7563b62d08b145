// Hashing of the operation classes: the stored form of the values (the layer-group search cache
// keeps them between runs), which members enter and which do not, the float and container rules,
// agreement between processes, and that a hash allocates nothing beyond the tensor-list hash.
// This file replaces the global allocation functions; GCC takes their frees for mismatched ones.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "inst/hash_mix.h"
#include "inst/tests/hash_fixtures.h"

// Every allocation of this test program is counted, so that a test can see what a call allocates.
namespace {
// The count takes in the test framework and the fixtures as well, so its absolute value means
// nothing. A test reads it just before and just after one call and uses the difference. Frees are
// not counted.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// malloc(0) may return null, which this function would take for exhausted memory and turn into
// bad_alloc, while operator new has to return a usable pointer for size 0 too. Hence the request
// for at least one byte.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Counts like the throwing form but reports failure with a null pointer, as its noexcept promises.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
// The array forms forward to the single-object forms, so each array allocation is counted once. An
// increment here would count it twice.
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every form of delete pairs with the forms of new above (the standard library's temporary
// buffers use the nothrow form), so the whole program allocates and frees through one heap.
void operator delete(void* p) noexcept { std::free(p); }
// The size the compiler passes is ignored, since free finds the block from the pointer alone.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qxdk {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;
using testing::HashFixtures;

std::shared_ptr<Tensor> F(const std::string& name) { return testing::HashFixtureTensor(name); }

// Fits the classes whose constructor takes a name, an input list and an output list. The makers
// below cover constructors of other shapes but keep the same signature, so that all of them can
// stand in one initializer list of function pointers.
template <typename Class>
std::shared_ptr<Inst> Plain() {
  return MakeInst<Class>("i", Tensors{F("in")}, Tensors{F("out")});
}

std::shared_ptr<Inst> Transpose() { return MakeInst<TransposeInst>("t", F("in"), F("out")); }
std::shared_ptr<Inst> Reshape() { return MakeInst<ReshapeInst>("r", F("in"), F("out")); }
std::shared_ptr<Inst> Mean() { return MakeInst<MeanInst>("m", 1, F("in"), F("out")); }
std::shared_ptr<Inst> Pad() { return MakeInst<PadInst>("p", F("in"), F("out")); }
// The axes case in MemberCases replaces a vector with {3}, a value found in neither {1} nor {2},
// so that it is a real change.
std::shared_ptr<Inst> Roll() {
  return MakeInst<RollInst>("r", Tensors{F("in")}, Tensors{F("out")}, std::vector<int32_t>{1},
                            std::vector<uint32_t>{2});
}

// The start of every class but pooling: the record of the tensor-list hash, then the kind.
uint64_t Start(const Inst& inst) { return HashList({inst.HashInputsOutputs(), WidenSigned(inst.GetType())}); }

TEST(ClassHashTest, TensorAndKindOnlyClasses) {
  // The expected value is a literal on purpose. The other expectations of this test compute both
  // sides with the same mixing functions and would move along with a change to them; this one
  // stays put and fails when the mixing or the number of the scatter kind changes.
  EXPECT_EQ(MakeInst<ScatterInst>("s", Tensors{}, Tensors{})->Hash(), 0x3A0F8FD59B32044Cull);
  for (auto make : {Plain<ScatterInst>, Plain<ResizeInputInst>, Plain<QuantiFlattenInst>, Plain<RescaleInst>}) {
    auto inst = make();
    EXPECT_EQ(inst->Hash(), Start(*inst)) << inst->GetTypeName();
  }
  auto a = Plain<RescaleInst>();
  // Clone() hands back the base class, so the changes below go through dynamic_cast to a
  // reference, which throws std::bad_cast if the copy is not a RescaleInst.
  auto b = a->Clone();
  dynamic_cast<RescaleInst&>(*b).rescale_flag_ = true;
  kernel::SQuantiParam q;
  q.output_right_shift = {3};
  dynamic_cast<RescaleInst&>(*b).SetSQuantiParam(q);
  EXPECT_EQ(a->Hash(), b->Hash()) << "the flag and the record do not enter";
}

TEST(ClassHashTest, VectorsContributeTheirRecord) {
  // Pins the record of the one-element vector {0} as a number. The element is zero and still has
  // to show: a vector's record starts with its count, as the shuffle record {2, 4, 0} further down
  // spells out.
  EXPECT_EQ(HashSequence(std::vector<uint32_t>{0}, WidenUnsigned), 0xE1EEA012CF5ull);
  auto crop = Plain<CropInst>();
  EXPECT_EQ(crop->Hash(), HashList({crop->HashInputsOutputs(), WidenSigned(crop->GetType()), 0x385FFF1BDBull}));
  // The same object is hashed again after the change, so a value remembered from the first call
  // would fail the next expectation.
  dynamic_cast<CropInst&>(*crop).crop_params_ = {0};
  EXPECT_EQ(crop->Hash(), HashList({crop->HashInputsOutputs(), WidenSigned(crop->GetType()), 0xE1EEA012CF5ull}));
}

TEST(ClassHashTest, StructureOfTheCompositeItems) {
  // Pooling: the window record comes between the tensors and the kind.
  auto pool = MakeInst<PoolingInst>("p", F("in"), F("out"), HwPair<uint32_t>{3, 2}, HwPair<int32_t>{-1, 1},
                                    HwPair<uint32_t>{2, 1}, 1);
  // Each pair becomes a record of its own and the three records are hashed once more into one. The
  // -1 of the second pair is widened with its sign to 64 one bits, ~0ull; widening with zeros
  // would give 0xFFFFFFFF and another hash.
  const uint64_t window = HashList({HashList({3, 2}), HashList({~0ull, 1}), HashList({2, 1})});
  EXPECT_EQ(pool->Hash(),
            HashList({pool->HashInputsOutputs(), window, WidenSigned(POOLING), 1, 0, 0, 0, 1, 0, 0, 0, 0}));

  // Conv3d: height first within each triple, each triple folded; the map in key order, each key
  // folded before its value.
  auto conv = Plain<Conv3dInst>();
  auto& c = dynamic_cast<Conv3dInst&>(*conv);
  c.kernel_h_ = 3;
  c.kernel_d_ = 2;
  // Inserted in the reverse of key order, so that hashing in insertion order would miss the
  // expected value.
  c.conv3d_map_[{0, 1}] = -3;
  c.conv3d_map_[{-1, 2}] = 5;
  uint64_t want = Start(c);
  // With height 3, depth 2 and the width left at 0, the first triple reads {3, 0, 2}. Had depth
  // come before width it would read {3, 2, 0}. The other two triples keep their zero defaults.
  for (std::array<uint64_t, 3> triple : {std::array<uint64_t, 3>{3, 0, 2}, {0, 0, 0}, {0, 0, 0}}) {
    for (uint64_t v : triple) HashCombine(want, v);
    // The fold belongs to each triple and not to the group of three, so the expected value repeats
    // it inside the loop.
    HashFold(want);
  }
  HashCombine(want, 0);  // depth factor
  // A fourth triple, with defaults of 1, is folded like the others but comes after the depth
  // factor, which is why it is not part of the loop above.
  for (uint64_t v : {1, 1, 1}) HashCombine(want, v);
  HashFold(want);
  for (uint64_t v : {0, 0, 0, 1, 1, 0, 0, 0}) HashCombine(want, v);  // option, flags, params
  // The first half of the key is signed, so -1 sorts before 0 and the entry inserted second is
  // hashed first.
  for (auto [first, second, value] : {std::tuple<int32_t, uint32_t, int32_t>{-1, 2, 5}, {0, 1, -3}}) {
    HashCombine(want, WidenSigned(first));
    // The second half of the key is unsigned and widens with zeros by plain conversion, while the
    // first half and the value need WidenSigned for -1 and -3.
    HashCombine(want, second);
    HashFold(want);
    HashCombine(want, WidenSigned(value));
  }
  EXPECT_EQ(conv->Hash(), want);
  auto reversed = Plain<Conv3dInst>();
  auto& r = dynamic_cast<Conv3dInst&>(*reversed);
  r.kernel_h_ = 3;
  r.kernel_d_ = 2;
  r.conv3d_map_[{-1, 2}] = 5;
  r.conv3d_map_[{0, 1}] = -3;
  EXPECT_EQ(reversed->Hash(), want) << "the order of insertion does not matter";
  r.conv3d_map_.clear();
  c.conv3d_map_.clear();
  EXPECT_EQ(reversed->Hash(), conv->Hash());

  // Shuffle: the ranges go straight into the running hash, each as the record of its pair.
  auto shuffle = MakeInst<ShuffleInst>("s", F("in"), F("out"));
  // The two vectors enter differently. The index vector carries its count inside its record, {2,
  // 4, 0}; the ranges put their count 2 into the running hash, followed by one record per pair
  // that has no count of its own.
  shuffle->shuffle_index_ = {4, 0};
  shuffle->channel_ranges_ = {{4, 4}, {0, 0}};
  EXPECT_EQ(shuffle->Hash(), HashList({shuffle->HashInputsOutputs(), WidenSigned(SHUFFLE), 3, HashList({2, 4, 0}), 2,
                                       HashList({4, 4}), HashList({0, 0}), 1}));

  // Softmax: the flags sign-extended, then one record of seven members, the table kind, param d.
  auto soft = Plain<SoftmaxOutputInst>();
  // Negative values are chosen for the flag, the table entry and the shift, because a positive
  // value widens alike with and without sign and would not tell the two apart.
  auto& s = dynamic_cast<SoftmaxOutputInst&>(*soft);
  s.softmax_flag_b_ = -1;
  s.exp_table_ = {-2};
  s.exp_shift_ = -3;
  // The table enters as its kind, the 2 near the end of the expected list, and not by its
  // contents. MemberCases relies on this: another table of that kind leaves the hash alone, a null
  // one changes it.
  s.softmax_lut_ = lut::LutAttrV31ForInt16::Create();
  EXPECT_EQ(soft->Hash(), HashList({soft->HashInputsOutputs(), WidenSigned(SOFTMAX_OUTPUT), 0, ~0ull,
                                    HashList({0, 0, HashList({1, WidenSigned(-2)}), WidenSigned(-3), 0, 0, 0}), 2, 0}));

  // Bundle: the count and the inner hashes in place, no fold; an empty bundle still adds 0.
  auto empty = MakeInst<BundleInst>("b", std::vector<std::shared_ptr<Inst>>{}, 4);
  EXPECT_EQ(empty->Hash(), HashList({empty->HashInputsOutputs(), WidenSigned(BUNDLE), 4, 0}));
  // The inner hash is taken whole, so a change to a member of an inner Inst reaches the hash of
  // the bundle. MemberCases checks this with a clamp.
  auto inner = Plain<ReluX>();
  auto bundle = MakeInst<BundleInst>("b", std::vector<std::shared_ptr<Inst>>{inner}, 0);
  EXPECT_EQ(bundle->Hash(), HashList({bundle->HashInputsOutputs(), WidenSigned(BUNDLE), 0, 1, inner->Hash()}));
}

TEST(ClassHashTest, RoiAlignRecordIsCombinedInPlaceAndFolded) {
  RoiAlignAttr attr;
  // As a signed byte 0xFF is -1 and widens to ~0ull. The three members set here cover both rules:
  // this one and num_pooling give the two ~0ull entries below, box_count gives 0xFFFFFFFF.
  attr.roi_shift = 0xFF;  // a byte that the hash sign-extends
  attr.num_pooling = -1;
  attr.box_count = -1;  // widened with zeros
  auto a = MakeInst<RoiAlignInst>("a", Tensors{F("f"), F("rois")}, Tensors{F("out")}, attr);
  // A float zero enters as integer 0, so this record and the next have the same value. The two
  // names keep the kinds of the fields readable in the list below.
  const uint64_t five_zero_floats = HashList({5, 0, 0, 0, 0, 0});
  const uint64_t five_zeros = HashList({5, 0, 0, 0, 0, 0});
  uint64_t want = HashList({a->HashInputsOutputs(),
                            WidenSigned(ROI_ALIGN),
                            0,
                            0,
                            five_zero_floats,
                            0,
                            ~0ull,
                            0,
                            0,
                            0,
                            five_zeros,
                            five_zeros,
                            ~0ull,
                            0,
                            0,
                            HashList({2, 0, 0}),
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0xFFFFFFFFull,
                            0,
                            HashList({4, 0, 0, 0, 0})});
  // One fold closes the whole record after its last member. The bundle and pooling expectations
  // above have no such step.
  HashFold(want);
  EXPECT_EQ(a->Hash(), want);
}

TEST(ClassHashTest, FloatZerosHashAlike) {
  // Negative and positive zero compare equal but differ in their sign bit, so hashing the raw bits
  // would separate equal parameters. This lambda tests a float inside a parameter record, the one
  // below a float inside a vector.
  auto rcnn = [](float nms) {
    RcnnPostProcessParams p;
    p.nms_threshold = nms;
    return MakeInst<RCNNPostProcessInst>("r", Tensors{F("boxes")}, Tensors{F("a"), F("b")}, p)->Hash();
  };
  EXPECT_EQ(rcnn(-0.0f), rcnn(0.0f));
  // Without this check a hash that ignored the threshold altogether would pass the line above.
  EXPECT_NE(rcnn(0.5f), rcnn(0.0f));
  auto gather = [](float v) {
    auto g = MakeInst<GatherInst>("g", Tensors{F("in")}, Tensors{F("out")});
    g->gather_values_b_ = {1.0f, v};
    return g->Hash();
  };
  EXPECT_EQ(gather(-0.0f), gather(0.0f));
}

// One member changed on a second Inst built alike: whether the hash follows it.
struct MemberCase {
  const char* name;
  // Called twice per case, and one of the results is then changed, so each call has to build a new
  // Inst.
  std::function<std::shared_ptr<Inst>()> make;
  std::function<void(Inst&)> change;
  // False pins an omission: once such a member enters the hash, its case fails and the stored form
  // of that class has changed.
  bool changes_hash;
};

template <typename Class>
std::function<void(Inst&)> Change(std::function<void(Class&)> f) {
  // The class is given by the caller, since the cases pass lambdas with an auto parameter from
  // which it can't be deduced. The function is captured by value because the wrapper outlives this
  // call. If a case pairs a maker with the wrong class, the cast throws std::bad_cast.
  return [f](Inst& inst) { f(dynamic_cast<Class&>(inst)); };
}

std::shared_ptr<Inst> Fixture(const std::string& name) {
  for (const auto& f : HashFixtures()) {
    if (name == f.name) return f.make();
  }
  // An unknown name gives null, and the callers use the result at once. A fixture that is renamed
  // therefore has to be renamed in MemberCases too.
  return nullptr;
}

const std::vector<MemberCase>& MemberCases() {
  // Built on the first call and kept to the end of the run. The lambdas inside do not run until a
  // test calls them, so listing a case creates no Inst.
  static const std::vector<MemberCase> cases = {
      {"pooling flag c", [] { return Fixture("Pooling"); }, Change<PoolingInst>([](auto& i) { i.pooling_flag_c_ = 1; }),
       true},
      {"pooling padding", [] { return Fixture("Pooling"); }, Change<PoolingInst>([](auto& i) { i.padding[1] = 0; }),
       true},
      {"resize ratio not hashed", [] { return Fixture("RoiResize"); },
       Change<RoiResizeInst>([](auto& i) { i.ratio_h_ = 0.5f; }), false},
      {"resize align mode not hashed", [] { return Fixture("RoiResize"); },
       Change<RoiResizeInst>([](auto& i) { i.align_mode_ = 1; }), false},
      {"resize uv padding", [] { return Fixture("RoiResize"); },
       Change<RoiResizeInst>([](auto& i) { i.padding_value_uv_ = 1; }), true},
      {"warping output uint8 not hashed", [] { return Fixture("Warping"); },
       Change<WarpingInst>([](auto& i) { i.is_output_uint8_ = true; }), false},
      {"warping cache", [] { return Fixture("Warping"); }, Change<WarpingInst>([](auto& i) {
         i.warping_cache_ = {1, 1, 1, 1};
       }),
       true},
      {"softmax table record of one kind", [] { return Fixture("SoftmaxOutput"); },
       Change<SoftmaxOutputInst>([](auto& i) { i.softmax_lut_ = lut::LutAttrV31ForInt16::Create(); }), false},
      {"softmax without table", [] { return Fixture("SoftmaxOutput"); },
       Change<SoftmaxOutputInst>([](auto& i) { i.softmax_lut_ = nullptr; }), true},
      {"slice vector 5", [] { return Fixture("SliceFill"); },
       Change<SliceFillInst>([](auto& i) { i.slice_vectors_[5].push_back(3); }), true},
      {"slice dims", [] { return Fixture("SliceFill"); }, Change<SliceFillInst>([](auto& i) { i.slice_dims_ = {1}; }),
       true},
      {"scale relu names not hashed", Plain<ScaleRelu>, Change<ScaleRelu>([](auto& i) { i.scale_name_ = "x"; }), false},
      {"scale relu scales not hashed", Plain<ScaleRelu>, Change<ScaleRelu>([](auto& i) { i.scale_values_ = {1}; }),
       false},
      {"scale relu third vector", Plain<ScaleRelu>, Change<ScaleRelu>([](auto& i) { i.relu_values_a_ = {1}; }), true},
      {"scale relu seventh vector", Plain<ScaleRelu>, Change<ScaleRelu>([](auto& i) { i.relu_shifts_c_ = {-1}; }),
       true},
      {"transpose perm", Transpose, Change<TransposeInst>([](auto& i) { i.perm_ = {1}; }), true},
      {"transpose buffer mode not hashed", Transpose, Change<TransposeInst>([](auto& i) { i.buffer_mode_ = 1; }),
       false},
      {"gather list c not hashed", [] { return Fixture("Gather"); },
       Change<GatherInst>([](auto& i) { i.gather_list_c_ = {1}; }), false},
      {"gather list d not hashed", [] { return Fixture("Gather"); },
       Change<GatherInst>([](auto& i) { i.gather_list_d_ = {1}; }), false},
      {"gemm flag",
       [] {
         // Built with the flag set, because the change below clears it and would be no change on
         // an Inst that starts with false.
         return MakeInst<GemmInst>("g", Tensors{F("a"), F("b")}, Tensors{testing::HashFixtureTensor("o", 4)}, 1, 0,
                                   false, true);
       },
       Change<GemmInst>([](auto& i) { i.gemm_flag_ = false; }), true},
      {"matmul rounding", Plain<MatrixMultiplyInst>,
       Change<MatrixMultiplyInst>([](auto& i) { i.enable_rounding_ = true; }), true},
      {"reshape shape", Reshape, Change<ReshapeInst>([](auto& i) {
         i.reshape_shape_ = {1, 1, 1, 2};
       }),
       true},
      {"top k sorted", Plain<TopKInst>, Change<TopKInst>([](auto& i) { i.sorted_ = true; }), true},
      {"onnx gather shape", Plain<OnnxGatherInst>, Change<OnnxGatherInst>([](auto& i) { i.gather_shape_ = {2}; }),
       true},
      {"roll axes", Roll, Change<RollInst>([](auto& i) { i.axes_ = {3}; }), true},
      {"layer norm beta shifts", Plain<LayerNormInst>, Change<LayerNormInst>([](auto& i) { i.beta_shifts_ = {1}; }),
       true},
      {"bundle inner member", [] { return Fixture("Bundle"); },
       Change<BundleInst>([](auto& i) { dynamic_cast<ClampInst&>(*i.inner_insts[1]).clamp_max_ = 9; }), true},
      {"rcnn reserved", [] { return Fixture("Rcnn"); },
       Change<RCNNPostProcessInst>([](auto& i) { i.rcnn_reserved_[0] = 1; }), true},
      {"roi align record", [] { return Fixture("RoiAlign"); },
       Change<RoiAlignInst>([](auto& i) { i.attr_.roi_source = 2; }), true},
  };
  return cases;
}

TEST(ClassHashTest, MembersThatEnterAndMembersThatDoNot) {
  for (const MemberCase& c : MemberCases()) {
    auto a = c.make();
    auto b = c.make();
    // Two untouched builds have to agree first. If the hash depended on an address or on memory
    // left unset, every case that expects a difference would pass for the wrong reason.
    ASSERT_EQ(a->Hash(), b->Hash()) << c.name << ": built twice";
    c.change(*b);
    // Compares two truth values, so one line serves both sorts of case: a member that should enter
    // and does not, and one that should stay out and enters.
    EXPECT_EQ(a->Hash() != b->Hash(), c.changes_hash) << c.name;
  }
}

TEST(ClassHashTest, ASecondProcessComputesTheSameValues) {
  // A hash that took in a pointer could agree with itself within one process. Addresses differ
  // between runs, so comparing with another process brings it to light.
  std::ostringstream mine;
  for (const auto& fixture : HashFixtures()) {
    // The space, 16 digits, newline and final null take 19 of the 64 bytes, which leaves 45 for
    // the name. A longer name would make snprintf cut off digits of the hash.
    char line[64];
    // The helper has to print the same format in the same fixture order, because the two outputs
    // are compared as whole strings.
    std::snprintf(line, sizeof line, "%s %016" PRIx64 "\n", fixture.name, fixture.make()->Hash());
    mine << line;
  }
  const std::string command = QXDK_TEST_HELPER_DIR "/inst_print_hashes";
  // popen starts a shell and succeeds even when the program does not exist. That failure shows in
  // the exit status, so pclose is checked before the texts are compared.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << command;
  std::string theirs;
  // A line longer than the buffer arrives in pieces, which the loop joins again. Reading to the
  // end before pclose lets the helper finish writing.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) theirs += buffer;
  ASSERT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(theirs, mine.str());
}

// One Inst of each of the classes hashed here.
std::vector<std::shared_ptr<Inst>> OneOfEachClass() {
  std::vector<std::shared_ptr<Inst>> insts;
  for (const auto& f : HashFixtures()) insts.push_back(f.make());
  // These 24 makers and the two calls after the loop give 26 kinds at most, so the fixtures have
  // to supply at least 12 of the 38 that the test below counts.
  for (auto make : {Plain<RescaleInst>,
                    Plain<QuantiFlattenInst>,
                    Plain<ResizeInputInst>,
                    Plain<ReluX>,
                    Plain<ClampInst>,
                    Plain<ScaleRelu>,
                    Plain<MinMaxInst>,
                    Plain<StepwiseFitInst>,
                    Plain<SoftmaxDivSumInst>,
                    Plain<LayerNormInst>,
                    Plain<MatrixMultiplyInst>,
                    Plain<SetConstantInst>,
                    Mean,
                    Transpose,
                    Pad,
                    Roll,
                    Plain<CropInst>,
                    Plain<OnnxGatherInst>,
                    Plain<GatherElementsInst>,
                    Plain<BatchToSpaceInst>,
                    Plain<SpaceToBatchInst>,
                    Plain<HeatMapPostProcessInst>,
                    Plain<TopKInst>,
                    Reshape}) {
    insts.push_back(make());
  }
  insts.push_back(MakeInst<ReorderInst>("r", F("in"), F("out")));
  insts.push_back(
      MakeInst<GemmInst>("g", Tensors{F("a"), F("b")}, Tensors{testing::HashFixtureTensor("o", 4)}, 1, 0, false, true));
  return insts;
}

TEST(ClassHashTest, HashAllocatesNoMoreThanTheTensorListHash) {
  const auto insts = OneOfEachClass();
  // A set, so that several Insts of one kind count once. A class added to the hashing needs an
  // entry in OneOfEachClass and a higher number below.
  std::set<int32_t> kinds;
  for (const auto& inst : insts) kinds.insert(inst->GetType());
  EXPECT_EQ(kinds.size(), 38u) << "every class hashed here";
  for (const auto& inst : insts) {
    uint64_t before = g_allocations.load();
    // Run for its allocations alone; the result is dropped. The allowance is measured on the same
    // Inst because it depends on that Inst's tensor lists.
    inst->HashInputsOutputs();
    const uint64_t list_allocations = g_allocations.load() - before;
    // A bundle hashes its inner Insts too, each with its own tensor-list hash.
    uint64_t allowed = list_allocations;
    // Covers one level of nesting. A bundle inside a bundle would need the lists of its own inner
    // Insts added too.
    for (const auto& inner : inst->inner_insts) {
      before = g_allocations.load();
      inner->HashInputsOutputs();
      allowed += g_allocations.load() - before;
    }
    before = g_allocations.load();
    inst->Hash();
    // An upper bound rather than equality: allocating less is fine. What the check catches is a
    // temporary vector or string built while the members are hashed.
    EXPECT_LE(g_allocations.load() - before, allowed) << inst->GetTypeName();
  }
}

}  // namespace
}  // namespace qxdk

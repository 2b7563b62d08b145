// Elementwise and activation layer records: defaults, exact binary layouts, JSON keys, every
// accepted older version, malformed JSON members and the version report.
#include "qxir/elementwise_layers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxir/all_layers.h"
#include "qxir/archive_impl.h"
#include "testsupport/archive_test_support.h"

namespace qxdk::qxir {
namespace {

using namespace testing_support;

// The annotation of the records built here: a reader that skipped it would show.
constexpr const char* kAnnotation = "note";

// A model of the record under test followed by a Relu named "tail": the tail loads only when the
// record before it was read to its last byte.
std::string TwoLayerArchive(const std::string& cls, std::uint32_t version, const Bytes& body) {
  Bytes b;
  // The count of layers comes first. A class name is written at its first use, under a number
  // marked with kFirst; the object then gets its own marked number, followed by the version of its
  // class.
  b.U64(2).U32(kFirst | 1).Str("qxdk::qxir::" + cls).U32(kFirst | 1).U32(version);
  b.U32(1).Str(kRecordLayerName).U64(0).U64(0).Str(kAnnotation);  // base part, with the Layer version of the archive
  b.Append(body);
  // Number 2 is used for both the class name and the object, since both are the second of their
  // kind in the archive. If the reader stopped too early or too late in the body, it would look
  // for this marker at the wrong byte.
  b.U32(kFirst | 2).Str("qxdk::qxir::ReluLayer").U32(kFirst | 2).U32(1);
  // No Layer version precedes the name here, because the first record already stored it. The
  // annotation is empty, as the tail is built without one, and a Relu adds nothing after its base
  // part.
  b.Str("tail").U64(0).U64(0).Str("");
  return b.str();
}

// The attributes of a layer of this family as text, in declaration order; "" for kinds without
// attributes. Loaded layers are compared through it.
class Fields {
 public:
  // Flags print as 1 or 0, so enable_rounding=1 stands for true.
  Fields& operator()(const char* key, bool v) { return Put(key, v ? "1" : "0"); }
  Fields& operator()(const char* key, std::int32_t v) { return Put(key, std::to_string(v)); }
  // Keeps unsigned values apart from signed ones: the largest ReluX bound prints as 4294967295 and
  // not as -1.
  Fields& operator()(const char* key, std::uint32_t v) { return Put(key, std::to_string(v)); }
  // Prints the number behind the enum, so values without a name, such as -1, can be compared as
  // well.
  Fields& operator()(const char* key, round_mode_t v) { return Put(key, std::to_string(static_cast<int>(v))); }
  template <class T>
  Fields& operator()(const char* key, const std::vector<T>& v) {
    // Elements are converted to int, so 8-bit shifts and 32-bit scales print alike as decimal
    // numbers: {1000, -7} gives [1000,-7], and an empty list gives [].
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(static_cast<int>(v[i]));
    return Put(key, s + "]");
  }
  // Returns a copy, so the text outlives the temporary object on which the calls are usually
  // chained.
  std::string str() const { return text_; }

 private:
  // Puts a space before every entry but the first, giving text such as "min_=-128 max_=6".
  // Returning the object itself is what lets the calls be chained.
  Fields& Put(const char* key, const std::string& value) {
    text_ += (text_.empty() ? "" : " ") + std::string(key) + "=" + value;
    return *this;
  }
  std::string text_;
};

// Works for any type that has these two members, so the four plain arithmetic kinds share it
// without needing a common base class.
template <class T>
std::string Rounding(const T& l) {
  return Fields()("enable_rounding", l.enable_rounding)("round_mode", l.round_mode).str();
}

// Tries one concrete type after another; dynamic_cast gives null for a type that does not match,
// and the chain moves on. A kind that gains attributes needs a branch here, or it would be
// compared as if it had none.
std::string Attributes(const Layer& layer) {
  if (auto* l = dynamic_cast<const ElementwiseAdd*>(&layer)) return Rounding(*l);
  if (auto* l = dynamic_cast<const ElementwiseSub*>(&layer)) return Rounding(*l);
  if (auto* l = dynamic_cast<const ElementwiseMul*>(&layer)) return Rounding(*l);
  if (auto* l = dynamic_cast<const ElementwiseDiv*>(&layer)) return Rounding(*l);
  if (auto* l = dynamic_cast<const SElementwiseDiv*>(&layer)) {
    return Fields()("output_scale", l->output_scale)("accu_right_shift", l->accu_right_shift)(
               "output_right_shift", l->output_right_shift)("enable_rounding", l->enable_rounding)(
               "table_param_is_str", l->table_param_is_str)("round_mode", l->round_mode)
        .str();
  }
  // Includes the three lists that the current version does not store, so the tests can see them
  // filled from a version 1 record and empty after a newer one.
  if (auto* l = dynamic_cast<const SElementwiseMul*>(&layer)) {
    return Fields()("output_scale", l->output_scale)("accu_right_shift", l->accu_right_shift)(
               "output_right_shift", l->output_right_shift)("enable_rounding", l->enable_rounding)(
               "sumin_scale", l->sumin_scale)("bias_left_shift", l->bias_left_shift)(
               "sumin_left_shift", l->sumin_left_shift)("round_mode", l->round_mode)
        .str();
  }
  // Addition and subtraction have the same nine members, so one generic lambda prints both. The
  // order is that of the declaration; the stored order differs, with the sum-in lists ahead of the
  // input lists.
  auto add_or_sub = [](const auto& l) {
    return Fields()("output_scale", l.output_scale)("accu_right_shift", l.accu_right_shift)(
               "output_right_shift", l.output_right_shift)("input_scale", l.input_scale)(
               "input_left_shift", l.input_left_shift)("sumin_scale", l.sumin_scale)(
               "sumin_left_shift", l.sumin_left_shift)("enable_rounding", l.enable_rounding)("round_mode", l.round_mode)
        .str();
  };
  if (auto* l = dynamic_cast<const SElementwiseAdd*>(&layer)) return add_or_sub(*l);
  if (auto* l = dynamic_cast<const SElementwiseSub*>(&layer)) return add_or_sub(*l);
  if (auto* l = dynamic_cast<const ScaleRelu*>(&layer)) return Fields()("scales", l->scales)("shifts", l->shifts).str();
  if (auto* l = dynamic_cast<const ReluX*>(&layer)) return Fields()("x", l->x).str();
  if (auto* l = dynamic_cast<const SPRelu*>(&layer)) {
    return Fields()("positive_scale", l->positive_scale)("positive_right_shift", l->positive_right_shift)(
               "accu_right_shift", l->accu_right_shift)("negative_scale", l->negative_scale)("negative_right_shift",
                                                                                             l->negative_right_shift)
        .str();
  }
  if (auto* l = dynamic_cast<const Rescale*>(&layer)) {
    return Fields()("output_scale", l->output_scale)("output_right_shift", l->output_right_shift)("enable_rounding",
                                                                                                  l->enable_rounding)
        .str();
  }
  if (auto* l = dynamic_cast<const ClampLayer*>(&layer)) return Fields()("min_", l->min_)("max_", l->max_).str();
  if (auto* l = dynamic_cast<const ElementwiseAbs*>(&layer)) {
    return Fields()("saturated_output", l->saturated_output).str();
  }
  return "";
}

// The annotation must equal the one TwoLayerArchive writes into the first record, or the byte
// comparison would fail for every kind.
template <class T>
std::shared_ptr<T> Annotated() {
  auto layer = Named<T>();
  layer->annotation = kAnnotation;
  return layer;
}

TEST(ElementwiseLayersTest, EveryKindStartsWithItsDefaults) {
  // Holds the 14 kinds that have attributes; a kind missing from the table is expected to print
  // nothing. The flag does not start alike everywhere: SElementwiseAdd and Rescale begin with
  // rounding on, SElementwiseSub with it off.
  const std::map<std::string, std::string> kWant = {
      {"ElementwiseAdd", "enable_rounding=0 round_mode=0"},
      {"ElementwiseSub", "enable_rounding=0 round_mode=0"},
      {"ElementwiseMul", "enable_rounding=0 round_mode=0"},
      {"ElementwiseDiv", "enable_rounding=0 round_mode=0"},
      {"SElementwiseDiv",
       "output_scale=[] accu_right_shift=[] output_right_shift=[] enable_rounding=0 table_param_is_str=0 round_mode=0"},
      {"SElementwiseMul",
       "output_scale=[] accu_right_shift=[] output_right_shift=[] enable_rounding=0 sumin_scale=[] "
       "bias_left_shift=[] sumin_left_shift=[] round_mode=0"},
      {"SElementwiseAdd",
       "output_scale=[] accu_right_shift=[] output_right_shift=[] input_scale=[] input_left_shift=[] sumin_scale=[] "
       "sumin_left_shift=[] enable_rounding=1 round_mode=0"},
      {"SElementwiseSub",
       "output_scale=[] accu_right_shift=[] output_right_shift=[] input_scale=[] input_left_shift=[] sumin_scale=[] "
       "sumin_left_shift=[] enable_rounding=0 round_mode=0"},
      {"ScaleRelu", "scales=[] shifts=[]"},
      {"ReluX", "x=127"},
      {"SPRelu",
       "positive_scale=[] positive_right_shift=[] accu_right_shift=[] negative_scale=[] negative_right_shift=[]"},
      {"Rescale", "output_scale=[] output_right_shift=[] enable_rounding=1"},
      {"ClampLayer", "min_=2147483647 max_=2147483647"},
      {"ElementwiseAbs", "saturated_output=1"},
  };
  int kinds = 0;
  // Counts the table entries that were matched by a real kind, so that a misspelt name in the
  // table cannot go unnoticed.
  std::size_t with_attributes = 0;
  // Empty tensor lists for the constructor that takes a name and two lists.
  const std::vector<std::shared_ptr<Tensor>> none;
// The included list of kinds calls this macro once per layer kind, so one block of checks is
// generated for each. Kinds of other families are skipped at run time by comparing the family name
// as text. Both constructors are tried, because each could set the defaults differently.
#define QXIR_LAYER(code, type_name, cls, version, oldest, family)                            \
  if (std::string(#family) == "elementwise") {                                               \
    ++kinds;                                                                                 \
    const auto found = kWant.find(#cls);                                                     \
    const std::string want = found == kWant.end() ? "" : found->second;                      \
    with_attributes += found != kWant.end();                                                 \
    EXPECT_EQ(Attributes(cls()), want) << #cls " built empty";                               \
    EXPECT_EQ(Attributes(cls("n", none, none)), want) << #cls " built from its base values"; \
  }
#include "qxir/layer_kinds.def"
  // The number of kinds in this family, 14 with attributes and 14 without. Adding a kind to the
  // family means raising it.
  EXPECT_EQ(kinds, 28);
  // Each match counts once, so a smaller number means some table entry was never looked up
  // successfully.
  EXPECT_EQ(with_attributes, kWant.size()) << "a name in the table is not a kind of this family";
}

// One record per kind with attributes (and one without), every field away from its default.
struct CurrentCase {
  // Printed with a failed check, so that the failing entry of the table can be told from the
  // others.
  const char* name;
  const char* cls;
  std::uint32_t version;
  // A function rather than a finished layer, so each call gives a fresh object; the tests call it
  // more than once per case.
  std::function<std::shared_ptr<Layer>()> make;
  Bytes body;                          // what follows the base part in the binary record
  std::vector<const char*> json_keys;  // the record's own members, in stored order
  // Not always equal to what make sets: a field that the current version does not store comes back
  // with its default.
  const char* want;                    // attributes after a save and a load
};

// Builds the table shared by the binary and the JSON test, so both archive forms are held to the
// same expected attributes.
std::vector<CurrentCase> CurrentCases() {
  std::vector<CurrentCase> cases;
  // Adds a case for a kind whose attributes are just the flag and the mode. The body is fixed to a
  // flag of 1 followed by the given mode, so the function passed in has to switch rounding on and
  // set that same mode.
  auto rounding = [&cases](const char* cls, std::function<std::shared_ptr<Layer>()> make, std::uint32_t version,
                           std::int32_t mode, const char* want) {
    // The class name also serves as the case name.
    cases.push_back(
        {cls, cls, version, std::move(make), Bytes().U8(1).I32(mode), {"enable_rounding", "round_mode"}, want});
  };
  rounding(
      "ElementwiseAdd",
      [] {
        auto l = Annotated<ElementwiseAdd>();
        l->enable_rounding = true;
        // CEIL has the value 3, which is the mode passed below. The other 3 passed there is the
        // record version.
        l->round_mode = round_mode_t::CEIL;
        return l;
      },
      3, 3, "enable_rounding=1 round_mode=3");
  rounding(
      "ElementwiseSub",
      [] {
        auto l = Annotated<ElementwiseSub>();
        l->enable_rounding = true;
        l->round_mode = static_cast<round_mode_t>(-1);  // out of range: stored as it is
        return l;
      },
      3, -1, "enable_rounding=1 round_mode=-1");
  rounding(
      "ElementwiseMul",
      [] {
        auto l = Annotated<ElementwiseMul>();
        l->enable_rounding = true;
        // Stored as the bare number 7 in four bytes, like any other mode.
        l->round_mode = static_cast<round_mode_t>(7);
        return l;
      },
      3, 7, "enable_rounding=1 round_mode=7");
  // Version 1 of this kind already stores both rounding fields, while the other three plain kinds
  // do so at version 3.
  rounding(
      "ElementwiseDiv",
      [] {
        auto l = Annotated<ElementwiseDiv>();
        l->enable_rounding = true;
        l->round_mode = round_mode_t::ROUND;
        return l;
      },
      1, 2, "enable_rounding=1 round_mode=2");

  cases.push_back({"SElementwiseDiv: flag between the rounding fields",
                   "SElementwiseDiv",
                   2,
                   [] {
                     auto l = Annotated<SElementwiseDiv>();
                     // The lists have two, one and two elements, so each count has to be stored
                     // and read separately. Scales take four bytes per element and shifts one.
                     l->output_scale = {1000, -7};
                     l->accu_right_shift = {-2};
                     l->output_right_shift = {3, 4};
                     l->enable_rounding = true;
                     // Stored between the rounding flag and the mode. The body therefore ends with
                     // two single bytes and then the four bytes of FLOOR, which is 1.
                     l->table_param_is_str = true;
                     l->round_mode = round_mode_t::FLOOR;
                     return l;
                   },
                   Bytes().I32s({1000, -7}).I8s({-2}).I8s({3, 4}).U8(1).U8(1).I32(1),
                   {"output_scale", "accu_right_shift", "output_right_shift", "enable_rounding", "table_param_is_str",
                    "round_mode"},
                   "output_scale=[1000,-7] accu_right_shift=[-2] output_right_shift=[3,4] enable_rounding=1 "
                   "table_param_is_str=1 round_mode=1"});
  cases.push_back({"SElementwiseMul: the oldest lists are not written",
                   "SElementwiseMul",
                   3,
                   [] {
                     auto l = Annotated<SElementwiseMul>();
                     l->output_scale = {21};
                     l->accu_right_shift = {-3};
                     l->output_right_shift = {4};
                     l->enable_rounding = true;
                     // This list and the two shifts set below are filled on purpose although the
                     // version 3 body does not contain them. After loading they must be empty,
                     // which proves that they were neither written nor read.
                     l->sumin_scale = {8};
                     l->bias_left_shift = {9};
                     l->sumin_left_shift = {7};
                     l->round_mode = round_mode_t::CEIL;
                     return l;
                   },
                   Bytes().I32s({21}).I8s({-3}).I8s({4}).U8(1).I32(3),
                   {"output_scale", "accu_right_shift", "output_right_shift", "enable_rounding", "round_mode"},
                   "output_scale=[21] accu_right_shift=[-3] output_right_shift=[4] enable_rounding=1 sumin_scale=[] "
                   "bias_left_shift=[] sumin_left_shift=[] round_mode=3"});
  // The two input lists are stored in reverse, the shift before the scale, while the sum-in lists
  // have the scale first. Since a binary record carries no names, a change of this order would
  // load values into the wrong lists.
  cases.push_back({"SElementwiseAdd: sum-in pair before input pair",
                   "SElementwiseAdd",
                   4,
                   [] {
                     auto l = Annotated<SElementwiseAdd>();
                     l->output_scale = {11};
                     l->accu_right_shift = {-1};
                     l->output_right_shift = {2};
                     // Two elements here against one in sumin_scale, so the two scale lists cannot
                     // be mistaken for each other.
                     l->input_scale = {33, 34};
                     l->input_left_shift = {4};
                     l->sumin_scale = {55};
                     l->sumin_left_shift = {-6};
                     // The default is true for this kind, so false shows that the flag is read
                     // from the record.
                     l->enable_rounding = false;
                     l->round_mode = round_mode_t::ROUND;
                     return l;
                   },
                   Bytes().I32s({11}).I8s({-1}).I8s({2}).I32s({55}).I8s({-6}).I8s({4}).I32s({33, 34}).U8(0).I32(2),
                   {"output_scale", "accu_right_shift", "output_right_shift", "sumin_scale", "sumin_left_shift",
                    "input_left_shift", "input_scale", "enable_rounding", "round_mode"},
                   "output_scale=[11] accu_right_shift=[-1] output_right_shift=[2] input_scale=[33,34] "
                   "input_left_shift=[4] sumin_scale=[55] sumin_left_shift=[-6] enable_rounding=0 round_mode=2"});
  // Uses the same field order as the addition, but at version 1: the subtraction has input_scale
  // and round_mode from its first version on.
  cases.push_back({"SElementwiseSub: stored like the addition",
                   "SElementwiseSub",
                   1,
                   [] {
                     auto l = Annotated<SElementwiseSub>();
                     l->output_scale = {-12};
                     l->accu_right_shift = {1, 2, 3};
                     // An empty list still takes 8 bytes for its count of 0; leaving it out would
                     // shift everything after it.
                     l->output_right_shift = {};
                     l->input_scale = {44};
                     l->input_left_shift = {-5};
                     l->sumin_scale = {66, 67};
                     l->sumin_left_shift = {7};
                     l->enable_rounding = true;
                     l->round_mode = static_cast<round_mode_t>(7);
                     return l;
                   },
                   Bytes().I32s({-12}).I8s({1, 2, 3}).I8s({}).I32s({66, 67}).I8s({7}).I8s({-5}).I32s({44}).U8(1).I32(7),
                   {"output_scale", "accu_right_shift", "output_right_shift", "sumin_scale", "sumin_left_shift",
                    "input_left_shift", "input_scale", "enable_rounding", "round_mode"},
                   "output_scale=[-12] accu_right_shift=[1,2,3] output_right_shift=[] input_scale=[44] "
                   "input_left_shift=[-5] sumin_scale=[66,67] sumin_left_shift=[7] enable_rounding=1 round_mode=7"});
  cases.push_back({"ScaleRelu: lists of unlike lengths",
                   "ScaleRelu",
                   1,
                   [] {
                     auto l = Annotated<ScaleRelu>();
                     // Three scales and one shift: the record does not require equal lengths. The
                     // body has 29 bytes, 8 + 12 for the scales and 8 + 1 for the shifts.
                     l->scales = {5, -6, 7};
                     l->shifts = {-1};
                     return l;
                   },
                   Bytes().I32s({5, -6, 7}).I8s({-1}),
                   {"scales", "shifts"},
                   "scales=[5,-6,7] shifts=[-1]"});
  cases.push_back({"ReluX: bound 6",
                   "ReluX",
                   1,
                   [] {
                     auto l = Annotated<ReluX>();
                     // Differs from the default of 127 and is stored as an unsigned 32-bit number.
                     l->x = 6;
                     return l;
                   },
                   Bytes().U32(6),
                   {"x"},
                   "x=6"});
  cases.push_back(
      {"SPRelu: positive side, accumulator, negative side",
       "SPRelu",
       1,
       [] {
         auto l = Annotated<SPRelu>();
         // Scales and shifts alternate between four and one byte per element, so reading a list
         // with the wrong element size would throw off all that follows.
         l->positive_scale = {1, 2};
         l->positive_right_shift = {3};
         l->accu_right_shift = {-4};
         l->negative_scale = {-5};
         l->negative_right_shift = {6, 7};
         return l;
       },
       Bytes().I32s({1, 2}).I8s({3}).I8s({-4}).I32s({-5}).I8s({6, 7}),
       {"positive_scale", "positive_right_shift", "accu_right_shift", "negative_scale", "negative_right_shift"},
       "positive_scale=[1,2] positive_right_shift=[3] accu_right_shift=[-4] negative_scale=[-5] "
       "negative_right_shift=[6,7]"});
  cases.push_back({"Rescale: rounding switched off",
                   "Rescale",
                   2,
                   [] {
                     auto l = Annotated<Rescale>();
                     l->output_scale = {-9, 10};
                     l->output_right_shift = {5};
                     // Rounding is on by default in this kind, so off is the value that tests the
                     // stored byte.
                     l->enable_rounding = false;
                     return l;
                   },
                   Bytes().I32s({-9, 10}).I8s({5}).U8(0),
                   {"output_scale", "output_right_shift", "enable_rounding"},
                   "output_scale=[-9,10] output_right_shift=[5] enable_rounding=0"});
  cases.push_back({"ClampLayer: lower bound then upper bound",
                   "ClampLayer",
                   1,
                   [] {
                     auto l = Annotated<ClampLayer>();
                     // One negative and one positive bound: the signed type and the order of the
                     // two are both checked.
                     l->min_ = -128;
                     l->max_ = 6;
                     return l;
                   },
                   Bytes().I32(-128).I32(6),
                   {"min_", "max_"},
                   "min_=-128 max_=6"});
  cases.push_back({"ElementwiseAbs: not saturated",
                   "ElementwiseAbs",
                   1,
                   [] {
                     auto l = Annotated<ElementwiseAbs>();
                     // The default is true, so a reader that left the byte unused would give 1
                     // instead of 0.
                     l->saturated_output = false;
                     return l;
                   },
                   Bytes().U8(0),
                   {"saturated_output"},
                   "saturated_output=0"});
  // Stands for the kinds without attributes: the tail has to begin directly after the base part,
  // with no byte in between.
  cases.push_back({"ElementwiseMax: base part only",
                   "ElementwiseMax",
                   1,
                   [] { return Annotated<ElementwiseMax>(); },
                   Bytes(),
                   {},
                   ""});
  return cases;
}

TEST(ElementwiseLayersTest, BinaryRecordsHaveTheirExactLayoutAndLoadBack) {
  for (const auto& c : CurrentCases()) {
    // Built without an annotation, to match the empty string at the end of TwoLayerArchive.
    auto tail = std::make_shared<ReluLayer>();
    tail->name = "tail";
    const std::string want = TwoLayerArchive(c.cls, c.version, c.body);
    // Compares the complete archives, so the numbering of classes and objects and the base part
    // are checked along with the attributes.
    EXPECT_EQ(WriteBinary({c.make(), tail}), want) << c.name;

    LayerList loaded;
    // Reads the hand-built bytes instead of the writer's output, so a mistake made alike in
    // writing and reading cannot cancel out.
    ASSERT_NO_THROW(loaded = ReadBinary(want)) << c.name;
    // Stops here if the count is wrong, since both layers are indexed below.
    ASSERT_EQ(loaded.size(), 2u) << c.name;
    EXPECT_EQ(loaded[0]->GetLayerType(), c.make()->GetLayerType()) << c.name;
    EXPECT_EQ(loaded[0]->annotation, "note") << c.name;
    EXPECT_EQ(Attributes(*loaded[0]), c.want) << c.name;
    EXPECT_EQ(loaded[1]->name, "tail") << c.name << ": the record was not read to its end";
  }
}

TEST(ElementwiseLayersTest, JsonRecordsNameEveryFieldInStoredOrderAndLoadBack) {
  for (const auto& c : CurrentCases()) {
    const std::string text = WriteJson({c.make()});
    // The base part has no name of its own, so the JSON archive calls it "value0". The search for
    // attributes starts there and runs forward.
    std::size_t at = text.find("\"value0\"");
    ASSERT_NE(at, std::string::npos) << c.name << ": the base part comes first\n" << text;
    for (const char* key : c.json_keys) {
      // Searching from the last key found makes this a test of order as well as of presence. The
      // quotes and the colon keep a key from matching inside a longer one.
      const std::size_t next = text.find(std::string("\"") + key + "\":", at);
      EXPECT_NE(next, std::string::npos) << c.name << ": " << key << " missing or out of order\n" << text;
      // After a miss the position stays where it was, so the remaining keys are still checked and
      // each missing one is reported.
      if (next != std::string::npos) at = next;
    }
    LayerList loaded;
    ASSERT_NO_THROW(loaded = ReadJson(text)) << c.name;
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    EXPECT_EQ(loaded[0]->name, "l") << c.name;
    EXPECT_EQ(Attributes(*loaded[0]), c.want) << c.name;
  }
}

// Each case loads a hand-built old record, checks the attributes and then compares the newly saved
// archive byte by byte with the current layout.
TEST(ElementwiseLayersTest, OlderBinaryVersionsLoadWithDefaultsAndSaveAsCurrent) {
  struct Case {
    const char* name;
    const char* cls;
    std::uint32_t version;
    Bytes body;
    const char* want;
    std::uint32_t current;
    // The body expected after saving, with defaults filled in for what the old version lacked. For
    // Sub 2, the single byte 1 becomes that byte followed by the mode 0 in four bytes.
    Bytes resaved;
  };
  // Several changes are more than an added field at the end. SElementwiseMul 1 starts with the
  // bias shift, and its sum-in and bias lists disappear on saving. SElementwiseAdd 2 gains an
  // empty input_scale in the middle, before the flag.
  const Case kCases[] = {
      {"Add 1: base part only", "ElementwiseAdd", 1, Bytes(), "enable_rounding=0 round_mode=0", 3,
       Bytes().U8(0).I32(0)},
      {"Sub 2: the flag alone still decides", "ElementwiseSub", 2, Bytes().U8(1), "enable_rounding=1 round_mode=0", 3,
       Bytes().U8(1).I32(0)},
      {"Mul 2", "ElementwiseMul", 2, Bytes().U8(0), "enable_rounding=0 round_mode=0", 3, Bytes().U8(0).I32(0)},
      {"Mul 1", "ElementwiseMul", 1, Bytes(), "enable_rounding=0 round_mode=0", 3, Bytes().U8(0).I32(0)},
      {"SElementwiseDiv 1: round_mode right after enable_rounding", "SElementwiseDiv", 1,
       Bytes().I32s({3}).I8s({-1}).I8s({2}).U8(1).I32(2),
       "output_scale=[3] accu_right_shift=[-1] output_right_shift=[2] enable_rounding=1 table_param_is_str=0 "
       "round_mode=2",
       2, Bytes().I32s({3}).I8s({-1}).I8s({2}).U8(1).U8(0).I32(2)},
      {"SElementwiseMul 1: bias first, sum-in scale last", "SElementwiseMul", 1,
       Bytes().I8s({1}).I32s({2}).I8s({-3}).I8s({4}).I8s({5}).I32s({6}),
       "output_scale=[2] accu_right_shift=[-3] output_right_shift=[4] enable_rounding=0 sumin_scale=[6] "
       "bias_left_shift=[1] sumin_left_shift=[5] round_mode=0",
       3, Bytes().I32s({2}).I8s({-3}).I8s({4}).U8(0).I32(0)},
      {"SElementwiseMul 2: no round_mode", "SElementwiseMul", 2, Bytes().I32s({2}).I8s({-3}).I8s({4}).U8(1),
       "output_scale=[2] accu_right_shift=[-3] output_right_shift=[4] enable_rounding=1 sumin_scale=[] "
       "bias_left_shift=[] sumin_left_shift=[] round_mode=0",
       3, Bytes().I32s({2}).I8s({-3}).I8s({4}).U8(1).I32(0)},
      {"SElementwiseAdd 2: no input_scale, stored flag kept", "SElementwiseAdd", 2,
       Bytes().I32s({1}).I8s({-2}).I8s({3}).I32s({4}).I8s({5}).I8s({6}).U8(0),
       "output_scale=[1] accu_right_shift=[-2] output_right_shift=[3] input_scale=[] input_left_shift=[6] "
       "sumin_scale=[4] sumin_left_shift=[5] enable_rounding=0 round_mode=0",
       4, Bytes().I32s({1}).I8s({-2}).I8s({3}).I32s({4}).I8s({5}).I8s({6}).I32s({}).U8(0).I32(0)},
      {"SElementwiseAdd 3: input_scale after input_left_shift", "SElementwiseAdd", 3,
       Bytes().I32s({1}).I8s({-2}).I8s({3}).I32s({4}).I8s({5}).I8s({6}).I32s({7, 8}).U8(1),
       "output_scale=[1] accu_right_shift=[-2] output_right_shift=[3] input_scale=[7,8] input_left_shift=[6] "
       "sumin_scale=[4] sumin_left_shift=[5] enable_rounding=1 round_mode=0",
       4, Bytes().I32s({1}).I8s({-2}).I8s({3}).I32s({4}).I8s({5}).I8s({6}).I32s({7, 8}).U8(1).I32(0)},
      {"Rescale 1: rounds", "Rescale", 1, Bytes().I32s({9}).I8s({-1}),
       "output_scale=[9] output_right_shift=[-1] enable_rounding=1", 2, Bytes().I32s({9}).I8s({-1}).U8(1)},
  };
  for (const auto& c : kCases) {
    LayerList loaded;
    ASSERT_NO_THROW(loaded = ReadBinary(TwoLayerArchive(c.cls, c.version, c.body))) << c.name;
    ASSERT_EQ(loaded.size(), 2u) << c.name;
    EXPECT_EQ(Attributes(*loaded[0]), c.want) << c.name;
    EXPECT_EQ(loaded[1]->name, "tail") << c.name << ": the record was not read to its end";
    // Loads and saves must reproduce the tail too, so the whole archive is compared and not just
    // the changed record.
    EXPECT_EQ(WriteBinary(loaded), TwoLayerArchive(c.cls, c.current, c.resaved)) << c.name;
  }
}

// The version is stored with a class's first record only and holds for its later records.
TEST(ElementwiseLayersTest, EachClassKeepsItsOwnStoredVersionWithinAnArchive) {
  Bytes b;
  b.U64(3);
  // The class ElementwiseAdd gets number 1 and version 1, followed by the one Layer version of the
  // archive and the base part. Version 1 has no attributes, so the next record begins at once.
  b.U32(kFirst | 1).Str("qxdk::qxir::ElementwiseAdd").U32(kFirst | 1).U32(1).U32(1).Str("a1").U64(0).U64(0).Str("");
  // The subtraction stores its own version 3. Its base part comes without a Layer version, since
  // the first record gave it.
  b.U32(kFirst | 2).Str("qxdk::qxir::ElementwiseSub").U32(kFirst | 2).U32(3).Str("s").U64(0).U64(0).Str("");
  // The attributes of the version 3 subtraction: the flag and then ROUND as the number 2.
  b.U8(1).I32(2);
  b.U32(1).U32(kFirst | 3).Str("a2").U64(0).U64(0).Str("");  // Add again: version 1, nothing after its base
  const LayerList loaded = ReadBinary(b.str());
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0]->GetLayerType(), Layer::ElementwiseAdd);
  EXPECT_EQ(Attributes(*loaded[1]), "enable_rounding=1 round_mode=2");
  // Had the version 3 of the subtraction been applied to this record, the reader would look for a
  // flag and a mode past the end of the archive.
  EXPECT_EQ(loaded[2]->name, "a2");
  EXPECT_EQ(Attributes(*loaded[2]), "enable_rounding=0 round_mode=0");
}

// Members are looked up by key, so their order in the text does not matter, unlike in the binary
// form.
TEST(ElementwiseLayersTest, JsonRecordsOfEveryVersionFindTheirMembersByKey) {
  struct Case {
    const char* name;
    const char* cls;
    std::uint32_t version;
    const char* fields;
    const char* want;
  };
  // The 8-bit case wraps around by 256: 200 becomes 200 - 256 = -56, and -129 becomes -129 + 256 =
  // 127. A shift out of range is thus loaded with a changed value and not refused. The ReluX case
  // covers the top of the unsigned range, 2^32 - 1.
  const Case kCases[] = {
      {"Add 2", "ElementwiseAdd", 2, R"("enable_rounding": true)", "enable_rounding=1 round_mode=0"},
      {"Sub 3 in another order", "ElementwiseSub", 3, R"("round_mode": 3, "enable_rounding": true)",
       "enable_rounding=1 round_mode=3"},
      {"SElementwiseDiv 1", "SElementwiseDiv", 1,
       R"("output_scale": [5], "accu_right_shift": [], "output_right_shift": [1], "enable_rounding": true, "round_mode": 1)",
       "output_scale=[5] accu_right_shift=[] output_right_shift=[1] enable_rounding=1 table_param_is_str=0 "
       "round_mode=1"},
      {"SElementwiseMul 1, an 8-bit value keeps its low bits", "SElementwiseMul", 1,
       R"("bias_left_shift": [200], "output_scale": [2], "accu_right_shift": [-3], "output_right_shift": [4], )"
       R"("sumin_left_shift": [-129], "sumin_scale": [6])",
       "output_scale=[2] accu_right_shift=[-3] output_right_shift=[4] enable_rounding=0 sumin_scale=[6] "
       "bias_left_shift=[-56] sumin_left_shift=[127] round_mode=0"},
      {"SElementwiseAdd 3", "SElementwiseAdd", 3,
       R"("output_scale": [1], "accu_right_shift": [2], "output_right_shift": [3], "sumin_scale": [4], )"
       R"("sumin_left_shift": [5], "input_left_shift": [6], "input_scale": [7], "enable_rounding": false)",
       "output_scale=[1] accu_right_shift=[2] output_right_shift=[3] input_scale=[7] input_left_shift=[6] "
       "sumin_scale=[4] sumin_left_shift=[5] enable_rounding=0 round_mode=0"},
      {"Rescale 1", "Rescale", 1, R"("output_scale": [9], "output_right_shift": [-1])",
       "output_scale=[9] output_right_shift=[-1] enable_rounding=1"},
      {"ReluX at the largest bound", "ReluX", 1, R"("x": 4294967295)", "x=4294967295"},
  };
  for (const auto& c : kCases) {
    LayerList loaded;
    // The annotation is passed in explicitly, so that the check below can tell whether the base
    // part was read.
    ASSERT_NO_THROW(loaded = ReadJson(JsonRecord(c.cls, c.version, c.fields, kAnnotation))) << c.name;
    ASSERT_EQ(loaded.size(), 1u) << c.name;
    EXPECT_EQ(loaded[0]->annotation, "note") << c.name;
    EXPECT_EQ(Attributes(*loaded[0]), c.want) << c.name;
  }
}

TEST(ElementwiseLayersTest, JsonMembersMissingOrOfTheWrongKindFailTheLoad) {
  struct Case {
    const char* name;
    const char* cls;
    std::uint32_t version;
    const char* fields;
    // A part of the error text that must appear, not necessarily the whole message.
    const char* message;
  };
  // Two groups: a missing key is reported with its name, while a value of the wrong kind trips an
  // assertion in the JSON library. No conversion is made between kinds: the flag refuses the
  // number 1, and round_mode refuses 2.0 even though it is a whole number.
  const Case kCases[] = {
      {"missing flag", "ElementwiseAbs", 1, "", "JSON Parsing failed - provided NVP (saturated_output) not found"},
      {"missing upper bound", "ClampLayer", 1, R"("min_": 0)", "JSON Parsing failed - provided NVP (max_) not found"},
      {"accumulator shift spelt with an underscore", "SPRelu", 1,
       R"("positive_scale": [], "positive_right_shift": [], "accu_right_shift_": [], "negative_scale": [], )"
       R"("negative_right_shift": [])",
       "JSON Parsing failed - provided NVP (accu_right_shift) not found"},
      {"version 3 lacks round_mode", "ElementwiseMul", 3, R"("enable_rounding": false)",
       "JSON Parsing failed - provided NVP (round_mode) not found"},
      {"flag given as a number", "ElementwiseAdd", 3, R"("enable_rounding": 1, "round_mode": 0)",
       "rapidjson internal assertion failure: IsBool()"},
      {"round_mode given as a fraction", "ElementwiseAdd", 3, R"("enable_rounding": true, "round_mode": 2.0)",
       "rapidjson internal assertion failure"},
      {"negative unsigned bound", "ReluX", 1, R"("x": -1)", "rapidjson internal assertion failure"},
      {"list that is not an array", "ScaleRelu", 1, R"("scales": 3, "shifts": [])",
       "rapidjson internal assertion failure"},
  };
  for (const auto& c : kCases) {
    try {
      // The result is not needed; the call is expected to throw. Reaching the next statement means
      // the record was accepted, which is reported as a failure while the loop goes on with the
      // other cases.
      ReadJson(JsonRecord(c.cls, c.version, c.fields, kAnnotation));
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const cereal::Exception& e) {
      // Looks for the text anywhere in the message, because an assertion message goes on with
      // details that are not fixed here.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace qxdk::qxir

// The tensor check of a code-generation segment: which tensors it reads from outside and writes
// out, and the broken graphs it refuses.
#include "backend/codegen_state.h"

#include <gtest/gtest.h>

#include "inst/inst.h"
#include "inst/tensor.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

class TypedInst : public Inst {
 public:
  TypedInst(int32_t type, std::vector<std::shared_ptr<Tensor>> in, std::vector<std::shared_ptr<Tensor>> out)
      : Inst("inst", std::move(in), std::move(out)), type_(type) {}
  TypedInst(const TypedInst&) = default;
  std::shared_ptr<Inst> Clone() const override { return CloneAs<TypedInst>(); }
  void Accept(InstVisitor&, void*) override {}
  int32_t GetType() const override { return type_; }
  std::vector<Roi> InferMathRoiBackward(const std::vector<Roi>&, const RoiInferOptions&) const override { return {}; }
  bool IsEqual(const Inst& other) const override { return other.GetType() == type_; }
  uint64_t Hash() const override { return 0; }

 private:
  int32_t type_;
};

std::shared_ptr<Inst> I(int32_t type, std::vector<std::shared_ptr<Tensor>> in,
                        std::vector<std::shared_ptr<Tensor>> out) {
  return std::make_shared<TypedInst>(type, std::move(in), std::move(out));
}

std::shared_ptr<Tensor> F(const std::string& name, int32_t region = kFeatureNormal, int32_t kind = kTensorFeature,
                          std::vector<uint32_t> dims = {1, 4, 4, 8}) {
  auto tensor = Tensor::Create(name, kind, ELEMENT_TYPE_INT8);
  tensor->SetDefaultDimVectorMapper(false);
  tensor->SetRealDimVector(std::move(dims));
  if (region != kFeatureNormal) tensor->SetFeatureType(region);
  return tensor;
}

std::vector<std::string> Names(const std::vector<Tensor*>& tensors) {
  std::vector<std::string> names;
  for (const Tensor* tensor : tensors) names.push_back(tensor->name);
  return names;
}

// LOAD ddr -> x; POOLING (x, m) -> y (a model output); CONV (y, w) -> z; STORE z.
struct Segment {
  std::shared_ptr<Tensor> ddr = F("ddr"), x = F("x"), m = F("m", kFeatureModelInput);
  std::shared_ptr<Tensor> y = F("y", kFeatureModelOutput), w = F("w", kFeatureNormal, kTensorWeight), z = F("z");
  CodegenState state;
  explicit Segment(uint32_t index) {
    state.index = index;
    state.insts = {I(LOAD, {ddr}, {x}), I(POOLING, {x, m}, {y}), I(CONV, {y, w}, {z}), I(STORE, {z}, {})};
  }
};

TEST(CodegenStateTest, InputsAndOutputs) {
  Segment segment(1);
  auto earlier = F("earlier", kFeatureIntermediate);
  segment.state.inputs = {earlier.get()};  // emptied first
  segment.state.CheckSegmentTensors();
  // The loaded x comes from another segment (this one is not the first), m is a model input; the
  // weight of an accelerator segment is no segment input.
  EXPECT_EQ(Names(segment.state.inputs), (std::vector<std::string>{"x", "m"}));
  EXPECT_EQ(Names(segment.state.outputs), std::vector<std::string>{"y"});
  // A second run appends no output twice.
  segment.state.CheckSegmentTensors();
  EXPECT_EQ(Names(segment.state.outputs), std::vector<std::string>{"y"});
}

TEST(CodegenStateTest, ACpuSegmentListsEveryRead) {
  auto m = F("m", kFeatureModelInput);
  auto w = F("w", kFeatureNormal, kTensorWeight);
  auto empty = F("empty", kFeatureModelInput, kTensorFeature, {1, 4, 4, 0});
  CodegenState state;
  state.cpu_operator = 3;
  state.insts = {I(TOP_K, {m, m, w, empty}, {F("out", kFeatureModelOutput)})};
  state.CheckSegmentTensors();
  EXPECT_EQ(Names(state.inputs), (std::vector<std::string>{"m", "m", "w"}));
  EXPECT_EQ(Names(state.outputs), std::vector<std::string>{"out"});
}

// A correlation's or a filter's scratch buffer is written by no instruction and read by its
// instruction alone: it is no segment input. Any other instruction's unwritten input is refused
// below.
TEST(CodegenStateTest, ScratchBuffersAreNoSegmentInputs) {
  for (const int32_t type : {CORRELATION, FILTER}) {
    auto m = F("m", kFeatureModelInput);
    CodegenState state;
    state.insts = {I(type, {m, F("scratch")}, {F("out", kFeatureModelOutput)})};
    state.CheckSegmentTensors();
    EXPECT_EQ(Names(state.inputs), std::vector<std::string>{"m"}) << type;
  }
}

TEST(CodegenStateTest, BrokenSegmentsAreInternalErrors) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  };
  const Case cases[] = {
      {"a load in the first segment", [] { Segment(0).state.CheckSegmentTensors(); },
       "tensor x must be model input/output or intermediate"},
      {"an unused buffer",
       [] {
         Segment segment(1);
         segment.state.insts[1]->outputs.push_back(F("buf", kFeatureNormal, kTensorSramBuffer));
         segment.state.CheckSegmentTensors();
       },
       "tensor buf must be used in this segment"},
      {"too many elements",
       [] {
         CodegenState state;
         state.insts = {I(POOLING, {F("huge", kFeatureModelInput, kTensorFeature, {65536, 65536, 2, 1})}, {F("o")})};
         state.CheckSegmentTensors();
       },
       "65536x65536x2x1 causes overflow for data range 0~4294967295"},
  };
  for (const Case& c : cases) {
    const ChildResult result = RunInChild(c.body);
    EXPECT_NE(result.signal, 0) << c.name;
    EXPECT_NE(result.output.find(std::string("internal error: ") + c.message), std::string::npos) << c.name << "\n"
                                                                                                  << result.output;
  }
}

}  // namespace
}  // namespace qxdk

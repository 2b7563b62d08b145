// The checker managers: the report, the march-independent graph checks and tables, the
// second-generation model inputs, sources and quantisation parameters, and the checker sets.
#include "checker/checker_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "checker/checker_base.h"
#include "checker/v31_checkers.h"
#include "qxir/conv_layers.h"
#include "qxir/elementwise_layers.h"
#include "qxir/movement_layers.h"

namespace qxdk::checker {
namespace {

using qxir::Tensor;
using TensorPtr = std::shared_ptr<Tensor>;

// The managers identify tensors by pointer, so two layers are connected when they are given the
// same TensorPtr.
TensorPtr MakeTensor(const std::string& name, std::vector<uint32_t> shape = {1, 8, 8, 16}) {
  return std::make_shared<Tensor>(name, std::move(shape));
}

std::shared_ptr<qxir::Layer> Relu(const std::string& name, TensorPtr in, TensorPtr out) {
  return std::make_shared<qxir::ReluLayer>(name, std::vector{std::move(in)}, std::vector{std::move(out)});
}

// Runs `check` with standard error captured; returns the status and what was written.
template <typename F>
std::pair<int32_t, std::string> Captured(F check) {
  // Only one capture can be open at a time, so calls of this helper must not be nested.
  testing::internal::CaptureStderr();
  const int32_t status = check();
  return {status, testing::internal::GetCapturedStderr()};
}

TEST(CheckerReportTest, NetworkMessagesFirstThenLayersInByteOrder) {
  QxirCheckerManager manager;
  // Without messages the report writes nothing and returns 0.
  EXPECT_EQ(Captured([&] { return manager.ReportErrors(); }), std::make_pair(0, std::string()));
  manager.AddErrorMessage("second finding", "b");
  manager.AddErrorMessage("first finding", "b");
  // Upper-case "B" sorts before "b" by byte value, so its block comes first although it was added
  // last. Within a layer the messages keep the order in which they were added, as "second finding"
  // before "first finding" shows.
  manager.AddErrorMessage("only", "B");
  manager.network_messages = {"net one", "net two"};
  EXPECT_EQ(Captured([&] { return manager.ReportErrors(); }),
            std::make_pair(-1, std::string("Network Architecture Error:\nnet one\nnet two\n"
                                           "Layer B\n\tonly\n\n"
                                           "Layer b\n\tsecond finding\n\tfirst finding\n\n")));
}

// Withdraws the newest message of the layer. When the last one goes, the layer's entry goes with
// it, so an empty map still means that there are no findings. Withdrawing from a layer without
// messages ends the process, because it shows a caller out of step with what it added.
TEST(CheckerReportTest, RemoveLastErrorMessage) {
  QxirCheckerManager manager;
  manager.AddErrorMessage("kept", "conv");
  manager.AddErrorMessage("withdrawn", "conv");
  manager.RemoveLastErrorMessage("conv");
  EXPECT_EQ(manager.layer_messages.at("conv"), std::vector<std::string>{"kept"});
  manager.RemoveLastErrorMessage("conv");
  EXPECT_TRUE(manager.layer_messages.empty());
  EXPECT_DEATH(manager.RemoveLastErrorMessage("conv"), "internal error: no message of layer conv to withdraw");
}

TEST(QxirCheckerManagerTest, TablesFollowTheLayerList) {
  const TensorPtr in = MakeTensor("in"), mid = MakeTensor("mid"), out = MakeTensor("out"), side = MakeTensor("side");
  const auto a = Relu("a", in, mid);
  // Reads mid twice, which makes the tables show whether they count uses or layers.
  const auto b = std::make_shared<qxir::ElementwiseAdd>("b", std::vector{mid, mid}, std::vector{out});
  const auto c = Relu("c", mid, side);
  QxirCheckerManager manager;
  EXPECT_EQ(Captured([&] { return manager.Check({a, b, c}); }), std::make_pair(0, std::string()));
  EXPECT_EQ(manager.tensor_producer.at(mid.get()), a);
  // The entry exists and holds null: at() would throw if the tensor were missing from the table.
  EXPECT_EQ(manager.tensor_producer.at(in.get()), nullptr);  // a model input names no layer
  // There is one entry per use, in list order, so b appears twice and c once. Code that wants
  // distinct layers has to remove the repeats.
  EXPECT_EQ(manager.tensor_consumers.at(mid.get()), (std::vector<std::shared_ptr<qxir::Layer>>{b, b, c}));
  // A tensor that nobody reads has an empty list, not a missing entry.
  EXPECT_TRUE(manager.tensor_consumers.at(out.get()).empty());
  EXPECT_EQ(manager.layer_successors.at(a.get()), (std::vector<std::shared_ptr<qxir::Layer>>{b, b, c}));
  // The successor table differs from the consumer table here: a layer whose outputs have no reader
  // has no entry at all, so a lookup has to allow for a missing key.
  EXPECT_EQ(manager.layer_successors.count(b.get()), 0u);
}

TEST(QxirCheckerManagerTest, NetworkFindings) {
  const TensorPtr t1 = MakeTensor("t1"), t2 = MakeTensor("t2"), t3 = MakeTensor("t3"), t4 = MakeTensor("t4");
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<qxir::Layer>> layers;
    const char* report;
  };
  // The duplicate tensor is one that two layers write. For a circle the layer named is the first
  // of the circle in list order: B stands before A and is reported, although A sorts first by
  // name. "head" is connected to neither circle and is not mentioned.
  const Case kCases[] = {
      {"empty model", {}, ""},
      // The duplicate is the only message, even with a circle present.
      {"duplicate layer",
       {Relu("A", t1, t2), Relu("A", t2, t1)},
       "Network Architecture Error:\nLayer A is duplicated.\n"},
      {"duplicate output tensor",
       {Relu("x", t1, t2), Relu("y", t3, t2)},
       "Network Architecture Error:\nTensor t2 is duplicated.\n"},
      {"two layers reading each other: the first in the list",
       {Relu("head", t4, t3), Relu("B", t2, t1), Relu("A", t1, t2)},
       "Network Architecture Error:\nLayer B is visited twice in a dfs travel, indicating a circle existed in "
       "network.\n"},
      {"a layer reading its own output",
       {Relu("head", t4, t3), Relu("self", t1, t1)},
       "Network Architecture Error:\nLayer self is visited twice in a dfs travel, indicating a circle existed in "
       "network.\n"},
  };
  for (const auto& c : kCases) {
    QxirCheckerManager manager;
    const auto [status, report] = Captured([&] { return manager.Check(c.layers); });
    EXPECT_EQ(status, std::string(c.report).empty() ? 0 : -1) << c.name;
    EXPECT_EQ(report, c.report) << c.name;
    // All findings about the graph are kept as network messages; none is filed under a layer, even
    // when the text names one.
    EXPECT_TRUE(manager.layer_messages.empty()) << c.name;
  }
}

TEST(QxirCheckerManagerTest, CircleBehindALongChainIsFound) {
  // 50,000 layers in a chain whose last one feeds the first: no recursion may run out of stack.
  std::vector<TensorPtr> tensors;
  for (int i = 0; i < 50000; ++i) tensors.push_back(MakeTensor("t" + std::to_string(i)));
  std::vector<std::shared_ptr<qxir::Layer>> layers;
  // The remainder closes the circle: layer l49999 writes tensor (49999 + 1) % 50000 = 0, which l0
  // reads.
  for (int i = 0; i < 50000; ++i) layers.push_back(Relu("l" + std::to_string(i), tensors[i], tensors[(i + 1) % 50000]));
  QxirCheckerManager manager;
  const auto [status, report] = Captured([&] { return manager.Check(layers); });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(report,
            "Network Architecture Error:\nLayer l0 is visited twice in a dfs travel, indicating a circle existed in "
            "network.\n");
}

TEST(QxirCheckerManagerTest, UnsupportedKindWarnsOnce) {
  std::vector<std::shared_ptr<qxir::Layer>> layers;
  // Three layers of one kind give a single warning, so it is written per kind and not per layer,
  // and it leaves the status at 0.
  for (int i = 0; i < 3; ++i) {
    layers.push_back(std::make_shared<qxir::SpaceToBatchLayer>("s" + std::to_string(i),
                                                               std::vector{MakeTensor("i" + std::to_string(i))},
                                                               std::vector{MakeTensor("o" + std::to_string(i))}));
  }
  QxirCheckerManager manager;
  const auto [status, report] = Captured([&] { return manager.Check(layers); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(report, "WARNING: Layer type SpaceToBatch not supported or not implemented.\n");
  // The three layers read three separate tensors, so three sources have to be given. The
  // second-generation manager writes no warning for the kind.
  V31CheckerManager v31({"ddr", "ddr", "ddr"}, {}, true, false);
  EXPECT_EQ(Captured([&] { return v31.Check(layers); }), std::make_pair(0, std::string()));
}

TEST(QxirCheckerManagerDeathTest, NullLayer) {
  QxirCheckerManager manager;
  // The exit status is 2 and the anchored pattern allows no other output. A death test runs in a
  // child process, so the test program goes on.
  EXPECT_EXIT(manager.Check({nullptr}), testing::ExitedWithCode(2),
              "^ERROR: A layer pointer to null should not happen.\n$");
  V31CheckerManager v31({}, {}, true, false);
  EXPECT_EXIT(v31.Check({nullptr}), testing::ExitedWithCode(2),
              "^ERROR: A layer pointer to null should not happen.\n$");
}

TEST(V31CheckerManagerTest, ModelInputsInOrderOfFirstUseOrByName) {
  const TensorPtr x = MakeTensor("x"), y = MakeTensor("y"), mid = MakeTensor("mid"), out = MakeTensor("out");
  const TensorPtr weight = MakeTensor("w", {1, 1, 1, 16});
  const int8_t bytes[16] = {};
  // The data marks the tensor as a constant: no layer produces it and mul reads it, yet it is not
  // expected among the model inputs.
  weight->SetData(bytes, 16);
  const auto add1 = std::make_shared<qxir::ElementwiseAdd>("add1", std::vector{x, y}, std::vector{mid});
  const auto add2 = std::make_shared<qxir::ElementwiseAdd>("add2", std::vector{mid, x}, std::vector{out});
  const auto mul = std::make_shared<qxir::ElementwiseMul>("mul", std::vector{y, weight}, std::vector{MakeTensor("o2")});
  // A set rounding mode keeps the element-wise checker's deprecation warning out of the report.
  add1->round_mode = add2->round_mode = mul->round_mode = qxir::round_mode_t::FLOOR;
  const std::vector<std::shared_ptr<qxir::Layer>> layers = {add1, add2, mul};
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<TensorPtr> want;
  };
  // Without names the order is that of first use: add1 reads x and then y. With names the given
  // order holds, and a repeated name takes its last place, so in {"x", "y", "x"} the x moves
  // behind y.
  const Case kCases[] = {
      {"first use", {}, {x, y}},
      {"named in reverse", {"y", "x"}, {y, x}},
      {"a name given twice keeps its last place", {"x", "y", "x"}, {y, x}},
  };
  for (const auto& c : kCases) {
    // Two sources are right even for the case with three names, because the sources are counted
    // against the inputs found and not against the names.
    V31CheckerManager manager({"ddr", "ddr"}, c.names, true, false);
    EXPECT_EQ(Captured([&] { return manager.Check(layers); }), std::make_pair(0, std::string())) << c.name;
    EXPECT_EQ(manager.model_inputs, c.want) << c.name;
  }
}

TEST(V31CheckerManagerTest, InputSourcesMatchTheNamedOrder) {
  const TensorPtr image = MakeTensor("image", {1, 8, 8, 4}), table = MakeTensor("table", {1, 8, 8, 4});
  const auto add = std::make_shared<qxir::ElementwiseAdd>("add", std::vector{image, table},
                                                          std::vector{MakeTensor("sum", {1, 8, 8, 4})});
  add->round_mode = qxir::round_mode_t::FLOOR;
  // "table" comes first by name, so the pyramid source applies to it.
  V31CheckerManager manager({"pyramid", "ddr"}, {"table", "image"}, true, false);
  // Both inputs have 4 channels where the pyramid allows 3, so the name in the message tells which
  // one got the pyramid source. The status is 1 here, while the march-independent manager returns
  // -1 for its findings.
  EXPECT_EQ(
      Captured([&] { return manager.Check({add}); }),
      std::make_pair(1, std::string("Network Architecture Error:\nExpected data shape range of model input tensor "
                                    "from pyramid \"table\" is [[1, 4096],[1, 65536],[1, 65536],[1, 3]], but "
                                    "the data shape is [1,8,8,4]\n")));
}

TEST(V31CheckerManagerDeathTest, SourceCountMustMatch) {
  V31CheckerManager manager({"ddr", "ddr"}, {}, true, false);
  // One model input against two sources ends the process, since the sources are matched by
  // position and one would be left over.
  EXPECT_EXIT(manager.Check({Relu("r", MakeTensor("in"), MakeTensor("out"))}), testing::ExitedWithCode(2),
              "^ERROR: Number of input sources provided cannot match number of inputs in the model\n$");
  V31CheckerManager none({}, {}, true, false);
  // No sources and no inputs are equal in number, so an empty model passes.
  EXPECT_EQ(none.Check({}), 0);
}

TEST(V31CheckerManagerTest, AbnormalQuantisationParameters) {
  struct Case {
    const char* name;
    float scale;
    bool abnormal;
  };
  // A scale is abnormal when it is zero, subnormal, infinite or NaN: 1e-40 lies below the smallest
  // normal float, 1.17549435e-38, which is itself accepted. The sign does not matter, so -0.5
  // passes.
  const Case kCases[] = {
      {"zero", 0.0f, true},
      {"subnormal", 1e-40f, true},
      {"infinity", std::numeric_limits<float>::infinity(), true},
      {"negative infinity", -std::numeric_limits<float>::infinity(), true},
      {"NaN", std::nanf(""), true},
      {"smallest normal", 1.17549435e-38f, false},
      {"largest finite", 3.40282347e+38f, false},
      {"negative normal", -0.5f, false},
  };
  for (const auto& c : kCases) {
    for (const bool enabled : {true, false}) {
      const TensorPtr in = MakeTensor("in"), out = MakeTensor("out");
      // The bad value stands behind a good one, so all scales of a tensor have to be looked at.
      // One bad scale is enough for the tensor's message.
      in->scale = {1.0f, c.scale};
      out->scale = {c.scale};
      // The third argument switches this check on or off; when it is off, even a NaN passes
      // without a message.
      V31CheckerManager manager({"ddr"}, {}, enabled, false);
      const auto [status, report] = Captured([&] { return manager.Check({Relu("relu", in, out)}); });
      const bool reported = enabled && c.abnormal;
      EXPECT_EQ(status, reported ? 1 : 0) << c.name;
      EXPECT_EQ(report, reported
                            ? "Layer relu\n\tinput \"in\" has abnormal quanti param\n\toutput \"out\" has abnormal "
                              "quanti param\n\n"
                            : "")
          << c.name << (enabled ? " enabled" : " disabled");
    }
  }
}

TEST(V31CheckerManagerTest, SeededMarchIndependentMessagesAreReportedAlone) {
  const TensorPtr in = MakeTensor("in"), out = MakeTensor("out");
  // Gives the layer a second-generation finding of its own, so the test can show that the report
  // leaves it out.
  in->scale = {0.0f};
  V31CheckerManager manager({"ddr"}, {}, true, false);
  manager.qxir_manager.AddErrorMessage("seeded", "relu");
  EXPECT_EQ(Captured([&] { return manager.Check({Relu("relu", in, out)}); }),
            std::make_pair(1, std::string("Layer relu\n\tseeded\n\n")));
  // The second-generation finding was still recorded; the march-independent messages keep it out
  // of the written report, not out of the map.
  EXPECT_EQ(manager.layer_messages.at("relu"), std::vector<std::string>{"input \"in\" has abnormal quanti param"});
}

TEST(CheckerSetTest, SizesAndKinds) {
  const auto qxir_set = CreateQxirCheckers();
  // The exact sizes catch a checker that was dropped or added unnoticed, so they have to change
  // together with the registered kinds.
  EXPECT_EQ(qxir_set->size(), 95u);
  // These two kinds have no checker, which is why SpaceToBatch gets a warning in the test of
  // unsupported kinds.
  EXPECT_EQ(qxir_set->count(qxir::Layer::SpaceToBatch) + qxir_set->count(qxir::Layer::BatchToSpace), 0u);
  // The set is ordered by kind, so the last entry is the largest kind registered.
  EXPECT_EQ(qxir_set->rbegin()->first, qxir::Layer::ELEMENTWISE_ABS);
  const auto v31_set = CreateV31Checkers();
  EXPECT_EQ(v31_set->size(), 77u);
  for (const auto kind : {qxir::Layer::Unknown, qxir::Layer::QuantiInput, qxir::Layer::Relu, qxir::Layer::LookupTable,
                          qxir::Layer::ReLUX, qxir::Layer::ELEMENTWISE_ABS, qxir::Layer::SpaceToBatch}) {
    EXPECT_EQ(v31_set->count(kind), 0u) << kind;
  }
  // Every entry owns its object, also where one class serves several kinds.
  EXPECT_NE(v31_set->at(qxir::Layer::GEMM), v31_set->at(qxir::Layer::SGemm));
  EXPECT_NE(qxir_set->at(qxir::Layer::Unknown), qxir_set->at(qxir::Layer::ElementwiseMulAdd));
  // One class serves several pooling kinds and tells them apart by pool_kind. The raw pointer is
  // valid as long as v31_set holds the object.
  const auto* pool = dynamic_cast<const PoolV31Checker*>(v31_set->at(qxir::Layer::SGlobalAveragePooling).get());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->pool_kind, 5);
  EXPECT_EQ(MakeQ7CheckerSet()->size(), 37u);
}

TEST(CheckerSetDeathTest, RegisteringAKindTwice) {
  V31CheckerSet set;
  RegisterChecker(set, qxir::Layer::Softmax, std::make_shared<SoftmaxV31Checker>());
  // Registering a kind again ends the process instead of replacing the first checker without
  // notice. The repeated call runs in a child process, so the set here keeps its one entry.
  EXPECT_DEATH(RegisterChecker(set, qxir::Layer::Softmax, std::make_shared<SoftmaxV31Checker>()),
               "internal error: Cannot register checker repeatedly");
  EXPECT_EXIT(PoolV31Checker(6).GetDescription(), testing::ExitedWithCode(2), "^ERROR: Should not reach here.\n$");
}

TEST(FullyConnectedFlagTest, OnlyOneByOneConvolutionsWithoutPaddingOrSumin) {
  const auto conv = [](std::vector<TensorPtr> inputs, std::vector<uint32_t> output, qxir::SpatialPair padding) {
    return qxir::ConvolutionLayer("fc", std::move(inputs), {MakeTensor("o", std::move(output))}, {1, 1}, padding);
  };
  const TensorPtr in = MakeTensor("in", {1, 1, 1, 64}), w = MakeTensor("w", {10, 1, 1, 64});
  const TensorPtr bias = MakeTensor("b", {10}), sumin = MakeTensor("s", {1, 1, 1, 10});
  struct Case {
    const char* name;
    qxir::ConvolutionLayer layer;
    bool want;
  };
  // The first case is the one accepted; each of the others changes one thing in it. The null
  // sum-in has to be present as a fourth entry, so a list of three is refused, and an output of
  // rank 2 is refused although it also holds 10 values.
  const Case kCases[] = {
      {"1x1 output, no padding, no sum-in", conv({in, w, bias, nullptr}, {1, 1, 1, 10}, {0, 0}), true},
      {"padding (1, 0)", conv({in, w, bias, nullptr}, {1, 1, 1, 10}, {1, 0}), false},
      {"with a sum-in", conv({in, w, bias, sumin}, {1, 1, 1, 10}, {0, 0}), false},
      {"2x1 output", conv({in, w, bias, nullptr}, {1, 2, 1, 10}, {0, 0}), false},
      {"three input entries", conv({in, w, bias}, {1, 1, 1, 10}, {0, 0}), false},
      {"output of two dimensions", conv({in, w, bias, nullptr}, {1, 10}, {0, 0}), false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsFullyConnectedConvolution(c.layer), c.want) << c.name;
  // The kind of the layer counts as well: a Relu with a 1x1 output is no convolution.
  EXPECT_FALSE(IsFullyConnectedConvolution(*Relu("r", MakeTensor("i", {1, 1, 1, 8}), MakeTensor("o", {1, 1, 1, 8}))));
}

}  // namespace
}  // namespace qxdk::checker

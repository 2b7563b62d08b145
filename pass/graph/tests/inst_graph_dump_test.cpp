// DumpInstGraphToDot: the text of small graphs and the write failure.
#include "pass/graph/inst_graph_dump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/make_march_config.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTestInst;

// Writes the dump to a temporary directory and returns the file's text. Reading in binary keeps
// the bytes as written, so tests can compare line ends exactly. The text is copied out before the
// directory object ends its life.
std::string Dump(const std::vector<std::shared_ptr<Inst>>& insts, uint32_t march_code = kMarchQ7) {
  ScopedTempDir dir;
  const std::string path = dir.File("graph.dot");
  auto march = MakeMarchConfig(march_code);
  DumpInstGraphToDot(insts, path, *march);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The blank line is the separator between nodes and edges, which is written even when there are
// neither.
TEST(InstGraphDumpTest, EmptyList) { EXPECT_EQ(Dump({}), "digraph G {\n\n}\n"); }

// Compares a whole dump as one string. The load and the return get no node, so the numbering in
// the labels starts with the convolution at 0 although it is second in the list.
TEST(InstGraphDumpTest, SmallGraph) {
  auto in = MakeFeature("in");
  in->SetFeatureType(kFeatureModelInput);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({12, 3, 3, 16});
  auto conv_out = MakeFeature("conv_out", {1, 4, 4, 12});
  // The aligned size differs from the real one in channels, 16 against 12, which is what brings
  // out the bracketed second size in "1x4x4x12 (1x4x4x16)".
  conv_out->SetAlignedDim(T4<uint32_t>(1, 4, 4, 16));
  // An intermediate feature gets a tensor node of its own. The convolution and the pooling are
  // therefore joined twice: by a direct edge, and by a path through that node.
  conv_out->SetFeatureType(kFeatureIntermediate);
  auto pool_out = MakeFeature("pool_out", {1, 2, 2, 12});
  auto low = MakeFeature("low", {1, 2, 2, 6});
  auto high = MakeFeature("high", {1, 2, 2, 6});
  auto padded = MakeFeature("padded", {1, 4, 4, 6});
  padded->SetFeatureType(kFeatureModelOutput);

  auto load = MakeLoadInst("load_in", in);
  auto conv = std::make_shared<ConvInst>("conv", in, weight, nullptr, nullptr, conv_out, HwPair<uint32_t>{3, 3},
                                         HwPair<int32_t>{1, 1}, HwPair<uint32_t>{1, 1}, 1);
  conv->has_relu = true;
  conv->conv_type = 1;
  auto pool = std::make_shared<PoolingInst>("pool", conv_out, pool_out, HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0},
                                            HwPair<uint32_t>{2, 2}, 0);
  // `low` has no reader and so yields no edge. `high` is output 1 of several, so its edge carries
  // taillabel 1. With two outputs the node's label has no out line.
  auto split = MakeTestInst(SPLIT_YUV, "split", {pool_out}, {low, high});
  auto pad = MakePadInst("pad", high, padded);
  // One row and one column on each side turn the 2x2 input into the 4x4 output: 1 + 2 + 1 = 4.
  pad->pad_before_ = {0, 1, 1, 0};
  pad->pad_after_ = {0, 1, 1, 0};
  pad->pad_value_ = -3;
  auto ret = MakeTestInst(RETURN, "ret", {padded}, {});
  const std::vector<std::shared_ptr<Inst>> insts{load, conv, pool, split, pad, ret};

  // The ids are read from the built objects, so the expected text does not depend on how many
  // Insts or tensors were created before this test.
  const std::string c = std::to_string(conv->id);
  const std::string p = std::to_string(pool->id);
  const std::string s = std::to_string(split->id);
  const std::string d = std::to_string(pad->id);
  // Tensor nodes are written as "node_t" plus the id and Inst nodes as "node_" plus the id, so an
  // Inst and a tensor with the same number stay distinct.
  const std::string ti = std::to_string(in->id);
  const std::string tc = std::to_string(conv_out->id);
  const std::string to = std::to_string(padded->id);
  // The order is fixed: Inst nodes, tensor nodes, a blank line, Inst-to-Inst edges, tensor-to-Inst
  // edges, then Inst-to-tensor edges. The convolution, which also reads a weight, gets a headlabel
  // on its input edge; the pooling with its single input gets none. Spaces and trailing commas are
  // part of the comparison.
  const std::string want =
      "digraph G {\n"
      "  node_" +
      c + " [shape=record, style=\"filled\", fillcolor=aquamarine, label=\"0#" + c +
      " 'conv'\\nCONV, NORMAL\\nk=3x3, p=1x1, s=1x1, relu\\nout=1x4x4x12 (1x4x4x16)\\nNHWC_NATIVE, int8\"];\n"
      "  node_" +
      p + " [shape=record, style=\"filled\", fillcolor=aquamarine4, label=\"1#" + p +
      " 'pool'\\nPOOLING\\nk=2x2, p=0x0, s=2x2, max\\nout=1x2x2x12\\nNHWC_NATIVE, int8\"];\n"
      "  node_" +
      s + " [shape=record, style=\"filled\", fillcolor=aquamarine4, label=\"2#" + s +
      " 'split'\\nSPLIT_YUV\\n\"];\n"
      "  node_" +
      d + " [shape=record, style=\"filled\", fillcolor=aquamarine4, label=\"3#" + d +
      " 'pad'\\nPAD_TENSOR\\npad_before=0x1x1x0\\npad_after=0x1x1x0\\nconstant, value=-3\\nout=1x4x4x6\\nNHWC_NATIVE, "
      "int8\"];\n"
      "  node_t" +
      ti + " [label=\"tensor #" + ti +
      ", input\\n'in'\\n1x4x4x16\\nint8\\nNHWC_NATIVE\"];\n"
      "  node_t" +
      tc + " [label=\"tensor #" + tc +
      ",  intermediate\\n'conv_out'\\n1x4x4x12 (1x4x4x16)\\nint8\\nNHWC_NATIVE\"];\n"
      "  node_t" +
      to + " [label=\"tensor #" + to +
      ",  output\\n'padded'\\n1x4x4x6\\nint8\\nNHWC_NATIVE\"];\n"
      "\n"
      "  node_" +
      c + " -> node_" + p +
      " [color=grey, label=\"conv_out\"];\n"
      "  node_" +
      p + " -> node_" + s +
      " [color=grey, label=\"pool_out\"];\n"
      "  node_" +
      s + " -> node_" + d +
      " [color=grey, taillabel=\"1\", label=\"high\"];\n"
      "  node_t" +
      ti + " -> node_" + c +
      " [color=grey, headlabel=\"0\", ];\n"
      "  node_t" +
      tc + " -> node_" + p +
      " [color=grey, ];\n"
      "  node_" +
      c + " -> node_t" + tc +
      " [color=grey, ];\n"
      "  node_" +
      d + " -> node_t" + to +
      " [color=grey, ];\n"
      "}\n";
  EXPECT_EQ(Dump(insts), want);
}

TEST(InstGraphDumpTest, ViewEdgesCarryTheRootsName) {
  auto root = MakeFeature("root", {1, 4, 4, 16});
  // A view of the first 2 of the root's 4 rows. The consumer reads this view and never the root
  // itself, so the dump has to go from the view to its root to find the producer.
  auto child = root->CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 2, 4, 16)));
  auto producer = MakeTestInst(ELEMENT_TYPE_CONVERSION, "producer", {}, {root});
  auto consumer = MakeTestInst(ELEMENT_TYPE_CONVERSION, "consumer", {child}, {});
  const std::string text = Dump({producer, consumer});
  EXPECT_NE(text.find("  node_" + std::to_string(producer->id) + " -> node_" + std::to_string(consumer->id) +
                      " [color=grey, label=\"root\"];\n"),
            std::string::npos)
      << text;
}

/// The label of the one node of a dump of `inst`, from its body on.
std::string BodyOf(const std::shared_ptr<Inst>& inst) {
  // The dump holds a single Inst, so the first match of its quoted name belongs to its own label.
  const std::string text = Dump({inst});
  // The label holds a backslash followed by the letter n, not a real line break, hence the doubled
  // backslash.
  const std::string head = "'" + inst->name + "'\\n";
  const size_t start = text.find(head);
  const size_t end = text.find("\"];", start);
  // Returns the whole dump when a marker is absent, so that the failed comparison shows what was
  // written. The search for the end is harmless before this check, because a search that starts at
  // npos finds nothing.
  if (start == std::string::npos || end == std::string::npos) return text;
  return text.substr(start + head.size(), end - start - head.size());
}

TEST(InstGraphDumpTest, BodiesOfOtherTypes) {
  auto march = MakeMarchConfig(kMarchQ7);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({16, 3, 3, 16});
  // The padding -1 is printed as unsigned 32-bit: 2^32 - 1 = 4294967295.
  auto deconv = std::make_shared<DeconvInst>("deconv", MakeFeature("d_in"), weight, nullptr, nullptr,
                                             MakeFeature("d_out"), HwPair<uint32_t>{3, 3}, HwPair<int32_t>{-1, 2},
                                             HwPair<int32_t>{0, 1}, HwPair<uint32_t>{2, 2}, 16, 1, false);
  auto transpose = MakeTransposeInst("transpose", MakeFeature("t_in"), MakeFeature("t_out"));
  transpose->perm_ = {0, 2, 1, 3};
  // The int16 output is what adds "little endian" to the out line; the int8 cases lack it.
  auto wide = MakeTestInst(ELEMENTWISE, "wide", {MakeFeature("w_in")},
                           {MakeFeature("w_out", {1, 2, 2, 8}, ELEMENT_TYPE_INT16)});
  // The suffix is taken from the march config, so the test holds whichever target a transpose runs
  // on. The config must be for the same march as Dump's default, kMarchQ7.
  const std::string transpose_suffix = march->GetExecutionTarget(*transpose) != 1 ? " (CPU)\\n" : "\\n";
  struct Case {
    std::shared_ptr<Inst> inst;
    std::string body;
  } cases[] = {
      // A deconvolution's padding is written unsigned.
      {deconv, "DECONV\\nk=3x3, p=4294967295x2, s=2x2, op=0x1\\nout=1x4x4x16\\nNHWC_NATIVE, int8"},
      {transpose, "TRANSPOSE" + transpose_suffix + "perm =0x2x1x3\\nout=1x4x4x16\\nNHWC_NATIVE, int8"},
      {wide, "ELEMENTWISE\\nmode\\nout=1x2x2x8\\nNHWC_NATIVE, int16, little endian"},
  };
  for (const Case& c : cases) EXPECT_EQ(BodyOf(c.inst), c.body) << c.inst->name;
}

// Each Inst has two faults, one of its own type and one in its output. The message or exception
// shows which is met first.
TEST(InstGraphDumpDeathTest, ATypesOwnFaultComesBeforeItsOutLine) {
  // Neither output has a dimension-vector mapper, which the out line would need.
  auto transpose =
      MakeTransposeInst("transpose", MakeFeature("t_in"), Tensor::CreateFeature("bare", ELEMENT_TYPE_INT8));
  // The permutation was never set. The expected message names it and not the output's missing
  // mapper.
  EXPECT_DEATH(Dump({transpose}), "SetPermVector or SetPerm first");
  auto pooling =
      std::make_shared<PoolingInst>("pool", MakeFeature("p_in"), Tensor::CreateFeature("bare", ELEMENT_TYPE_INT8),
                                    HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 7);
  // The pooling's last argument is 7, where the small graph uses 0 and prints "max". It ends in an
  // exception and not in a process exit, so no death check is used.
  EXPECT_THROW(Dump({pooling}), std::out_of_range);
}

TEST(InstGraphDumpDeathTest, UnwritablePathStops) {
  auto march = MakeMarchConfig(kMarchQ7);
  // The list is empty, so the failure can come only from the path, whose directory does not exist.
  // The process must exit with code 2 and give the system's reason after the path.
  EXPECT_EXIT(DumpInstGraphToDot({}, "/nonexistent-qxdk-dir/graph.dot", *march), ::testing::ExitedWithCode(2),
              "ERROR: Fail to write to /nonexistent-qxdk-dir/graph.dot No such file or directory");
}

}  // namespace
}  // namespace qxdk

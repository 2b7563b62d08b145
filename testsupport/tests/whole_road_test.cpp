// The whole road's comparison of output dumps with the reference, its pseudo-random inputs, and a
// road that ends before the compile.
#include "testsupport/whole_road.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "qxir/all_layers.h"
#include "qxir/layer_archive.h"
#include "reference/values.h"
#include "testsupport/child_process.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk::whole_road {
namespace {

// The buffer is sized by the number of `values`, not by `shape`, so a caller must list one value
// per element: {2, 1, 2, 2} takes 8 and {1, 1, 4, 5} takes 20. It is zeroed at full size first
// because SetInt then writes into it by index.
qxir::Tensor Values(const std::string& name, std::vector<uint32_t> shape, qxir::Tensor::element_type_t type,
                    const std::vector<int64_t>& values) {
  qxir::Tensor t(name, std::move(shape), type);
  t.data.assign(values.size() * reference::ElementBytes(type), 0);
  for (size_t i = 0; i < values.size(); ++i) reference::SetInt(t, i, values[i]);
  return t;
}

std::shared_ptr<qxir::Tensor> Output(const std::string& name) {
  auto t = std::make_shared<qxir::Tensor>(name, std::vector<uint32_t>{1, 1, 1, 1}, qxir::Tensor::INT8);
  t->is_model_output = true;
  return t;
}

// A dense dump as the runtime writes it: operator, shift, dims, dynamic N, one line per position.
std::string DumpText(const std::string& dims, int dynamic_n, const std::string& lines) {
  // The reader tells headers apart by their spacing: "#valid_dim=" without spaces carries the four
  // dense dims, while "#valid_dim = " carries a filter's rows and columns. CONV is one of the
  // operators compared as dense, and the "#shift" line matches no pattern and is skipped.
  return "#operator: CONV\n#shift = 0 0 \n#valid_dim=" + dims + "\n#dynamic_n=" + std::to_string(dynamic_n) + "\n" +
         lines;
}

TEST(WholeRoadTest, DumpsAreComparedElementByElement) {
  reference::Evaluation evaluation;
  // Two batches of 1 x 2 x 2: (n, h, w, c) runs c fastest.
  evaluation.tensors.emplace("y", Values("y", {2, 1, 2, 2}, qxir::Tensor::INT16, {1, -2, 3, 4, 5, 6, 7, 8}));
  // ReferenceOf tries the name with "_inhardwarelayout" before the plain name, so a dump named `z`
  // finds this tensor. Its shape {3} compares as 1x1x1x3.
  evaluation.tensors.emplace("z_inhardwarelayout", Values("z_inhardwarelayout", {3}, qxir::Tensor::UINT8, {9, 8, 7}));
  auto in = std::make_shared<qxir::Tensor>("x", std::vector<uint32_t>{1}, qxir::Tensor::INT8);
  // Only `y` is an output of the layers, so only its missing dump is a fault. `z` can be left out
  // of a case's files without a line in the report.
  const LayerList layers = {std::make_shared<qxir::ReluLayer>("r", std::vector{in}, std::vector{Output("y")})};
  // `report` is the whole expected text, matched exactly. Its lines therefore stand in the order
  // the comparison adds them: the dumps by output index, then model outputs without a dump, then
  // the line for a run that dumped nothing.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Outcome outcome;
    std::string report;
  };
  // The comparison parses the index after "qxdk_output" and takes the tensor's name from what lies
  // between "_feature_" and the "_elem_int.txt" suffix, here 0 and `y`. A file that does not fit
  // this pattern is passed over.
  const std::string y = "qxdk_output0_feature_y_elem_int.txt";
  const std::string z = "qxdk_output1_feature_z_elem_int.txt";
  // Positions come from the flat index, c fastest. In "two differ" the last value of `y` has index
  // 7: c = 7 % 2 = 1, w = 7 / 2 % 2 = 1, h = 7 / 4 % 1 = 0, n = 7 / 4 = 1, hence (1, 0, 1, 1).
  // With a dynamic N of 1 only 1 * 1 * 2 * 2 = 4 values are expected, although the dims still have
  // to say 2x1x2x2.
  const Case kCases[] = {
      {"the same values",
       {{y, DumpText("2x1x2x2", 2, "1 -2 \n3 4 \n5 6 \n7 8 \n")}, {z, DumpText("1x1x1x3", 1, "9 8 7 \n")}},
       Outcome::kSame,
       ""},
      {"two differ",
       {{y, DumpText("2x1x2x2", 2, "1 -2 \n3 4 \n5 6 \n7 -8 \n")}, {z, DumpText("1x1x1x3", 1, "9 8 6 \n")}},
       Outcome::kDiffers,
       "output 0 (y): 1 of 8 elements differ; the first at (1, 0, 1, 1): simulator -8, reference 8\n"
       "output 1 (z): 1 of 3 elements differ; the first at (0, 0, 0, 2): simulator 6, reference 7\n"},
      {"only the batches the run computed", {{y, DumpText("2x1x2x2", 1, "1 -2 \n3 4 \n")}}, Outcome::kSame, ""},
      {"other dims",
       {{y, DumpText("1x2x2x2", 1, "1 -2 \n3 4 \n5 6 \n7 8 \n")}},
       Outcome::kDiffers,
       "output 0 (y): the dump is 1x2x2x2, the reference y 2x1x2x2\n"},
      {"an output of no tensor, no dump of a model output",
       {{"qxdk_output0_feature_w_elem_int.txt", DumpText("1x1x1x1", 1, "0 \n")}},
       Outcome::kDiffers,
       "output 0 (w): no tensor of the model has its name\nmodel output y has no dump\n"},
      {"too few values",
       {{y, DumpText("2x1x2x2", 2, "1 -2 \n3 4 \n5 6 \n")}},
       Outcome::kDiffers,
       "output 0 (y): the dump holds 6 values for 8 elements\n"},
      {"nothing dumped", {}, Outcome::kDiffers, "model output y has no dump\nthe run dumped no output\n"},
  };
  for (const Case& c : kCases) {
    // A fresh folder per case matters: the comparison reads every matching dump in the folder, so
    // a file left by the case before would be compared too.
    ScopedTempDir dir;
    for (const auto& [file, text] : c.files) WriteTestFile(dir.File(file), text);
    const Result result = CompareOutputDumps(evaluation, layers, dir.path());
    EXPECT_EQ(result.outcome, c.outcome) << c.name << "\n" << result.report;
    EXPECT_EQ(result.report, c.report) << c.name;
  }
}

// The box path is chosen by a "#box_num" of zero or more, and the int16 layout by the reference's
// type and last dimension of 5. This reference has a spare record, so the dump's box count must
// equal the reference's exactly.
TEST(WholeRoadTest, BoxListDumpsAreComparedBoxByBox) {
  // Two boxes of four records: (2, 2)-(30, 30) scoring 50 in class 1 and (10, 2)-(38, 30) scoring
  // -5 in class 3, the score byte under the class byte; the last record holds no box.
  reference::Evaluation evaluation;
  // The header 32 is 16 per box, so 2 boxes. Four records leave room for three, and 2 + 1 is not
  // 4, so the list does not count as full. The last element of a box packs two bytes: 251 | 3 << 8
  // is 1019, whose low byte 251 reads as the signed score -5 and whose high byte is class 3.
  evaluation.tensors.emplace(
      "out", Values("out", {1, 1, 4, 5}, qxir::Tensor::INT16,
                    {32, 0, 0, 0, 0, 2, 2, 30, 30, 50 | 1 << 8, 10, 2, 38, 30, 251 | 3 << 8, -1, -1, -1, -1, -1}));
  const auto dump = [](int boxes, const std::string& lines) {
    return "#operator: DETECTION_POST_PROCESS\n#box_num = " + std::to_string(boxes) + "\n" + lines;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string report;
  };
  // A box has six values in the dump, numbered left, top, right, bottom, score, class from 0, so a
  // wrong class is value 5 and a moved bottom edge value 3. Two boxes make the 12 values of the
  // report.
  const Case kCases[] = {
      {"the same boxes", dump(2, "2 2 30 30 50 1\n10 2 38 30 -5 3\n"), ""},
      {"another class", dump(2, "2 2 30 30 50 1\n10 2 38 30 -5 2\n"),
       "output 0 (out): 1 of 12 box values differ; the first at box 1 value 5: simulator 2, reference 3\n"},
      {"a moved box", dump(2, "2 2 30 30 50 1\n10 2 38 31 -5 3\n"),
       "output 0 (out): 1 of 12 box values differ; the first at box 1 value 3: simulator 31, reference 30\n"},
      {"a box less", dump(1, "2 2 30 30 50 1\n"), "output 0 (out): the dump holds 1 boxes, the reference out 2\n"},
      // The reference has room for a third box: a third one in the dump is one too many.
      {"a box more", dump(3, "2 2 30 30 50 1\n10 2 38 30 -5 3\n0 0 4 4 -9 0\n"),
       "output 0 (out): the dump holds 3 boxes, the reference out 2\n"},
  };
  for (const Case& c : kCases) {
    ScopedTempDir dir;
    WriteTestFile(dir.File("qxdk_output0_feature_out_elem_int.txt"), c.text);
    // With no layers there is no model output to miss, so the report depends on the dump in the
    // folder alone.
    const Result result = CompareOutputDumps(evaluation, {}, dir.path());
    EXPECT_EQ(result.outcome, c.report.empty() ? Outcome::kSame : Outcome::kDiffers) << c.name;
    EXPECT_EQ(result.report, c.report) << c.name;
  }
}

// The dump's order does not count: records are gathered in a map keyed by row and column, then
// walked in that order against the reference. Positions the map lacks at its end are compared as
// records of zeros.
TEST(WholeRoadTest, FilterDumpsAreComparedRecordByRecordInPositionOrder) {
  // Room for three records of an int8 filter of two channels: index 3 scoring -2 at (0, 1) with
  // channels 5 and -6, then index 258 (two bytes, 2 and 1) scoring 300 (44 and 1) at (1, 0).
  reference::Evaluation evaluation;
  // A record here is 10 elements: index, score, row and column at two bytes each, then the two
  // channels. The score -2 is thus stored as the bytes -2, -1. The 30 elements make three records,
  // the last all zeros because only two positions are filled.
  evaluation.tensors.emplace(
      "out", Values("out", {1, 1, 3, 10}, qxir::Tensor::INT8,
                    {3, 0, -2, -1, 0, 0, 1, 0, 5, -6, 2, 1, 44, 1, 1, 0, 0, 0, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The 6 columns are the four heads and two channels. From them the comparison derives the
  // reference's int8 record length, 6 + 4 = 10, since each head takes one element more there. A
  // "#total_batch" other than 1 would be reported as not compared.
  const auto dump = [](int records, const std::string& lines) {
    return "#operator: FILTER\n#elem_type: int8 \n#total_batch = 1\n#valid_dim = " + std::to_string(records) +
           "x6\n#align_dim = " + std::to_string(records) + "x12\n" + lines;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string report;
  };
  // With a record less, (1, 0) is absent from the map, so zeros meet the reference's index 258 at
  // value 0. With a record more, position (2, 0) sorts last and its index 1 meets the reference's
  // zero record.
  const Case kCases[] = {
      {"the same records", dump(2, "3 -2 0 1 5 -6 \n258 300 1 0 7 8 \n"), ""},
      {"the records in another order", dump(2, "258 300 1 0 7 8 \n3 -2 0 1 5 -6 \n"), ""},
      {"a later record of a position replaces the earlier",
       dump(3, "3 -2 0 1 9 9 \n258 300 1 0 7 8 \n3 -2 0 1 5 -6 \n"), ""},
      {"another channel value", dump(2, "3 -2 0 1 5 -6 \n258 300 1 0 7 9 \n"),
       "output 0 (out): record 1 value 5: simulator 9, reference 8\n"},
      {"a record less", dump(1, "3 -2 0 1 5 -6 \n"), "output 0 (out): record 1 value 0: simulator 0, reference 258\n"},
      {"a record more", dump(3, "3 -2 0 1 5 -6 \n258 300 1 0 7 8 \n1 1 2 0 0 0 \n"),
       "output 0 (out): record 2 value 0: simulator 1, reference 0\n"},
  };
  for (const Case& c : kCases) {
    ScopedTempDir dir;
    WriteTestFile(dir.File("qxdk_output0_feature_out_elem_int.txt"), c.text);
    const Result result = CompareOutputDumps(evaluation, {}, dir.path());
    EXPECT_EQ(result.outcome, c.report.empty() ? Outcome::kSame : Outcome::kDiffers) << c.name;
    EXPECT_EQ(result.report, c.report) << c.name;
  }
}

// A full reference may be the cut front of a longer list, so a dump with more boxes is accepted
// and only the reference's boxes are compared. A dump with fewer is still a fault.
TEST(WholeRoadTest, BoxListThatFillsItsReferenceIsComparedOnItsFirstBoxes) {
  // A reference that keeps at most two boxes and holds two: (2, 2)-(30, 30) scoring 50 in class 1
  // and (10, 2)-(38, 30) scoring -5 in class 3.
  reference::Evaluation evaluation;
  // 15 elements are three records of 5: the header and two boxes. The header says 32 / 16 = 2
  // boxes, and 2 + 1 = 3 fills the list, which is what lets a longer dump through.
  evaluation.tensors.emplace("out", Values("out", {1, 1, 3, 5}, qxir::Tensor::INT16,
                                           {32, 0, 0, 0, 0, 2, 2, 30, 30, 50 | 1 << 8, 10, 2, 38, 30, 251 | 3 << 8}));
  const auto dump = [](int boxes, const std::string& lines) {
    return "#operator: DETECTION_POST_PROCESS\n#box_num = " + std::to_string(boxes) + "\n" + lines;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string report;
  };
  // The third box at (0, 0)-(4, 4) never enters the comparison, so the differing score is still
  // counted out of 2 * 6 = 12. The last case passes the count check, 3 being more than 2, and then
  // fails because 12 values are not the 3 * 6 its own "#box_num" calls for.
  const Case kCases[] = {
      {"the same boxes", dump(2, "2 2 30 30 50 1\n10 2 38 30 -5 3\n"), ""},
      {"the same boxes and one more", dump(3, "2 2 30 30 50 1\n10 2 38 30 -5 3\n0 0 4 4 -9 0\n"), ""},
      {"another first box", dump(3, "2 2 30 30 49 1\n10 2 38 30 -5 3\n0 0 4 4 -9 0\n"),
       "output 0 (out): 1 of 12 box values differ; the first at box 0 value 4: simulator 49, reference 50\n"},
      {"a box less", dump(1, "2 2 30 30 50 1\n"), "output 0 (out): the dump holds 1 boxes, the reference out 2\n"},
      {"fewer values than boxes", dump(3, "2 2 30 30 50 1\n10 2 38 30 -5 3\n"),
       "output 0 (out): the dump holds 12 values for 3 boxes of 6\n"},
  };
  for (const Case& c : kCases) {
    ScopedTempDir dir;
    WriteTestFile(dir.File("qxdk_output0_feature_out_elem_int.txt"), c.text);
    const Result result = CompareOutputDumps(evaluation, {}, dir.path());
    EXPECT_EQ(result.outcome, c.report.empty() ? Outcome::kSame : Outcome::kDiffers) << c.name;
    EXPECT_EQ(result.report, c.report) << c.name;
  }
}

TEST(WholeRoadTest, FloatOutputsAreReadFromTheirFloatDump) {
  reference::Evaluation evaluation;
  qxir::Tensor f("f", {2}, qxir::Tensor::F32);
  // Eight bytes hold the two four-byte floats. Both values are exact in binary, which matters
  // because the comparison uses plain equality without a tolerance.
  f.data.assign(8, 0);
  reference::SetFloat(f, 0, 0.5);
  reference::SetFloat(f, 1, -1.25);
  evaluation.tensors.emplace("f", f);
  ScopedTempDir dir;
  // The integer dump carries no values on purpose. While it exists the float file is not taken as
  // an output of its own, and the F32 reference makes the comparison open the float file in its
  // place. Were the integer file read, it would give 0 values for 2 elements.
  WriteTestFile(dir.File("qxdk_output0_feature_f_elem_int.txt"), DumpText("1x1x1x2", 1, ""));
  WriteTestFile(dir.File("qxdk_output0_feature_f_elem_float.txt"),
                DumpText("1x1x1x2", 1, "5.00000000000000000000e-01 -1.25000000000000000000e+00 \n"));
  EXPECT_EQ(CompareOutputDumps(evaluation, {}, dir.path()).outcome, Outcome::kSame);
  WriteTestFile(dir.File("qxdk_output0_feature_f_elem_float.txt"),
                DumpText("1x1x1x2", 1, "5.00000000000000000000e-01 -1.50000000000000000000e+00 \n"));
  EXPECT_EQ(CompareOutputDumps(evaluation, {}, dir.path()).report,
            "output 0 (f): 1 of 2 elements differ; the first at (0, 0, 0, 1): simulator -1.5, reference -1.25\n");
}

// Seed and input index both enter the generator's starting state, so the same pair must repeat the
// data byte for byte and a change of either must alter it. That keeps a road reproducible while
// its inputs differ from each other.
TEST(WholeRoadTest, PseudoRandomInputsCoverTheTypeAndRepeat) {
  struct Case {
    qxir::Tensor::element_type_t type;
    int64_t low;
    int64_t high;
    bool narrow;  // 512 draws reach both ends
  };
  // INT64 is the edge case of the span: its 2^64 values wrap to 0 in unsigned arithmetic, and the
  // draw is then used as it is instead of being reduced by a modulo of zero.
  const Case kCases[] = {
      {qxir::Tensor::INT8, -128, 127, true},       {qxir::Tensor::UINT8, 0, 255, true},
      {qxir::Tensor::INT16, -32768, 32767, false}, {qxir::Tensor::INT4, -8, 7, true},
      {qxir::Tensor::UINT4, 0, 15, true},          {qxir::Tensor::INT64, INT64_MIN, INT64_MAX, false}};
  for (const Case& c : kCases) {
    // 1 x 8 x 8 x 8 is 512 elements, the bound of the loop below.
    const qxir::Tensor input("in", {1, 8, 8, 8}, c.type);
    const qxir::Tensor a = PseudoRandomValues(input, 1, 0);
    EXPECT_EQ(a.data, PseudoRandomValues(input, 1, 0).data) << qxir::ElementTypeName(c.type);
    EXPECT_NE(a.data, PseudoRandomValues(input, 2, 0).data) << qxir::ElementTypeName(c.type);
    EXPECT_NE(a.data, PseudoRandomValues(input, 1, 1).data) << qxir::ElementTypeName(c.type);
    // The two start at the opposite extremes so that the first element replaces both.
    int64_t low = INT64_MAX;
    int64_t high = INT64_MIN;
    for (size_t i = 0; i < 512; ++i) {
      low = std::min(low, reference::GetInt(a, i));
      high = std::max(high, reference::GetInt(a, i));
    }
    EXPECT_GE(low, c.low) << qxir::ElementTypeName(c.type);
    EXPECT_LE(high, c.high) << qxir::ElementTypeName(c.type);
    // 512 draws reach both ends of a narrow type and both signs of a wide one.
    if (c.narrow) {
      EXPECT_EQ(low, c.low) << qxir::ElementTypeName(c.type);
      EXPECT_EQ(high, c.high) << qxir::ElementTypeName(c.type);
    } else {
      EXPECT_LT(low, 0);
      EXPECT_GT(high, 0);
    }
  }
}

TEST(WholeRoadTest, PseudoRandomInputsInARangeReachBothEndsOfIt) {
  struct Case {
    const char* name;
    qxir::Tensor::element_type_t type;
    int64_t low;
    int64_t high;
  };
  // A full-range draw is shifted to start at 0, reduced by the span and moved to `low`. For 100 to
  // 127 the span is 28: a draw of -128 gives 100 and one of -101 gives 100 + 27 = 127. A range of
  // one value has span 1, so every element becomes 7.
  const Case kCases[] = {{"int8 near the top", qxir::Tensor::INT8, 100, 127},
                         {"int8 near the bottom", qxir::Tensor::INT8, -128, -100},
                         {"int16 of one value", qxir::Tensor::INT16, 7, 7}};
  for (const Case& c : kCases) {
    const qxir::Tensor input("in", {1, 8, 8, 8}, c.type);
    const qxir::Tensor a = PseudoRandomValuesIn(input, 1, 0, c.low, c.high);
    EXPECT_EQ(a.data, PseudoRandomValuesIn(input, 1, 0, c.low, c.high).data) << c.name;
    int64_t low = INT64_MAX;
    int64_t high = INT64_MIN;
    for (size_t i = 0; i < 512; ++i) {
      low = std::min(low, reference::GetInt(a, i));
      high = std::max(high, reference::GetInt(a, i));
    }
    EXPECT_EQ(low, c.low) << c.name;
    EXPECT_EQ(high, c.high) << c.name;
  }
}

TEST(WholeRoadTest, AModelWithoutItsEvaluationEndsBeforeTheCompile) {
  ScopedTempDir dir;
  // 16 int8 elements, hence the 16 bytes of the input file checked at the end. The inputs are
  // written before the evaluation runs, so the file is there although the road stops.
  auto in = std::make_shared<qxir::Tensor>("in", std::vector<uint32_t>{1, 2, 2, 4}, qxir::Tensor::INT8);
  auto out = std::make_shared<qxir::Tensor>("out", std::vector<uint32_t>{1, 2, 2, 4}, qxir::Tensor::INT8);
  out->is_model_output = true;
  // The slash cannot stay in a folder name: it becomes an underscore, and with the march appended
  // the folder is "nms_model_doraq".
  const Road road{"nms/model", {std::make_shared<qxir::NMSLayer>("nms", std::vector{in}, std::vector{out})}, "doraq"};
  const Result result = RunRoad(road, dir.path());
  EXPECT_EQ(result.outcome, Outcome::kNotEvaluated);
  EXPECT_EQ(result.report, "ERROR: layer nms (NMS): not evaluated: NMS");
  // Its folder holds the input, named after the road and the march.
  EXPECT_EQ(ReadTestFile(dir.File("nms_model_doraq/input_0.bin")).size(), 16u);
}

LayerList Sample() {
  LayerList layers;
  qxir::LoadQxirModelFile(std::string(QXDK_SOURCE_DIR) + "/samples/demo_net.qxir", layers);
  return layers;
}

// RunRoad compiles and simulates in a child each, so its roads share no process state.
// RunRoadInProcess does both in the calling process, which is why the second half runs inside one
// child that holds two roads.
TEST(WholeRoadTest, TheSampleGivesItsLayersValuesInChildrenAndInTheProcess) {
  ScopedTempDir dir;
  for (const char* march : {"velna2", "doraq"}) {
    const Result result = RunRoad(Road("demo_net", Sample(), march), dir.path());
    EXPECT_EQ(result.outcome, Outcome::kSame) << march << "\n" << result.report;
  }
  // In one process, two roads after each other: the second finds the runtime and the device
  // memory as the first left them.
  const ChildResult in_process = RunInChild(
      [&] {
        // RunRoadInProcess reports a failed compile or run by catching UserError, but does not
        // itself turn user errors into exceptions around those steps. The caller has to keep this
        // scope alive for the whole call.
        ScopedUserErrorsAsExceptions as_exceptions;
        for (const char* march : {"doraq", "velna2"}) {
          const Result result = RunRoadInProcess(Road("demo_net", Sample(), march), dir.path());
          // The child passes its results back as text. The outcome stands alone on its line so
          // that the parent can look for "== doraq: same" with the line end, which no other
          // outcome matches.
          std::cout << "== " << march << ": " << result.outcome << "\n" << result.report << std::endl;
        }
      },
      120);
  // An exit code of 0 only shows that the child got to its end: a road that differs merely prints
  // so. The two searches below check the outcomes.
  EXPECT_EQ(in_process.exit_code, 0) << in_process.output;
  EXPECT_NE(in_process.output.find("== doraq: same\n"), std::string::npos) << in_process.output;
  EXPECT_NE(in_process.output.find("== velna2: same\n"), std::string::npos) << in_process.output;
}

TEST(WholeRoadTest, EachLevelKeepsItsOwnPackedModel) {
  ScopedTempDir dir;
  // Each level's folder is named after its options without the leading dashes, so "-O0" writes to
  // "O0". Inputs and evaluation are prepared once and shared by both levels.
  const std::vector<Result> results =
      RunRoadAtLevels(Road("demo_net", Sample(), "doraq"), {{"-O0"}, {"-O3"}}, dir.path());
  ASSERT_EQ(results.size(), 2u);
  for (const Result& result : results) EXPECT_EQ(result.outcome, Outcome::kSame) << result.report;
  // The -O0 packed model is still the one its level ran once -O3 has compiled: a finding's
  // commands rerun what its level found.
  const std::string o0 = ReadTestFile(dir.File("demo_net_doraq/O0/demo_net.qxm"));
  const std::string o3 = ReadTestFile(dir.File("demo_net_doraq/O3/demo_net.qxm"));
  EXPECT_FALSE(o0.empty());
  EXPECT_FALSE(o3.empty());
  // Different contents show both that the levels reach the compiler and that the later one did not
  // write over the earlier one's file.
  EXPECT_NE(o0, o3);
  EXPECT_TRUE(std::filesystem::exists(dir.File("demo_net_doraq/O0/out")));
}

// An int8 image of `h` x `w` x `c` read by a 3x3 convolution padded by 1 into 8 channels.
LayerList ImageConv3x3(uint32_t h, uint32_t w, uint32_t c, int32_t stride) {
  // The name "image" is the key under which the tests register the picture in `resizer_images`.
  // Under another name the input would get plain pseudo-random values instead.
  auto image = std::make_shared<qxir::Tensor>("image", std::vector<uint32_t>{1, h, w, c}, qxir::Tensor::INT8);
  image->shift = {4};
  auto weight = std::make_shared<qxir::Tensor>("conv_weight", std::vector<uint32_t>{8, 3, 3, c}, qxir::Tensor::INT8);
  std::vector<int8_t> weights(size_t{8} * 9 * c);
  // Fixed weights from -7 to 7: i = 0, 1, 2 give -7, 0, 7. Since 7 and 15 share no factor, all 15
  // values occur in each run of 15.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(static_cast<int>(i * 7 % 15) - 7);
  weight->SetData(weights.data(), weights.size());
  weight->shift = {6};
  auto bias = std::make_shared<qxir::Tensor>("conv_bias", std::vector<uint32_t>{8}, qxir::Tensor::INT32);
  std::vector<int32_t> biases(8);
  // Fixed biases of both signs within -30 to 30: k = 0, 1, 2 give -30, 7, -17.
  for (int32_t k = 0; k < 8; ++k) biases[static_cast<size_t>(k)] = k * 37 % 61 - 30;
  bias->SetData(biases.data(), biases.size());
  bias->shift = {4};
  // The output side of a 3x3 kernel padded by 1: (in + 2 - 3) / stride + 1. A side of 64 stays 64
  // at stride 1 and becomes 63 / 2 + 1 = 32 at stride 2. `in` must be at least 1, as the
  // subtraction is unsigned.
  const auto side = [stride](uint32_t in) { return (in - 1) / static_cast<uint32_t>(stride) + 1; };
  auto out =
      std::make_shared<qxir::Tensor>("conv_out", std::vector<uint32_t>{1, side(h), side(w), 8}, qxir::Tensor::INT8);
  out->shift = {4};
  out->is_model_output = true;
  return {std::make_shared<qxir::ConvolutionLayer>(
      "conv", std::vector{image, weight, bias, std::shared_ptr<qxir::Tensor>()}, std::vector{out},
      qxir::SpatialPair{stride, stride}, qxir::SpatialPair{1, 1})};
}

// A model input fed by the resizer: qxdk-sim resizes the image the road made, and the evaluation
// reads the same image as qxdk-resize resizes it, on both generations and at both levels.
TEST(WholeRoadTest, AResizerInputReadsTheResizedImage) {
  struct Case {
    const char* name;
    std::pair<uint32_t, uint32_t> input;  // the model input's H and W
    uint32_t channels;
    std::pair<uint32_t, uint32_t> image;
    int32_t stride;  // of the convolution: 2 reads the first generation's space-to-depth image
  };
  // Three channels make the road write a luma plane followed by half-size chroma, one channel a
  // luma plane alone. Sizes are height first. The names must differ from each other because they
  // name the folders inside the one shared directory, and a road clears its folder before it
  // starts.
  const Case cases[] = {
      {"nv12_96x96_to_64x64", {64, 64}, 3, {96, 96}, 1},
      {"gray_80x112_to_64x64", {64, 64}, 1, {80, 112}, 1},
      {"nv12_96x96_to_64x64_stride2", {64, 64}, 3, {96, 96}, 2},
      // Below the first generation's least resizer output of 32 x 32, W no multiple of its 16.
      {"nv12_30x64_to_20x40", {20, 40}, 3, {30, 64}, 1},
  };
  ScopedTempDir dir;
  for (const Case& c : cases) {
    for (const char* march : {"velna2", "doraq"}) {
      Road road(c.name, ImageConv3x3(c.input.first, c.input.second, c.channels, c.stride), march);
      road.options = {"--input-layout", "NHWC", "-j", "1", "-i", "resizer"};
      road.resizer_images.emplace("image", c.image);
      // Both levels run on the same image file and against the same evaluation, so a fault at only
      // one of them points at that level's compile.
      const std::vector<Result> results = RunRoadAtLevels(road, {{"-O0"}, {"-O3"}}, dir.path());
      for (const Result& result : results) {
        EXPECT_EQ(result.outcome, Outcome::kSame) << c.name << " on " << march << "\n" << result.report;
      }
    }
  }
  // A pyramid input of the image's own size: the first generation's load copies the image's bytes
  // into the feature as they are, the second generation's takes each byte less 128.
  const Case pyramid_cases[] = {
      {"pyramid_gray_64x64", {64, 64}, 1, {64, 64}, 1},
      {"pyramid_nv12_32x64", {32, 64}, 3, {32, 64}, 1},
  };
  for (const Case& c : pyramid_cases) {
    for (const char* march : {"velna2", "doraq"}) {
      Road road(c.name, ImageConv3x3(c.input.first, c.input.second, c.channels, c.stride), march);
      const std::string stride = std::to_string(c.input.second);
      // RunRoad adds no level of its own, so the level stands among the road's options here. The
      // stride given is the image's width, as its rows have no padding.
      road.options = {"--input-layout", "NHWC", "-j", "1", "-i", "pyramid", "--pyramid-stride", stride, "-O0"};
      road.resizer_images.emplace("image", c.image);
      // This switches the reference side to the pyramid source when it reads the image file. The
      // "-i pyramid" option above only reaches the compiler, so the two have to be set together.
      road.images_from_pyramid = true;
      const Result result = RunRoad(road, dir.path());
      EXPECT_EQ(result.outcome, Outcome::kSame) << c.name << " on " << march << "\n" << result.report;
    }
  }
  // The run read the image file, the evaluation the resized one.
  EXPECT_EQ(ReadTestFile(dir.File("nv12_96x96_to_64x64_doraq/input_0.yuv")).size(), 96u * 96 * 3 / 2);
  // A gray image is its luma plane alone, 80 * 112 = 8960 bytes at the image's size, not the model
  // input's 64 x 64.
  EXPECT_EQ(ReadTestFile(dir.File("gray_80x112_to_64x64_velna2/input_0.y")).size(), 80u * 112);
}

TEST(WholeRoadTest, AModelInputsGivenValuesAreTheRunsInput) {
  ScopedTempDir dir;
  Road road("demo_net", Sample(), "velna2");
  // Copying the model's own input tensor keeps its name, shape and type, so only the data needs
  // replacing.
  qxir::Tensor data = *reference::ModelInputs(road.layers).at(0);
  // One byte per element, which suits this input's byte-wide type: 32 * 32 * 3 = 3072 bytes of
  // value 3.
  data.data.assign(reference::ElementCount(data.shape), 3);
  // Given values are looked up by the input's name and take precedence over pseudo-random ones.
  // They feed both the evaluation and the file the simulator reads.
  road.inputs.emplace(data.name, data);
  EXPECT_EQ(RunRoad(road, dir.path()).outcome, Outcome::kSame);
  EXPECT_EQ(ReadTestFile(dir.File("demo_net_velna2/input_0.bin")), std::string(32 * 32 * 3, '\3'));
}

}  // namespace
}  // namespace qxdk::whole_road

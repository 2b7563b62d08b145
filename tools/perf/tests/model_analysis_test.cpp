// Tests of the analysis of one model over models of several segments: the CPU-segment warning of
// each march, the build type that decides the debug records' form, the attribution of instructions
// to segments and cores, and the layer rows with the originals of the debug records.
#include "tools/perf/model_analysis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "march/interface/march_code.h"
#include "qxm/qxm_image.h"
#include "testsupport/child_process.h"
#include "testsupport/qxm/packed_models.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/perf/tests/debug_stream_writer.h"

namespace qxdk {
namespace {

using packed_test::Call;
using packed_test::Model;
using packed_test::Segment;
using perf_test::StreamWriter;

constexpr uint64_t kUnset = ~uint64_t{0};
constexpr char kNoBuildType[] =
    "WARNING: can not determine the build type of compiler generating this model. It will be considered as public "
    "build.\n";
constexpr char kInvalidDebug[] = "WARNING: Invalid debug data size, we will not use debug data.\n";

// Seven instructions of `march`: two first-generation loads (a value set, the load and its check
// each) and a return, or seven second-generation check words.
std::vector<uint8_t> Stream(uint32_t march) {
  if (march == kMarchV31) return std::vector<uint8_t>(8 * 7, 0);
  return packed_test::FirstGenerationStream(1, {0, 64}, march == kMarchQ7);
}

// A model `name` of `march`: an accelerator segment over the first three instructions on core 0,
// a CPU segment, and an accelerator segment over the other four on `second_core`.
Model ThreeSegments(const std::string& name, uint32_t march, uint8_t second_core = 0) {
  Model m;
  m.name = name;
  m.march = march;
  m.inst = Stream(march);
  Call second{3, 4};
  second.core = second_core;
  m.segments = {Segment{0, {Call{0, 3}}}, Segment{5, {}}, Segment{0, {second}}};
  return m;
}

// One record per instruction of ThreeSegments: its segment (0, then 2) and core (0, then
// `second_core`), and for instruction i the layer `layers[i]` (an index into `names`) with the
// originals `ops[i]` and `cycles[i]`.
std::vector<uint8_t> Records(bool wide, uint8_t second_core, const std::vector<std::string>& names,
                             const std::vector<uint32_t>& layers, const std::vector<uint64_t>& ops,
                             const std::vector<uint64_t>& cycles) {
  StreamWriter w(wide);
  for (size_t i = 0; i < 7; ++i) {
    const bool first = i < 3;
    w.Flags(0x1F).Name(layers[i]).Put<uint64_t>(ops[i]).Put<uint64_t>(cycles[i]);
    w.Put<uint16_t>(first ? 0 : 2).Put<uint8_t>(first ? 0 : second_core);
  }
  return w.Build(names);
}

// Layer conv (index 2) over the first segment, layer pool (index 1) over the second.
std::vector<uint8_t> TwoLayers(bool wide, const std::string& pool = "QXDK&Layer1&pool") {
  return Records(wide, 0, {"QXDK&Layer2&conv", pool}, {0, 0, 0, 1, 1, 1, 1}, {1000, 1000, 1000, 50, 50, 50, 50},
                 {77, 77, 77, 0, 0, 0, 0});
}

// One line of what the analysis found: per segment whether it has a start, each layer row with
// its originals and order key, the layer order mode, and the summary's layer table (name and ops).
std::string Describe(const ModelAnalysis& a) {
  std::string text = "segments";
  for (uint64_t start : a.info.segment_starts) text += start == kUnset ? " -" : " +";
  text += "; layers";
  for (const LayerPerfInfo& l : a.info.layers) {
    text += " " + l.name + ":" + std::to_string(l.first_value) + ":" + std::to_string(l.second_value) + ":" +
            std::to_string(l.extra);
  }
  text += "; mode " + std::to_string(a.layer_order_mode) + "; table";
  const nlohmann::json summary = BuildPerfSummary(a.info, a.layer_order_mode);
  if (summary.contains("layer details")) {
    for (size_t i = 1; i < summary["layer details"].size(); ++i) {
      const nlohmann::json& row = summary["layer details"][i];
      text += " " + row[0].get<std::string>() + "/" + row[1].get<std::string>();
    }
  }
  text += "; inputs";
  for (const std::vector<std::string>& row : a.info.input_feature_rows) text += " " + row[0] + ":" + row[1];
  return text + "; frames " + std::to_string(a.info.frames_per_run) + "\n";
}

// What a child wrote while it analysed `names` of `file`: a Describe line per model.
ChildResult AnalyzeInChild(const std::vector<uint8_t>& file, const std::vector<std::string>& names) {
  return RunInChild([&] {
    for (const std::string& name : names) std::cout << Describe(AnalyzeModel(file, name)) << std::flush;
  });
}

// What qxdk-perf wrote for `file`. The program runs in a process of its own, as a user runs it:
// a warning that this test program has given once would not show again in a child of it.
ChildResult RunPerf(const std::vector<uint8_t>& file) {
  const ScopedTempDir dir;
  const std::string path = dir.File("m.qxm");
  WriteTestFile(path, std::string(file.begin(), file.end()));
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/qxdk-perf";
  return RunInChild([&] {
    execl(program.c_str(), "qxdk-perf", path.c_str(), "-o", dir.path().c_str(), static_cast<char*>(nullptr));
    std::exit(127);
  });
}

TEST(ModelAnalysis, CpuSegmentWarnsOncePerMarch) {
  const struct {
    uint32_t march;
    const char* text;
  } cases[] = {
      {kMarchQ7,
       "WARNING: Performance information does not include operators in the model running on the CPU (including "
       "OsLut whose shape is over 2048)\n"},
      {kMarchQ7A,
       "WARNING: Performance information does not include operators in the model running on the CPU (including "
       "OsLut whose shape is over 8192)\n"},
      {kMarchV31, "WARNING: Performance information does not include operators in the model running on the CPU\n"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> file = packed_test::MakeFile({ThreeSegments("a", c.march), ThreeSegments("b", c.march)});
    const ChildResult perf = RunPerf(file);
    EXPECT_EQ(perf.exit_code, 0) << perf.output;
    EXPECT_EQ(CountOccurrences(perf.output, c.text), 1) << perf.output;
    EXPECT_EQ(CountOccurrences(perf.output, "WARNING: Performance information"), 1) << perf.output;
    EXPECT_EQ(CountOccurrences(perf.output, "  FPS="), 2) << perf.output;
    // Without debug records every instruction takes the segment of its call; the CPU segment has none.
    const ChildResult run = AnalyzeInChild(file, {"a", "b"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(CountOccurrences(run.output, "segments + - +; layers"), 2) << run.output;
  }
  // A model of CPU segments only: no instructions to attribute, the warning, no segment starts.
  Model cpu;
  cpu.segments = {Segment{3, {}}, Segment{4, {}}};
  const std::vector<uint8_t> file = packed_test::MakeFile({cpu});
  const ChildResult perf = RunPerf(file);
  EXPECT_EQ(perf.exit_code, 0) << perf.output;
  EXPECT_EQ(CountOccurrences(perf.output, "OsLut whose shape is over 8192)\n"), 1) << perf.output;
  const ChildResult run = AnalyzeInChild(file, {"net"});
  EXPECT_NE(run.output.find("segments; layers; mode 4; table; inputs"), std::string::npos) << run.output;
}

TEST(ModelAnalysis, BuildTypeDecidesTheRecordForm) {
  const struct {
    const char* build;
    bool wide;            // the form the records are written in
    const char* warning;  // what the analysis warns, if anything
  } cases[] = {
      {"version: 3.49.15\nrelease_type: development\n", true, nullptr},
      {"version: 3.49.15\nrelease_type: public\n", false, nullptr},
      {"release_type: public, for dev boards", true, nullptr},  // "dev" after the key
      {"dev branch, release_type: public", false, nullptr},     // "dev" only before it
      {"version: 3.49.15", false, kNoBuildType},
      {"version: 3.49.15\nrelease_type: public\n", true, kInvalidDebug},
      {"version: 3.49.15\nrelease_type: development\n", false, kInvalidDebug},
  };
  for (const auto& c : cases) {
    Model m = ThreeSegments("net", kMarchQ7A);
    m.compiler_build = c.build;
    m.debug = TwoLayers(c.wide);
    const std::vector<uint8_t> file = packed_test::MakeFile({m});
    const ChildResult perf = RunPerf(file);
    EXPECT_EQ(perf.exit_code, 0) << c.build << perf.output;
    for (const char* warning : {kNoBuildType, kInvalidDebug}) {
      EXPECT_EQ(CountOccurrences(perf.output, warning), warning == c.warning ? 1 : 0) << c.build << perf.output;
    }
    const ChildResult run = AnalyzeInChild(file, {"net"});
    // The records name the layers only when they were read in their own form.
    const std::string layers = c.warning == kInvalidDebug ? "; layers; " : "; layers conv:1000:77:2 pool:50:0:1; ";
    EXPECT_NE(run.output.find(layers), std::string::npos) << c.build << run.output;
  }
}

TEST(ModelAnalysis, RecordsMustMatchTheSegmentAndCoreOfTheirCall) {
  const auto file_with = [](uint8_t second_core, std::vector<uint8_t> debug) {
    Model m = ThreeSegments("net", kMarchQ7A, second_core);
    m.compiler_build = "release_type: public";
    m.debug = std::move(debug);
    return packed_test::MakeFile({m});
  };
  const std::vector<std::string> names = {"conv"};
  const std::vector<uint32_t> layers(7, 0);
  const std::vector<uint64_t> ops(7, 0);
  // Records of segments 0 and 2 and cores 0 and 1, as the calls run them.
  const ChildResult run = AnalyzeInChild(file_with(1, Records(false, 1, names, layers, ops, ops)), {"net"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("segments + - +; layers conv:0:0:-1; mode 4"), std::string::npos) << run.output;
  // The second call runs on core 1, its records say core 0.
  EXPECT_DEATH(AnalyzeModel(file_with(1, Records(false, 0, names, layers, ops, ops)), "net"),
               "binst->GetDebugInfo\\(\\).core_id == current_core_id");
  // Records of segment 1, which is the CPU segment.
  StreamWriter w;
  for (size_t i = 0; i < 7; ++i) w.Flags(0x18).Put<uint16_t>(i < 3 ? 0 : 1).Put<uint8_t>(0);
  EXPECT_DEATH(AnalyzeModel(file_with(0, w.Build({})), "net"),
               "binst->GetDebugInfo\\(\\).segment_id == current_seg_id");
}

TEST(ModelAnalysis, LayerRowsTakeTheOriginalsOfTheRecords) {
  const auto file_with = [](std::vector<uint8_t> debug) {
    Model m = ThreeSegments("net", kMarchQ7A);
    m.compiler_build = "release_type: public";
    m.debug = std::move(debug);
    return packed_test::MakeFile({m});
  };
  // Every layer has its index: the table is in index order.
  const ChildResult indexed = AnalyzeInChild(file_with(TwoLayers(false)), {"net"});
  EXPECT_NE(indexed.output.find("; layers conv:1000:77:2 pool:50:0:1; mode 4; table pool/50 conv/1,000; inputs"),
            std::string::npos)
      << indexed.output;
  // A layer without index keeps the analysis order.
  const ChildResult unindexed = AnalyzeInChild(file_with(TwoLayers(false, "pool")), {"net"});
  EXPECT_NE(unindexed.output.find("; layers conv:1000:77:2 pool:50:0:-1; mode 0; table conv/1,000 pool/50; inputs"),
            std::string::npos)
      << unindexed.output;

  // Two records of one layer that disagree on its originals.
  const std::vector<std::string> names = {"conv"};
  const std::vector<uint32_t> one_layer(7, 0);
  const std::vector<uint64_t> same(7, 5);
  std::vector<uint64_t> other = same;
  other[6] = 6;
  EXPECT_DEATH(AnalyzeModel(file_with(Records(false, 0, names, one_layer, other, same)), "net"),
               "set wrong original ops in layer perf info");
  EXPECT_DEATH(AnalyzeModel(file_with(Records(false, 0, names, one_layer, same, other)), "net"),
               "set wrong original cycles in layer perf info");
}

TEST(ModelAnalysis, InputRowsAndFramesPerRun) {
  Model m = ThreeSegments("net", kMarchQ7A);
  m.compiler_build = "release_type: public";
  m.inputs = {"image", "boxes", "scale"};
  m.input_dims = {{4, 224, 224, 3}, {1, 1, 100, 4}, {6, 1, 1, 1}};
  std::vector<uint8_t> file = packed_test::MakeFile({m});
  const ChildResult run = AnalyzeInChild(file, {"net"});
  EXPECT_NE(run.output.find("; inputs image:4x224x224x3 boxes:1x1x100x4 scale:6x1x1x1; frames 6\n"), std::string::npos)
      << run.output;
  // The input handles moved onto the record's effective ops, whose value names no feature.
  const size_t record = 16 + QxmImageReader(file.data() + 16, file.size() - 16).RecordOffset(0);
  packed_test::Put<int32_t>(file, record + 272, 328);
  packed_test::Put<uint64_t>(file, record + 328, 0x9999);
  EXPECT_DEATH(AnalyzeModel(file, "net"), "Get 0th input feature info from model net failed.");
  // The input handle is the handle table's last entry, which ends its lists and has no feature
  // entry: the entry after the last one is not read in its place.
  const uint32_t handles = packed_test::Get<uint32_t>(file, record + 220);
  packed_test::Put<int32_t>(file, record + 272, packed_test::Get<int32_t>(file, record + 216) + 8 * (handles - 1));
  packed_test::Put<uint32_t>(file, record + 276, 1);
  EXPECT_DEATH(AnalyzeModel(file, "net"), "Get 0th input feature info from model net failed.");
}

}  // namespace
}  // namespace qxdk

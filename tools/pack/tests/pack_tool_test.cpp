// qxdk-pack from its command line: both modes with their default names, parameter reuse, the
// checksum repair of pieces, the refusals, repeated options and an output that is also an input.
#include "tools/pack/pack_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/child_process.h"
#include "testsupport/qxm/packed_models.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using namespace packed_test;

// Runs the packing tool in child processes inside a temporary folder and checks exit codes,
// printed text and written files. Named builds small models, which the tests write as packed files
// or as sets of pieces before calling Pack. RecordAt and ParamOffsetOf read offsets straight from
// the file bytes, so the layout is checked apart from the builder that loads it. Many checks
// compare the whole output, so an extra warning fails them too.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The child process is needed because a refusal ends the process, and because changing the working
// directory would otherwise affect the other tests.
class PackToolTest : public testing::Test {
 protected:
  // Runs the tool in a child whose working directory is the test's folder.
  ChildResult Pack(std::vector<std::string> args) {
    return RunInChild([&] {
      if (chdir(dir_.path().c_str()) != 0) std::abort();
      // The program name comes first, so an empty list gives argc 1, the tool's case of no
      // arguments. It must be inserted before the pointers are taken, since inserting moves the
      // strings.
      args.insert(args.begin(), "qxdk-pack");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      // The closing null follows the convention for argv and is not counted in argc.
      argv.push_back(nullptr);
      RunPackTool(static_cast<int>(args.size()), argv.data());
    });
  }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    WriteTestFile(dir_.File(name), Text(bytes));
  }
  std::vector<uint8_t> Read(const std::string& name) { return Bytes(ReadTestFile(dir_.File(name))); }
  void WritePieces(const Model& m, const std::string& stem, bool debug) {
    const Pieces p = MakePieces(m);
    Write(stem + ".qxdesc", p.desc);
    Write(stem + ".qxinst", p.inst);
    Write(stem + ".qxparam", p.param);
    Write(stem + ".qxdi", p.dynamic);
    if (debug) Write(stem + ".qxdebug", p.debug);
  }

  ScopedTempDir dir_;
};

// Two models with the same seed get identical 32-byte parameters, which is what the reuse test
// needs; another seed makes them differ. The instruction stream has to follow the march, as the
// two generations are built by different helpers.
Model Named(const std::string& name, uint32_t march = kMarchQ7A, uint8_t seed = 1) {
  Model m;
  m.name = name;
  m.march = march;
  m.params = Blob(32, seed);
  m.param_features = {{0, 32}};
  m.inst = march == kMarchV31 ? SecondGenerationStream(2, {0}) : FirstGenerationStream(2, {0});
  m.calls = {{0, static_cast<uint32_t>(m.inst.size() / 8), 2}};
  return m;
}

// Record offsets are stored relative to the end of the 16-byte magic, in 8-byte entries from byte
// 168 on. For i = 1 the entry is read at file byte 16 + 168 + 8 = 192, and 16 is added to its
// value.
uint64_t RecordAt(const std::vector<uint8_t>& file, size_t i) { return 16 + Get<uint64_t>(file, 16 + 168 + 8 * i); }
// The stored offset is relative to its own record, so two records sharing a blob store different
// numbers. Adding the record's position makes them comparable: records at 300 and 500 with a blob
// at 1000 store 700 and 500, and both give 1000.
int32_t ParamOffsetOf(const std::vector<uint8_t>& file, size_t i) {
  return static_cast<int32_t>(RecordAt(file, i)) +
         Get<int32_t>(file, RecordAt(file, i) + offsetof(ModelRecord, param_offset));
}

TEST_F(PackToolTest, NoArgumentsPrintTheOptionalHelp) {
  const ChildResult r = Pack({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("QXDK packing tool"), std::string::npos);
  EXPECT_NE(r.output.find("--fno-reuse-param"), std::string::npos);
  EXPECT_EQ(r.output.find("Input small files"), std::string::npos) << "hidden options are not listed";
  // The file a.qxm was never written, so this also shows that help comes before the inputs are
  // opened.
  const ChildResult help = Pack({"--help", "a.qxm"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("Display this help and exit"), std::string::npos);
}

TEST_F(PackToolTest, MergeOrdersByNameAndReusesParameters) {
  Write("b.qxm", MakeFile({Named("beta")}, "old tag"));
  Write("a.qxm", MakeFile({Named("alpha")}));
  // The inputs are given in reverse name order, so finding alpha at index 0 shows that the merge
  // sorts.
  ChildResult r = Pack({"b.qxm", "a.qxm"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "INFO: wrote packed_2_models.qxm (no -o (--output) given)\n") << "the name it chose is said";
  const std::vector<uint8_t> file = Read("packed_2_models.qxm");
  QxmBuilder loaded = LoadFile(file);
  ASSERT_EQ(loaded.model_count(), 2u);
  EXPECT_EQ(loaded.ModelName(0), "alpha");
  EXPECT_EQ(loaded.tag, "") << "the inputs' tags are not used";
  EXPECT_EQ(ParamOffsetOf(file, 0), ParamOffsetOf(file, 1)) << "the identical blob is stored once";
  // A model that shares a blob still records its full size.
  EXPECT_EQ(Get<uint32_t>(file, RecordAt(file, 0) + offsetof(ModelRecord, param_size)), 32u);

  // The same two inputs without sharing: the equal blobs must now lie at different places.
  r = Pack({"b.qxm", "a.qxm", "--fno-reuse-param", "--tag", "mine", "-o", "own.qxm"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "") << "a name the user gave is not repeated";
  const std::vector<uint8_t> own = Read("own.qxm");
  EXPECT_NE(ParamOffsetOf(own, 0), ParamOffsetOf(own, 1));
  EXPECT_EQ(LoadFile(own).tag, "mine");
}

TEST_F(PackToolTest, PiecesBecomeOneModelWithTheirChecksumsRepairedOnRequest) {
  Model m = Named("dir/net");
  WritePieces(m, "net", false);
  ChildResult r = Pack({"net.qxdesc", "net.qxinst", "net.qxparam", "net.qxdi"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("INFO: wrote dir.net.qxm (no -o (--output) given)\n"), std::string::npos) << r.output;
  std::vector<uint8_t> file = Read("dir.net.qxm");
  ASSERT_FALSE(file.empty()) << "the model name's '/' becomes '.'";
  EXPECT_EQ(file[RecordAt(file, 0) + offsetof(ModelRecord, has_debug)], 0);
  EXPECT_EQ(LoadFile(file).ModelName(0), "dir/net");

  // A stale instruction checksum: refused, or repaired with --update.
  m.debug = Blob(48, 9);
  // Only the record and debug pieces are written anew. The instruction, parameter and dynamic
  // files of the first run still fit, because only the debug data of the model changed.
  Pieces stale = MakePieces(m);
  // The 16 skips the piece's magic, so the field offset counts from the start of the record.
  Put<uint32_t>(stale.desc, 16 + offsetof(ModelRecord, inst_crc), 0xabc);
  Write("net.qxdesc", stale.desc);
  Write("net.qxdebug", stale.debug);
  r = Pack({"net.qxdesc", "net.qxinst", "net.qxparam", "net.qxdi", "net.qxdebug"});
  EXPECT_EQ(r.exit_code, 2);
  const std::string crc = [&] {
    char text[16];
    std::snprintf(text, sizeof text, "%x", Crc32(m.inst.data(), m.inst.size()));
    return std::string(text);
  }();
  // The refusal names the computed checksum first and the recorded one second; the repair message
  // below goes from recorded to computed.
  EXPECT_EQ(r.output, "ERROR: qxinst crc32 = " + crc + ", should be abc\n");
  r = Pack({"net.qxdesc", "net.qxinst", "net.qxparam", "net.qxdi", "net.qxdebug", "-u", "-o", "fixed.qxm"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("INFO: Will update crc32\n"), std::string::npos);
  EXPECT_NE(r.output.find("INFO: Update qxinst crc32 from abc to " + crc + "\n"), std::string::npos) << r.output;
  file = Read("fixed.qxm");
  EXPECT_EQ(Get<uint32_t>(file, RecordAt(file, 0) + offsetof(ModelRecord, inst_crc)),
            Crc32(m.inst.data(), m.inst.size()));
  EXPECT_EQ(file[RecordAt(file, 0) + offsetof(ModelRecord, has_debug)], 1);
}

TEST_F(PackToolTest, RefusalsNameTheirReason) {
  Write("a.qxm", MakeFile({Named("alpha")}));
  Write("d.qxm", MakeFile({Named("delta", kMarchV31)}));
  WritePieces(Named("net"), "net", true);
  // Content of no known kind: plain text, and a file shorter than a magic.
  Write("notes.txt", std::vector<uint8_t>(40, 'x'));
  // The name ends in .qxm, yet the file must count as unknown: the kind comes from the content.
  Write("short.qxm", std::vector<uint8_t>(7, '#'));
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // The mixed cases fail for different reasons. Five pieces plus a.qxm make six kinds, while a
  // repeated .qxinst makes four kinds in five files. Giving a.qxm twice passes the kind checks and
  // fails only in the merge, on the model name.
  const Case cases[] = {
      {{"--tag", "x"}, "ERROR: No input files provided\n"},
      {{"a.qxm", "-o", "b.QXM"}, "ERROR: output file name \"b.QXM\" should end with \".qxm\"\n"},
      {{"a.qxm", "missing.qxm"}, "ERROR: can not open file missing.qxm for read. No such file or directory\n"},
      {{"net.qxinst"}, "ERROR: cannot pack qxinst files\n"},
      // Content of no known kind has no march: the refusal comes alone, with no word on reusing
      // parameters for a march it does not have.
      {{"notes.txt"}, "ERROR: cannot pack unknown files\n"},
      {{"short.qxm", "notes.txt"}, "ERROR: cannot pack unknown files\n"},
      {{"net.qxdesc", "net.qxinst", "net.qxparam", "net.qxdi", "net.qxdebug", "a.qxm"},
       "ERROR: Invalid file types. Must provide .qxinst, .qxparam, .qxdesc, .qxdi, and an optional .qxdebug\n"},
      {{"net.qxdesc", "net.qxinst", "net.qxinst", "net.qxparam", "net.qxdi"},
       "ERROR: Invalid file types. Must provide .qxinst, .qxparam, .qxdesc, .qxdi, and an optional .qxdebug\n"},
      {{"a.qxm", "d.qxm"}, "ERROR: files are for different platforms (VELNA2, DORAQ)\n"},
      {{"a.qxm", "a.qxm"}, "ERROR: alpha already exists in QXM\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ChildResult r = Pack(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, c.output);
  }
  // The message text here comes from the option library, so only the status is checked.
  EXPECT_EQ(Pack({"a.qxm", "--bogus"}).exit_code, 2);
}

TEST_F(PackToolTest, RepeatedOptionsWarnAndTheLastValueCounts) {
  Write("a.qxm", MakeFile({Named("alpha")}));
  // Short and long spellings are mixed on purpose: both must count as the same option and be
  // reported under the long name.
  const ChildResult r = Pack({"a.qxm", "-o", "x.qxm", "-u", "--output", "y.qxm", "--update"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("WARNING: specify --output multi times, use \"output=y.qxm\"\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("WARNING: specify --update multi times, use \"update=true\"\n"), std::string::npos);
  EXPECT_LT(r.output.find("--output multi"), r.output.find("--update multi")) << "in order of first appearance";
  EXPECT_FALSE(Read("y.qxm").empty());
  EXPECT_TRUE(Read("x.qxm").empty());
}

TEST_F(PackToolTest, AnOutputThatIsAnInputIsReplacedByTheResult) {
  Write("a.qxm", MakeFile({Named("alpha")}));
  Write("b.qxm", MakeFile({Named("beta", kMarchQ7A, 7)}));
  // Two models in the result show that the old a.qxm was read before it was replaced.
  const ChildResult r = Pack({"a.qxm", "b.qxm", "-o", "a.qxm"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(LoadFile(Read("a.qxm")).model_count(), 2u);
}

TEST(PackSizeDeathTest, AFileAbove2GiBIsRefused) {
  // Exactly 2^31 bytes with the magic. The call runs in the test process itself, so a refusal here
  // would end the whole test run.
  CheckPackedFileSize((uint64_t{1} << 31) - 16);
  EXPECT_EXIT(CheckPackedFileSize((uint64_t{1} << 31) - 15), testing::ExitedWithCode(2),
              "^ERROR: serialized QXM file needs 2147483649 bytes, but can not generate QXM file larger than 2GB.\n$");
}

}  // namespace
}  // namespace qxdk

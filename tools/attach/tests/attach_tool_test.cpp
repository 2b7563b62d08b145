// qxdk-qxm-attach: descriptions attached to a model record, the export of descriptions into a
// document and files, the update that applies them back, and the command line's checks.
#include "tools/attach/attach_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qxm/qxm_image.h"
#include "runtime/base/crc32.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/child_process.h"
#include "testsupport/qxm/packed_models.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

using namespace packed_test;
using nlohmann::json;

// Tests the attach tool on two levels: AttachDescriptions called directly on file bytes built in
// memory, and the whole command line run over files in a temporary directory. The helpers build a
// model with known descriptions and read a stored one back from the raw record, so the direct
// tests compare exact bytes. The command-line tests write a packed model, run the tool in a child
// process, then check its exit code, its output and the files left behind. An update reads the
// document an export wrote, so those tests export first and edit the result.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Layout: four magic bytes, the data size, the CRC of the data alone, then the data. The header
// takes 12 bytes, so four data bytes give a block of 16.
std::string BinaryBlock(const std::string& data) {
  std::string block = std::string("bIn\xE0", 4);
  const auto size = static_cast<uint32_t>(data.size());
  const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  block.append(reinterpret_cast<const char*>(&size), 4).append(reinterpret_cast<const char*>(&crc), 4);
  return block + data;
}

// Covers three forms of description at once: a model text with no block header, a binary block on
// the first input and an empty one on the second. The first input's name holds '-' and '.', which
// must be replaced in file names.
Model Described(const std::string& name) {
  Model m;
  m.name = name;
  m.params = Blob(32, 1);
  m.param_features = {{0, 32}};
  m.inst = FirstGenerationStream(2, {0});
  m.calls = {{0, static_cast<uint32_t>(m.inst.size() / 8), 2}};
  m.description = "plain text";
  m.inputs = {"data-in.0", "second"};
  // The explicit length keeps the zero byte inside the data; built from the bare literal, the
  // string would stop after two bytes.
  m.input_descriptions = {BinaryBlock(std::string("\x01\x02\x00\x03", 4)), ""};
  return m;
}

// The description stored for model 0 of `file`, `bytes` long.
std::string ModelDescription(const std::vector<uint8_t>& file, size_t bytes) {
  // The reader is given the image after the 16 magic bytes, so positions in the record do not
  // count them.
  const QxmImageReader reader(file.data() + 16, file.size() - 16);
  const QxmRecordView record = reader.Record(0);
  // The position comes from the record's own field, so the check follows the description wherever
  // the rebuild put it. The caller's length must include the closing zero byte.
  const uint8_t* p = record.Zone(record.I32(344, "d"), bytes, 1, "d");
  return std::string(reinterpret_cast<const char*>(p), bytes);
}

TEST(AttachDescriptionsTest, AStringDescriptionIsStoredAsATextBlock) {
  const std::vector<uint8_t> file = MakeFile({Described("net")});
  const std::vector<uint8_t> out =
      AttachDescriptions(file, json::parse(R"({"models": {"net": {"desc_type": "string", "desc": "abc"}}})"));
  const uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>("abc"), 3);
  // The literal needs its length of 8 because the size field, 3 with the low byte first, contains
  // zero bytes.
  std::string want = std::string("tXt\xC0\x03\0\0\0", 8) + std::string(reinterpret_cast<const char*>(&crc), 4) + "abc";
  // A zero byte follows the text but counts neither in the size nor in the CRC: 4 + 4 + 4 + 3 + 1
  // gives the 16 bytes read above.
  want.push_back('\0');
  EXPECT_EQ(ModelDescription(out, 16), want);
  // Nothing else changed: the model loads with its name, streams and parameters.
  QxmBuilder loaded = LoadFile(out);
  EXPECT_EQ(loaded.ModelName(0), "net");
  // A document without the model carries everything over.
  const std::vector<uint8_t> same = AttachDescriptions(file, json::parse(R"({"models": {}})"));
  // An untouched description keeps its old form: ten characters and a zero byte, with no block
  // header put in front.
  EXPECT_EQ(ModelDescription(same, 11), std::string("plain text\0", 11));
}

// Each refusal ends the process, hence the exit assertions. They match the message as well as
// status 2, so a refusal for another reason does not pass.
TEST(AttachDescriptionsDeathTest, OldCompilersAndDuplicateNamesAreRefused) {
  Model old = Described("net");
  old.compiler[0] = 3;
  old.compiler[1] = 26;
  old.compiler[2] = 0;
  const json none = json::parse(R"({"models": {}})");
  EXPECT_EXIT(AttachDescriptions(MakeFile({old}), none), testing::ExitedWithCode(2),
              "^ERROR: the compiler version of qxm file must be no lower than 3.26.1,but 3.26.0 provided.\n$");
  // 3.26.1 is the lowest version accepted. This call runs in the test process itself, so a refusal
  // here would end the whole test program.
  old.compiler[2] = 1;
  AttachDescriptions(MakeFile({old}), none);

  // The names already repeat in the file, so even a document that changes nothing is refused.
  Model twice = Described("net");
  twice.inputs = {"a", "a"};
  EXPECT_EXIT(AttachDescriptions(MakeFile({twice}), none), testing::ExitedWithCode(2),
              "^ERROR: cannot have duplicate feature name in a model, but \"a\" is repeated\n$");
  // Renamed, the entry applies to both: the second one then repeats the new name.
  const json rename =
      json::parse(R"({"models": {"net": {"a": {"new_name": "c", "desc_type": "string", "desc": ""}}}})");
  EXPECT_EXIT(AttachDescriptions(MakeFile({twice}), rename), testing::ExitedWithCode(2),
              "cannot have duplicate feature name in a model, but \"c\" is repeated\n$");
  // The names differ in the file and clash only after "a" becomes "b", which shows that the check
  // looks at the new names.
  Model pair = Described("net");
  pair.inputs = {"b", "a"};
  const json onto = json::parse(R"({"models": {"net": {"a": {"new_name": "b", "desc_type": "string", "desc": ""}}}})");
  EXPECT_EXIT(AttachDescriptions(MakeFile({pair}), onto), testing::ExitedWithCode(2), "but \"b\" is repeated\n$");
  // A new name alone is not enough: an entry for a feature must also carry its description type.
  const json only_name = json::parse(R"({"models": {"net": {"a": {"new_name": "z"}}}})");
  EXPECT_EXIT(AttachDescriptions(MakeFile({pair}), only_name), testing::ExitedWithCode(2),
              "json has no key :desc_type.");
}

TEST(AttachPathsTest, FileNamePartsAndPaths) {
  // Both '-' and '.' become "_3_", while letters, digits and existing underscores stay as they
  // are.
  EXPECT_EQ(MakeFileNamePart("data-in.0", 3), "data_3_in_3_0");
  EXPECT_EQ(PathDirectoryPrefix("dir/m.qxm"), "dir/");
  EXPECT_EQ(PathDirectoryPrefix("m.qxm"), "");
  EXPECT_EQ(PathWithoutExtension("dir/m.qxm"), "dir/m");
  EXPECT_EQ(PathWithoutExtension("m"), "m");
}

class AttachToolTest : public testing::Test {
 protected:
  // Runs the tool in a child, since a refusal ends the process; the test then sees the exit code
  // and output. Changing directory there lets tests use bare file names, which the expected
  // messages repeat.
  ChildResult Attach(std::vector<std::string> args) {
    return RunInChild([&] {
      if (chdir(dir_.path().c_str()) != 0) std::abort();
      args.insert(args.begin(), "qxdk-qxm-attach");
      std::vector<char*> argv;
      // The pointers lead into the strings of `args`, so the program name has to be inserted
      // before this loop; a later insertion could move the strings and leave the pointers
      // dangling.
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      RunAttachTool(static_cast<int>(args.size()), argv.data());
    });
  }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    WriteTestFile(dir_.File(name), Text(bytes));
  }
  std::string Read(const std::string& name) { return ReadTestFile(dir_.File(name)); }
  ScopedTempDir dir_;
};

TEST_F(AttachToolTest, ExportWritesTheDocumentAndTheBinaryFiles) {
  Write("m.qxm", MakeFile({Described("net-1")}, "the tag"));
  ChildResult r = Attach({"m.qxm"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const json doc = json::parse(Read("m_desc.json"));
  EXPECT_EQ(doc["tag"], "the tag");
  const json& model = doc["models"]["net-1"];
  EXPECT_EQ(model["desc_type"], "string");
  EXPECT_EQ(model["desc"], "plain text");
  EXPECT_EQ(model["input_features"]["data-in.0"]["desc_type"], "binary");
  // The name joins the model part and the feature part, both made with number 0: "net-1" gives
  // "net_0_1" and "data-in.0" gives "data_0_in_0_0".
  EXPECT_EQ(model["input_features"]["data-in.0"]["desc"], "net_0_1_data_0_in_0_0_desc.bin");
  // The exported file holds just the four data bytes, without the 12-byte block header.
  EXPECT_EQ(Read("net_0_1_data_0_in_0_0_desc.bin"), std::string("\x01\x02\x00\x03", 4));
  EXPECT_EQ(model["input_features"]["second"]["desc"], "");
  EXPECT_EQ(model["output_features"]["out"]["desc_type"], "string");
  const std::string first = Read("m_desc.json");
  EXPECT_EQ(first.back(), '\n');
  // The second run finds the first run's files in place and must still choose the same names.
  r = Attach({"m.qxm"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(Read("m_desc.json"), first) << "an export gives equal documents";
}

TEST_F(AttachToolTest, NamesThatMapToOneFileGetTwoFiles) {
  Model m = Described("n");
  // With number 0, "a-b" becomes "a_0_b", which is exactly the other feature's name, so both
  // inputs ask for the same file.
  m.inputs = {"a-b", "a_0_b"};
  m.input_descriptions = {BinaryBlock("first"), BinaryBlock("second")};
  Write("m.qxm", MakeFile({m}));
  ASSERT_EQ(Attach({"m.qxm"}).exit_code, 0);
  const json doc = json::parse(Read("m_desc.json"));
  const std::string a = doc["models"]["n"]["input_features"]["a-b"]["desc"];
  const std::string b = doc["models"]["n"]["input_features"]["a_0_b"]["desc"];
  EXPECT_NE(a, b);
  EXPECT_EQ(Read(a), "first");
  EXPECT_EQ(Read(b), "second");
}

TEST_F(AttachToolTest, UpdateAppliesTheEditedDocument) {
  Write("m.qxm", MakeFile({Described("beta"), Described("alpha")}, "old"));
  ASSERT_EQ(Attach({"m.qxm"}).exit_code, 0);
  json doc = json::parse(Read("m_desc.json"));
  doc["tag"] = "new tag";
  doc["models"]["beta"]["desc"] = "edited";
  // Adding only the new name works here because the exported entry already holds the description
  // type and text.
  doc["models"]["alpha"]["input_features"]["second"]["new_name"] = "renamed";
  WriteTestFile(dir_.File("m_desc.json"), doc.dump(4));
  ChildResult r = Attach({"-u", "m.qxm"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("INFO: Will update qxm\n"), std::string::npos);
  EXPECT_NE(r.output.find("INFO: Update feature name from \"second\" to \"renamed\"\n"), std::string::npos) << r.output;
  const std::vector<uint8_t> file = Bytes(Read("m.qxm"));
  QxmBuilder loaded = LoadFile(file);
  ASSERT_EQ(loaded.model_count(), 2u);
  // "alpha" is model 0 after the update although "beta" was listed first, so models are looked up
  // by name in the document.
  EXPECT_EQ(loaded.ModelName(0), "alpha");
  EXPECT_EQ(loaded.tag, "new tag");
  EXPECT_TRUE(loaded.SharesParams()) << "Q7A models share their identical parameters again";
  // A second export reads the stored result back, showing that the edits reached the packed file
  // and not just the document.
  ASSERT_EQ(Attach({"m.qxm"}).exit_code, 0);
  const json again = json::parse(Read("m_desc.json"));
  EXPECT_EQ(again["models"]["beta"]["desc"], "edited");
  EXPECT_EQ(again["models"]["alpha"]["desc"], "plain text");
  EXPECT_TRUE(again["models"]["alpha"]["input_features"].contains("renamed"));
  // The document holds only a file name for this description, so the update had to fetch the bytes
  // from that file and store them as binary again.
  EXPECT_EQ(again["models"]["alpha"]["input_features"]["data-in.0"]["desc_type"], "binary");
}

TEST_F(AttachToolTest, RefusalsNameTheirReason) {
  Write("m.qxm", MakeFile({Described("net")}));
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  // The cases share one directory and their order matters. The last expects no m_desc.json, so the
  // one before it must refuse the missing second input without having exported m.qxm.
  const Case cases[] = {
      {{"--time"}, "ERROR: No input files provided\n"},
      {{"model.QXM"}, "ERROR: input file name \"model.QXM\" should end with \".qxm\"\n"},
      {{"m.qxm", "none.qxm"}, "ERROR: can not open file none.qxm. No such file or directory\n"},
      {{"-u", "m.qxm"},
       "INFO: Will update qxm\nERROR: can not open file m_desc.json. No such file or directory\n       use command "
       "\"qxdk-qxm-attach m.qxm\" to generate the file \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ChildResult r = Attach(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, c.output);
  }
  const ChildResult help = Attach({});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("Update qxm description"), std::string::npos);
  // When a value is given twice the last one wins, and the warning names it.
  const ChildResult twice = Attach({"m.qxm", "--time=a", "--time=b"});
  EXPECT_NE(twice.output.find("WARNING: specify --time multi times, use \"time=b\"\n"), std::string::npos);
  // A flag given twice has no value to name; the update runs on.
  ASSERT_EQ(Attach({"m.qxm"}).exit_code, 0);
  // The update needs the document that the export just above has written.
  const ChildResult update_twice = Attach({"-u", "-u", "m.qxm"});
  EXPECT_EQ(update_twice.exit_code, 0) << update_twice.output;
  EXPECT_EQ(CountOccurrences(update_twice.output, "WARNING: specify --update multi times\n"), 1) << update_twice.output;
  EXPECT_EQ(update_twice.output.find("use \"update="), std::string::npos) << update_twice.output;
  EXPECT_NE(update_twice.output.find("INFO: Will update qxm\n"), std::string::npos) << update_twice.output;
}

}  // namespace
}  // namespace qxdk

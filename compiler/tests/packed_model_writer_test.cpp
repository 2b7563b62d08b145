// Compiler::WritePackedModel over hand-made compiler state: static, all-dynamic and mixed
// segments, the stream sizes, references and checksums of the written file, with and without
// the debug stream.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/memory/ddr_allocation.h"
#include "compiler/tests/compiler_test_support.h"
#include "inst/tensor.h"
#include "isa/binst.h"
#include "qxm/debug_record.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/regex_escape.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

// A hardware instruction whose 8 encoded bytes all hold its value.
class ByteInst : public BInst {
 public:
  explicit ByteInst(uint8_t value) : value_(value) {}
  uint32_t GetInstKind() const override { return 1; }
  uint32_t GetOpcode() const override { return 0; }
  std::string GetName() const override { return "byte"; }
  // Must equal the number of bytes Encode writes. Call() and the offsets in the tests also count 8
  // bytes per instruction.
  uint32_t GetEncodedSize() const override { return 8; }
  void Encode(uint8_t* out) const override { std::memset(out, value_, 8); }
  bool AllFieldsAreSet() const override { return true; }
  // Goes through the copy constructor, so the value and the layer name, id and auxiliary word set
  // by Call() travel with the clone.
  std::shared_ptr<BInst> Clone() const override { return std::make_shared<ByteInst>(*this); }

 private:
  uint8_t value_;
};

// Copies the bytes out, since a field may lie at an offset that is not aligned for T. The value is
// taken in the byte order of the host, and the caller must keep at + sizeof(T) within the file.
template <typename T>
T Read(const std::string& bytes, uint64_t at) {
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// The zlib CRC-32 of one byte range, started from 0, which is how the tests recompute the
// checksums stored in the file.
uint32_t ZlibCrc(const std::string& bytes, uint64_t at, uint64_t size) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(size)));
}

// An int8 feature tensor of 1x4x4x8, that is 128 elements of one byte, which is the SRAM size set
// below. Real, aligned and DDR dimensions are equal, so no padding enters the expected numbers.
std::shared_ptr<Tensor> ModelTensor(const std::string& name, int32_t role, int32_t region) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  const T4<uint32_t> dims(1, 4, 4, 8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim(dims);
  t->SetAlignedDim(dims);
  t->attributes->ddr_dim = dims;
  t->SetFeatureType(role);
  t->attributes->located_region = region;
  t->attributes->ddr_index = 0;
  t->attributes->sram_byte_size = 128;
  return t;
}

// One function call over `values`, one instruction each.
FunccallRecord Call(std::vector<uint8_t> values, bool dynamic, uint32_t inst_offset, uint32_t debug_offset) {
  FunccallRecord call;
  for (uint8_t v : values) {
    auto inst = std::make_shared<ByteInst>(v);
    // The value names the layer and is its id as well, so the debug names in the file can be
    // traced to an instruction: 7 gives "layer7".
    inst->source_layer_name = "layer" + std::to_string(v);
    inst->source_layer_id = v;
    // For a dynamic call this word comes back as the instruction's jit word: value 7 is found as
    // 0xA007 at the start of the dynamic stream.
    inst->auxiliary_word = 0xA000 + v;
    call.binsts.push_back(inst);
  }
  call.dynamic_batch = dynamic ? 1 : 0;
  call.info.inst_count = static_cast<uint32_t>(values.size());
  call.info.inst_bytes = 8 * static_cast<uint32_t>(values.size());
  // Counted from the start of the segment's own instructions: a call that follows two instructions
  // passes 16, and the first call of the next segment passes 0 again.
  call.info.inst_offset = static_cast<int32_t>(inst_offset);
  call.info.debug_offset = static_cast<int32_t>(debug_offset);
  call.info.estimated_time_us = 5;
  return call;
}

// Holds a compiler whose passes are never run: the tests put segments, tensors and options into it
// by hand and call only the writer, so each number in the file follows from the values below.
class PackedModelWriterTest : public ::testing::Test {
 protected:
  PackedModelWriterTest()
      : compiler_(testing::OptionsFor(kMarchV31, dir_.path() + "/"), testing::MakeChain({POOLING}),
                  testing::RecordingSteps(log_)) {
    in_ = ModelTensor("in", kFeatureModelInput, kInputRegions);
    out_ = ModelTensor("out", kFeatureModelOutput, kOutputRegions);
    // The input comes first and the output second. Their positions here are the handles 0 and 1
    // that the segments' feature lists store.
    compiler_.ddr_tensors = {in_, out_};
    compiler_.options.output_file = dir_.File("net.qxm");
    compiler_.options.model_name = "net";
    // Names the thread count in two spellings; StaticAndDynamicSegments expects both to be gone
    // from the stored command.
    compiler_.options.origin_cmd = "qxdk-cc -m a.json -j 16 --jobs=3 -o net.qxm";
  }

  // A segment of `calls`, its own list and sizes made from them.
  CodegenState Segment(uint32_t index, std::vector<FunccallRecord> calls) {
    CodegenState s;
    s.index = index;
    // Raw pointers: the fixture's in_ and out_ own the tensors and have to outlive the segment.
    s.inputs = {in_.get()};
    s.outputs = {out_.get()};
    s.input_regions = {{in_.get(), Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 4, 4, 8))}};
    DebugNameMap names{{"no name", 0}};
    // Taken by reference because the debug size of each call is written back into it below.
    for (FunccallRecord& call : calls) {
      uint32_t debug = 0;
      for (const auto& inst : call.binsts) {
        s.binsts.push_back(inst);
        s.segment_info.inst_bytes += inst->GetEncodedSize();
        debug += DebugRecordSize(MakeInstDebugInfo(*inst, index, call.core), DebugRecordForm::kPublic);
        // One jit word for each instruction of a dynamic call and none for a static one; the
        // writer places these words in front of the dynamic instructions.
        if (call.dynamic_batch) s.segment_info.jit_word_count += 1;
      }
      call.info.debug_bytes = debug;
      // The segment total is the sum over its calls, and the test compares the sum of both
      // segments with the record size stored in the file.
      s.segment_info.debug_bytes += debug;
    }
    // Moved only after the loop, which still reads and updates the calls.
    s.funccalls = std::move(calls);
    return s;
  }

  // Writes the current compiler state with 48 parameter bytes and returns what reached the disk. A
  // file that was not written reads as an empty string, which the refusal tests rely on.
  std::string Write() {
    compiler_.WritePackedModel(std::vector<uint8_t>(48, 0x5A));
    return ReadTestFile(compiler_.options.output_file);
  }

  // Declared ahead of compiler_ because members are built in this order, and the compiler's
  // initialiser already uses the directory and the log.
  ScopedTempDir dir_;
  std::vector<std::string> log_;
  Compiler compiler_;
  std::shared_ptr<Tensor> in_, out_;
};

TEST_F(PackedModelWriterTest, StaticAndDynamicSegments) {
  compiler_.summaries.resize(2);
  // Needs more than 32 bits, so a total cut to 32 bits on its way to the file would show.
  compiler_.summaries[0].total_ops = 123456789012u;
  compiler_.summaries[0].total_cycles = 77;
  compiler_.summaries[1].total_ops = 5;
  compiler_.options.core_num = 2;
  // The same model is written twice, without and with the debug stream; the checks outside the if
  // hold for both.
  for (const bool debug : {false, true}) {
    compiler_.options.debug_info = debug ? 1 : 0;
    // The list is rebuilt for each pass; otherwise the second file would hold four segments.
    compiler_.segments.clear();
    compiler_.segments.push_back(Segment(0, {Call({1, 2}, false, 0, 0), Call({3}, false, 16, 0)}));
    compiler_.segments.push_back(Segment(1, {Call({7, 8}, true, 0, 0)}));
    const std::string file = Write();
    // The file is padded to a whole number of 64 KiB blocks.
    ASSERT_EQ(file.size() % 65536, 0u);
    ASSERT_EQ(file.substr(0, 16), "#V31qxm#########");
    // Start of the model record. Its offset fields are relative to this position, whereas the
    // field at 16 + 168 counts from byte 16 and so holds 192.
    const uint64_t r = 208;
    EXPECT_EQ(Read<uint64_t>(file, 16 + 168), r - 16);

    // Streams: three static instructions, two dynamic ones behind their two jit words.
    const uint64_t inst = r + Read<int32_t>(file, r + 164);
    EXPECT_EQ(inst, 65536u);
    EXPECT_EQ(Read<uint32_t>(file, r + 172), 24u);
    EXPECT_EQ(file.substr(inst, 24), std::string(8, '\1') + std::string(8, '\2') + std::string(8, '\3'));
    EXPECT_EQ(Read<uint32_t>(file, r + 176), ZlibCrc(file, inst, 24));
    const uint64_t dynamic = r + Read<int32_t>(file, r + 180);
    // Two jit words of 8 bytes and two instructions of 8 bytes make 32.
    EXPECT_EQ(Read<uint32_t>(file, r + 324), 32u);
    EXPECT_EQ(Read<uint64_t>(file, dynamic), 0xA007u);
    EXPECT_EQ(Read<uint64_t>(file, dynamic + 8), 0xA008u);
    // The first instruction follows the 16 bytes of jit words, and its bytes all hold 7.
    EXPECT_EQ(file[dynamic + 16], 7);
    // The checksum of the dynamic stream covers the jit words as well as the instructions.
    EXPECT_EQ(Read<uint32_t>(file, r + 184), ZlibCrc(file, dynamic, 32));
    const uint64_t params = r + Read<int32_t>(file, r + 188);
    EXPECT_EQ(params % 65536, 0u);
    EXPECT_EQ(Read<uint32_t>(file, r + 192), 48u);
    EXPECT_EQ(Read<uint32_t>(file, r + 196), ZlibCrc(file, params, 48));
    EXPECT_EQ(Read<uint32_t>(file, r + 168), 2u) << "jit words of the model";
    EXPECT_EQ(Read<uint64_t>(file, r + 328), 123456789012u) << "from the first layer summary";
    EXPECT_EQ(Read<uint64_t>(file, r + 336), 77u);
    EXPECT_EQ(file[r + 352], 2);
    EXPECT_EQ(Read<uint32_t>(file, r + 320), 0u);
    EXPECT_EQ(file[r + 356], 0);
    EXPECT_EQ(file[r + 448 + 24], 0);
    EXPECT_EQ(file.substr(r + 357, 3), "\x23\x53\x97");
    EXPECT_EQ(Read<uint32_t>(file, r + 448), kModelInfoExtendHeadMagic);
    // The extension is 1024 bytes long, with one magic word at its start and the other in its last
    // four bytes.
    EXPECT_EQ(Read<uint32_t>(file, r + 448 + 1020), kModelInfoExtendTailMagic);
    EXPECT_EQ(Read<uint32_t>(file, r + 360), 3u) << "the version record";

    // Debug: the record bytes stay counted without --debug; the region is empty then.
    const uint32_t record_bytes = Read<uint32_t>(file, r + 212);
    EXPECT_EQ(record_bytes,
              compiler_.segments[0].segment_info.debug_bytes + compiler_.segments[1].segment_info.debug_bytes);
    const uint32_t debug_size = Read<uint32_t>(file, r + 204);
    if (!debug) {
      EXPECT_EQ(debug_size, 0u);
      EXPECT_EQ(Read<uint32_t>(file, r + 208), 0u);
      EXPECT_EQ(file[r + 355], 0);
    } else {
      // The debug region is a 4-byte record size, then the records, then the names, each ended by
      // a zero byte.
      const uint64_t at = r + Read<int32_t>(file, r + 200);
      EXPECT_EQ(Read<uint32_t>(file, at), record_bytes);
      EXPECT_EQ(Read<uint32_t>(file, r + 208), ZlibCrc(file, at, debug_size));
      const std::string names = file.substr(at + 4 + record_bytes, debug_size - 4 - record_bytes);
      // The length is given explicitly because the text contains zero bytes: "no name" with its
      // terminator is 8, each of the five layer names is 18 plus 1, and one closing zero makes
      // 104.
      EXPECT_EQ(names, std::string("no name\0QXDK&Layer1&layer1\0QXDK&Layer2&layer2\0QXDK&Layer3&layer3\0"
                                   "QXDK&Layer7&layer7\0QXDK&Layer8&layer8\0\0",
                                   7 + 1 + 5 * 19 + 1));
      EXPECT_EQ(file[r + 355], 1);
    }

    // Segment entries: names, instruction starts and handle lists.
    const uint64_t segments = r + Read<int32_t>(file, r + 232);
    EXPECT_EQ(Read<uint32_t>(file, r + 236), 2u);
    for (uint32_t k = 0; k < 2; ++k) {
      // Segment entries are 72 bytes apart. Offsets stored in an entry count from the entry itself
      // and not from the model record, so moving an entry changes them.
      const uint64_t e = segments + 72 * k;
      EXPECT_EQ(std::string(file.c_str() + e + Read<int32_t>(file, e)), "net_segment_" + std::to_string(k));
      EXPECT_EQ(e + Read<int32_t>(file, e + 4), r);
      const uint64_t calls = e + Read<int32_t>(file, e + 56);
      // Function call entries are 1208 bytes and lie in segment order, so segment 1 starts after
      // the two calls of segment 0.
      EXPECT_EQ(calls, r + Read<int32_t>(file, r + 240) + (k == 0 ? 0 : 2 * 1208));
    }
    EXPECT_EQ(segments + Read<int32_t>(file, segments + 16), inst) << "a static segment starts in the instructions";
    EXPECT_EQ(segments + 72 + Read<int32_t>(file, segments + 72 + 16), dynamic + 16)
        << "an all-dynamic one after the jit words";
    EXPECT_EQ(Read<uint32_t>(file, segments + 72 + 20), 2u);
    const uint64_t calls = r + Read<int32_t>(file, r + 240);
    // The offset is relative to the second call's own entry and leads past the 16 bytes of the
    // first call's two instructions.
    EXPECT_EQ(calls + 1208 + Read<int32_t>(file, calls + 1208), inst + 16) << "the second call of segment 0";
    EXPECT_EQ(calls + 2 * 1208 + Read<int32_t>(file, calls + 2 * 1208), dynamic + 16);
    EXPECT_EQ(file[calls + 2 * 1208 + 1204], 1);
    // The list of call extensions is found from the model extension at r + 448, and each one takes
    // 1024 bytes; the tail checked below belongs to the second call.
    const uint64_t call_extends = r + 448 + Read<int32_t>(file, r + 448 + 20);
    EXPECT_EQ(Read<uint32_t>(file, call_extends), kFunccallInfoExtendHeadMagic);
    EXPECT_EQ(Read<uint32_t>(file, call_extends + 1024 + 1020), kFunccallInfoExtendTailMagic);

    // Features: the input and the output, then the segments' lists and the stage region.
    EXPECT_EQ(Read<uint32_t>(file, r + 228), 2u);
    // Two handles for the model's input and output, one input and one output for each of the two
    // segments, and one for the stage region: 7.
    EXPECT_EQ(Read<uint32_t>(file, r + 220), 2u + 2 * 2 + 1) << "one stage list for both segments";
    EXPECT_EQ(Read<uint32_t>(file, r + 448 + 16), 1u);
    const uint64_t handles = r + Read<int32_t>(file, r + 216);
    // Handles are 8 bytes, so segment 0's lists begin after the model's two.
    EXPECT_EQ(segments + Read<int32_t>(file, segments + 40), handles + 16);
    EXPECT_EQ(Read<uint64_t>(file, handles + 16 + 8), 1u) << "segment 0 writes the output";
    const uint64_t strings = r + Read<int32_t>(file, r + 256);
    EXPECT_EQ(std::string(file.c_str() + r + Read<int32_t>(file, r + 140)), "qxdk-cc -m a.json -o net.qxm")
        << "the thread count is not stored";
    EXPECT_EQ(std::string(file.c_str() + strings), "net");
  }
}

TEST_F(PackedModelWriterTest, EachSegmentsArgumentWordsAreItsTable) {
  // A segment without words, then one with a CPU operator's three parameter words, then one
  // with two: each entry points at its own words, which the runtime reads as its parameters.
  compiler_.segments.push_back(Segment(0, {Call({1}, false, 0, 0)}));
  compiler_.segments.push_back(Segment(1, {}));
  compiler_.segments.back().args = {1, 0xFFFFFFF6u, 7};
  compiler_.segments.push_back(Segment(2, {Call({2}, false, 0, 0)}));
  compiler_.segments.back().args = {9, 10};
  const std::string file = Write();
  const uint64_t r = 208;
  const uint64_t segments = r + Read<int32_t>(file, r + 232);
  const std::vector<std::vector<uint32_t>> want = {{}, {1, 0xFFFFFFF6u, 7}, {9, 10}};
  for (uint32_t k = 0; k < 3; ++k) {
    const uint64_t e = segments + 72 * k;
    // The size is in bytes, so three words give 12. It is asserted first, because the loop below
    // reads as many words as are wanted.
    ASSERT_EQ(Read<uint32_t>(file, e + 68), 4 * want[k].size()) << k;
    const uint64_t words = e + Read<int32_t>(file, e + 64);
    for (size_t i = 0; i < want[k].size(); ++i) EXPECT_EQ(Read<uint32_t>(file, words + 4 * i), want[k][i]) << k;
  }
}

// The argument words of a segment are its table in zone 11, reached from its entry: a CPU
// operator's parameters, or the partition table of a dynamic segment, whose unit and largest N
// are the cache unit and bound of its extension.
TEST_F(PackedModelWriterTest, SegmentArgumentsAreItsTableInTheTableWords) {
  CodegenState cpu = Segment(0, {});
  cpu.cpu_operator = 8;
  cpu.args = {3, 0x11223344u, 9};
  // Two calls of one 8-byte instruction each, which gives the 16 bytes named in the partition
  // table below.
  CodegenState dynamic = Segment(1, {Call({7}, true, 0, 0), Call({8}, true, 8, 0)});
  dynamic.dynamic_batch = 1;
  dynamic.dynamic_n_resolved = 1;
  dynamic.dynamic_n_index = 0;
  dynamic.max_dynamic_n = 4;
  dynamic.dynamic_n_unit = 2;
  dynamic.args = {1, 16, 40, 41};  // one partition: its bytes, then the time of each call
  CodegenState plain = Segment(2, {Call({1}, false, 0, 0)});
  // The list takes copies, so cpu.args and dynamic.args can still serve as the expected words
  // after the write.
  compiler_.segments = {cpu, dynamic, plain};
  const std::string file = Write();
  const uint64_t r = 208;
  const uint64_t segments = r + Read<int32_t>(file, r + 232);
  // Segment extensions are 260 bytes apart, and their list is located from the model extension.
  const uint64_t extends = r + 448 + Read<int32_t>(file, r + 448 + 8);
  const uint64_t tables = r + Read<int32_t>(file, r + 264);
  const uint64_t tables_end = tables + Read<uint32_t>(file, r + 268);
  const std::vector<std::vector<uint32_t>> want = {cpu.args, dynamic.args, {}};
  for (uint32_t k = 0; k < 3; ++k) {
    const uint64_t e = segments + 72 * k;
    const uint32_t bytes = Read<uint32_t>(file, e + 68);
    ASSERT_EQ(bytes, 4 * want[k].size()) << k;
    const uint64_t at = e + Read<int32_t>(file, e + 64);
    // Finding the right words is not enough: they also have to lie inside the table zone, between
    // its start and its stated size.
    EXPECT_GE(at, tables) << k;
    EXPECT_LE(at + bytes, tables_end) << k;
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < want[k].size(); ++i) words.push_back(Read<uint32_t>(file, at + 4 * i));
    EXPECT_EQ(words, want[k]) << k;
  }
  const uint64_t dynamic_extend = extends + 260;
  EXPECT_EQ(Read<uint32_t>(file, dynamic_extend + 28), 1u) << "controlled by one dynamic N";
  EXPECT_EQ(Read<uint32_t>(file, dynamic_extend + 36), 2u) << "cache unit";
  EXPECT_EQ(Read<uint32_t>(file, dynamic_extend + 40), 4u) << "cache bound";
  // The plain segment at index 2 has no cache unit, so the dynamic segment's value must not leak
  // into its extension.
  EXPECT_EQ(Read<uint32_t>(file, extends + 2 * 260 + 36), 0u);
}

TEST_F(PackedModelWriterTest, TheThreadCountAndTheRunDoNotReachTheBytes) {
  std::vector<std::string> files;
  // Short and long form, joined to the number and apart from it. The texts differ in length, so a
  // stored one would shift the bytes behind it.
  for (const char* jobs : {"-j 1", "--jobs 16", "-j16", "--jobs=4"}) {
    compiler_.options.origin_cmd = std::string("qxdk-cc -m a.json ") + jobs + " -o net.qxm";
    // Without this each file would hold the segments of the earlier rounds too, and the files
    // would differ for that reason.
    compiler_.segments.clear();
    compiler_.segments.push_back(Segment(0, {Call({1, 2}, false, 0, 0)}));
    compiler_.segments.push_back(Segment(1, {Call({7}, true, 0, 0)}));
    files.push_back(Write());
  }
  for (const std::string& file : files) EXPECT_TRUE(file == files[0]);
}

TEST_F(PackedModelWriterTest, AMixedSegmentIsRefused) {
  compiler_.segments.push_back(Segment(0, {Call({1}, true, 0, 0), Call({2}, false, 8, 0)}));
  EXPECT_DEATH(Write(),
               testsupport::RegexEscape(
                   "internal error: Find a segment has both dynamic and static TNX instructions, this is unsupported "
                   "in runtime."));
  // The write above ran in a child process but in the same directory, so a file it had started
  // would be visible here.
  EXPECT_EQ(ReadTestFile(compiler_.options.output_file), "");
}

TEST_F(PackedModelWriterTest, OnlyTheCompilerCommandLineWrites) {
  compiler_.segments.push_back(Segment(0, {Call({1}, false, 0, 0)}));
  // With this value the writer returns without an error and without a file.
  compiler_.options.parsed = 3;
  compiler_.WritePackedModel(std::vector<uint8_t>(16, 1));
  EXPECT_EQ(ReadTestFile(compiler_.options.output_file), "");
}

TEST_F(PackedModelWriterTest, AnUnwritablePathStopsWithoutAFile) {
  compiler_.segments.push_back(Segment(0, {Call({1}, false, 0, 0)}));
  // The directory "missing" is never created, so opening the file fails. This is a user error with
  // exit code 2, unlike the internal error of a mixed segment.
  compiler_.options.output_file = dir_.File("missing/net.qxm");
  EXPECT_EXIT(Write(), ::testing::ExitedWithCode(2),
              "^ERROR: can not open " + testsupport::RegexEscape(dir_.File("missing/net.qxm")) +
                  " for writing. No such file or directory\n$");
}

}  // namespace
}  // namespace qxdk

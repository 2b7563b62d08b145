// The sample compiled for doraq and velna2, each file then changed in one byte of its model record
// (no checksum covers the records, so every checksum stays right): the runtime's two loads refuse
// what a run cannot use with the "illegal QXM" status, and qxdk-sim ends either on that refusal
// or with the simulator's own message and status, never past a buffer or in a crash. A few
// cases change a word of the instruction stream instead, with its checksum set right, also on
// velna.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "runtime/base/crc32.h"
#include "runtime/base/current_march.h"
#include "runtime/base/global_config.h"
#include "runtime/base/status.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "testsupport/child_process.h"
#include "testsupport/qxm/packed_models.h"
#include "testsupport/scoped_temp_dir.h"
#include "tools/runner/runner_main.h"
#include "tools/sim/simulator_main.h"

namespace qxdk {
namespace {

using packed_test::FeatureOffsetIn;
using packed_test::FuncallOffsetIn;
using packed_test::Get;
using packed_test::Put;
using packed_test::SegmentOffsetIn;

constexpr const char* kMarches[] = {"doraq", "velna2"};

class OneByteFaultsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir;
    for (const char* march : kMarches) {
      const ChildResult compiled =
          RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                         {"qxdk-cc", "--framework", "qxir", "--model", QXDK_SOURCE_DIR "/samples/demo_net.qxir",
                          "--march", march, "-o", Compiled(march), "--input-layout", "NHWC", "-O3", "-j", "1"});
      ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
    }
    std::string input(32 * 32 * 3, '\0');
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 37 % 251);
    WriteTestFile(dir_->File("input.bin"), input);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The model is named after its file, as the sample's run expects.
  static std::string Compiled(const std::string& march) {
    std::filesystem::create_directories(dir_->File(march));
    return dir_->File(march + "/demo_net.qxm");
  }
  static std::vector<uint8_t> Bytes(const std::string& march) {
    const std::string text = ReadTestFile(Compiled(march));
    return std::vector<uint8_t>(text.begin(), text.end());
  }

  // The compiled file of `march` with `change` made to it, written as `name`; the change must
  // touch one byte alone.
  static std::string Changed(const std::string& march, const std::string& name,
                             const std::function<void(std::vector<uint8_t>&)>& change) {
    const std::vector<uint8_t> good = Bytes(march);
    std::vector<uint8_t> bytes = good;
    change(bytes);
    size_t differing = 0;
    for (size_t i = 0; i < bytes.size(); ++i) differing += bytes[i] != good[i];
    EXPECT_EQ(differing, 1u) << name;
    const std::string path = dir_->File(march + "_" + name + ".qxm");
    WriteTestFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }

  // qxdk-sim on `model` with the sample's input, in a child.
  static ChildResult Sim(const std::string& model, const std::string& out) {
    const std::string folder = dir_->File(out);
    std::filesystem::create_directories(folder);
    // The child runs as a new process would, whatever march the loads of this one fixed.
    __atomic_store_n(&g_qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_SEQ_CST);
    return RunMainInChild(SimulatorMain,
                          {"qxdk-sim", "-f", model, "-n", "demo_net", "-o", folder, "-i", dir_->File("input.bin")});
  }

  // The verifier (the runners' main over the emulated driver) on `model` with the sample's input,
  // in a child.
  static ChildResult Verify(const std::string& model, const std::string& out) {
    const std::string folder = dir_->File(out + "_verifier");
    std::filesystem::create_directories(folder);
    __atomic_store_n(&g_qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_SEQ_CST);
    return RunMainInChild(runnerMain, {"qxdk-model-verifier", "-f", model, "-n", "demo_net", "-o", folder, "-i",
                                       dir_->File("input.bin")});
  }

  // The verifier ends on the runners' fatal check of the refused load: the status name, then abort.
  static void ExpectVerifierRefusesTheLoad(const std::string& model, const std::string& out) {
    const ChildResult run = Verify(model, out);
    EXPECT_EQ(run.signal, SIGABRT) << run.output;
    EXPECT_NE(run.output.find("qxrtErrorIllegalQXM\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Model Input Info"), std::string::npos) << run.output;
  }

  static ScopedTempDir* dir_;
};
ScopedTempDir* OneByteFaultsTest::dir_ = nullptr;

// A u32 field of the file at `at` becomes `value(old)`.
std::function<void(std::vector<uint8_t>&)> SetWord(std::function<size_t(const std::vector<uint8_t>&)> at,
                                                   std::function<uint32_t(uint32_t)> value) {
  return [at, value](std::vector<uint8_t>& bytes) {
    const size_t where = at(bytes);
    Put<uint32_t>(bytes, where, value(Get<uint32_t>(bytes, where)));
  };
}

size_t InputField(const std::vector<uint8_t>& bytes, size_t field) { return FeatureOffsetIn(bytes, 0, 0) + field; }

TEST_F(OneByteFaultsTest, RecordsThatCannotRunAreRefusedByBothLoadsAndTheSimulator) {
  struct Fault {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  const Fault faults[] = {
      // The byte size of the input stays: the padding would write past the buffer it sizes.
      {"aligned_w_past_the_size",
       SetWord([](const auto& b) { return InputField(b, offsetof(FeatureInfo, aligned_dims) + 8); },
               [](uint32_t w) { return w + 2; })},
      {"aligned_c_past_the_size",
       SetWord([](const auto& b) { return InputField(b, offsetof(FeatureInfo, aligned_dims) + 12); },
               [](uint32_t c) { return c + 4096; })},
      // A byte size far above what the aligned elements take: qxdk-sim would allocate, fill and
      // dump about 1.6 GB for an input of a few kilobytes.
      {"size_far_above_the_aligned", SetWord([](const auto& b) { return InputField(b, offsetof(FeatureInfo, size_c)); },
                                             [](uint32_t size) { return size | 0x60000000u; })},
      // A valid height above the aligned one: a random input of about 400 GB.
      {"valid_h_above_the_aligned",
       SetWord([](const auto& b) { return InputField(b, offsetof(FeatureInfo, valid_dims) + 4); },
               [](uint32_t h) { return h | 0xFF000000u; })},
      // No program prepares an input of another source than DDR, the resizer or the pyramid.
      {"input_source_past_the_pyramid",
       SetWord([](const auto& b) { return InputField(b, offsetof(FeatureInfo, input_source)); },
               [](uint32_t) { return 3u; })},
      // The drivers take the march from the record: a record of another march than the file's.
      {"record_of_another_march",
       SetWord([](const auto& b) { return packed_test::RecordOffsetIn(b, 0) + offsetof(ModelRecord, march); },
               [](uint32_t march) { return march ^ 0x01u; })},
      // A run instance could never get past the segment.
      {"segment_without_calls",
       SetWord([](const auto& b) { return SegmentOffsetIn(b, 0, 0) + offsetof(SegmentInfo, funccall_count); },
               [](uint32_t) { return 0u; })},
  };
  for (const char* march : kMarches) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(march) + " " + fault.name);
      const std::string path = Changed(march, fault.name, fault.change);
      const std::string text = ReadTestFile(path);
      qxrt_qxm_handle_t qxm = 1;
      // The loads of this process may be of either generation.
      __atomic_store_n(&g_qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_SEQ_CST);
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(qxrtVerifyQXM(text.data()), qxrtSuccess) << "every checksum is right";
      EXPECT_EQ(qxrtLoadQXMFromAddr(&qxm, text.data(), text.size()), qxrtErrorIllegalQXM);
      EXPECT_EQ(qxrtLoadQXMFromFile(&qxm, path.c_str()), qxrtErrorIllegalQXM);
      ::testing::internal::GetCapturedStderr();
      const ChildResult run = Sim(path, std::string(march) + "_" + fault.name);
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_NE(run.output.find("qxrtErrorIllegalQXM\n"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("Stack Trace"), std::string::npos) << run.output;
      ExpectVerifierRefusesTheLoad(path, std::string(march) + "_" + fault.name);
    }
    // The file as the compiler wrote it runs, in both programs.
    const ChildResult good = Sim(Compiled(march), std::string(march) + "_good");
    EXPECT_EQ(good.exit_code, 0) << good.output;
    const ChildResult verified = Verify(Compiled(march), std::string(march) + "_good");
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
  }
}

// The dynamic-N values a run keeps are numbered by the model's groups of features of one N, so
// every index a file holds is below the model's number of feature entries. An index at or past
// that number, in a feature entry, in a segment controlled by one dynamic N or in a register that
// follows one, is refused by both loads (a run would otherwise keep a value for every index up to
// it: about 2 GB for the largest), and qxdk-sim ends on the "illegal QXM" status; the last entry's
// index loads, on both generations.
TEST_F(OneByteFaultsTest, DynamicNIndicesFromTheFeatureCountOnAreRefusedByBothLoads) {
  const auto feature_count = [](const std::vector<uint8_t>& b) {
    return Get<uint32_t>(b, packed_test::RecordOffsetIn(b, 0) + offsetof(ModelRecord, feature_info_count));
  };
  const auto segment_extend = [](const std::vector<uint8_t>& b) {
    const size_t record = packed_test::RecordOffsetIn(b, 0);
    EXPECT_EQ(Get<uint32_t>(b, record + offsetof(ModelRecord, extend.head_magic)), kModelInfoExtendHeadMagic);
    return record + kModelInfoExtendStart +
           Get<int32_t>(b, record + offsetof(ModelRecord, extend.segment_extends_offset));
  };
  // The first register slot of the first call that the compiler left empty.
  const auto empty_slot = [](const std::vector<uint8_t>& b) {
    const size_t call = FuncallOffsetIn(b, 0, 0, 0);
    for (uint32_t r = 0; r < 32; ++r) {
      const size_t at = call + offsetof(FunccallInfo, registers) + r * sizeof(FunccallRegisterSlot);
      if (Get<uint32_t>(b, at) == 0) return at;
    }
    ADD_FAILURE() << "no empty register";
    return size_t{0};
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    int32_t status;
  };
  const Case cases[] = {
      {"input_index_of_the_last_feature",
       [&](std::vector<uint8_t>& b) {
         Put<int32_t>(b, InputField(b, offsetof(FeatureInfo, dynamic_n_index)),
                      static_cast<int32_t>(feature_count(b)) - 1);
       },
       qxrtSuccess},
      {"input_index_of_the_feature_count",
       [&](std::vector<uint8_t>& b) {
         Put<int32_t>(b, InputField(b, offsetof(FeatureInfo, dynamic_n_index)), static_cast<int32_t>(feature_count(b)));
       },
       qxrtErrorIllegalQXM},
      {"input_index_far_past_the_features",
       [&](std::vector<uint8_t>& b) {
         Put<int32_t>(b, InputField(b, offsetof(FeatureInfo, dynamic_n_index)), 0x7F000000);
       },
       qxrtErrorIllegalQXM},
      {"segment_controlled_by_the_feature_count",
       [&](std::vector<uint8_t>& b) {
         const size_t e = segment_extend(b);
         Put<uint32_t>(b, e + offsetof(SegmentInfoExtend, single_dynamic_n), 1);
         Put<int32_t>(b, e + offsetof(SegmentInfoExtend, dynamic_n_index), static_cast<int32_t>(feature_count(b)));
       },
       qxrtErrorIllegalQXM},
      {"segment_controlled_by_an_index_far_past_the_features",
       [&](std::vector<uint8_t>& b) {
         const size_t e = segment_extend(b);
         Put<uint32_t>(b, e + offsetof(SegmentInfoExtend, single_dynamic_n), 1);
         Put<int32_t>(b, e + offsetof(SegmentInfoExtend, dynamic_n_index), 0x7F000000);
       },
       qxrtErrorIllegalQXM},
      {"register_following_the_feature_count",
       [&](std::vector<uint8_t>& b) {
         const size_t slot = empty_slot(b);
         Put<uint32_t>(b, slot + offsetof(FunccallRegisterSlot, type), 14);
         Put<uint32_t>(b, slot + offsetof(FunccallRegisterSlot, a), feature_count(b));
       },
       qxrtErrorIllegalQXM},
  };
  for (const char* march : kMarches) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(march) + " " + c.name);
      std::vector<uint8_t> bytes = Bytes(march);
      c.change(bytes);
      const std::string path = dir_->File(std::string(march) + "_" + c.name + ".qxm");
      WriteTestFile(path, std::string(bytes.begin(), bytes.end()));
      qxrt_qxm_handle_t qxm = 1;
      __atomic_store_n(&g_qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_SEQ_CST);
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(qxrtVerifyQXM(bytes.data()), qxrtSuccess) << "every checksum is right";
      const int32_t from_memory = qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size());
      if (from_memory == qxrtSuccess) {
        EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
      }
      const int32_t from_file = qxrtLoadQXMFromFile(&qxm, path.c_str());
      if (from_file == qxrtSuccess) {
        EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
      }
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(from_memory, c.status);
      EXPECT_EQ(from_file, c.status);
      if (c.status == qxrtSuccess) continue;
      const ChildResult run = Sim(path, std::string(march) + "_" + c.name);
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_NE(run.output.find("qxrtErrorIllegalQXM\n"), std::string::npos) << run.output;
      ExpectVerifierRefusesTheLoad(path, std::string(march) + "_" + c.name);
    }
  }
}

// A call that claims more instruction words than its region holds: the fetch check stops the run
// with its message and status 2 on both generations, from the simulation's worker thread.
TEST_F(OneByteFaultsTest, AnInstructionCountPastTheRegionStopsTheFetchWithStatusTwo) {
  for (const char* march : kMarches) {
    SCOPED_TRACE(march);
    const std::string path =
        Changed(march, "instruction_count",
                SetWord([](const auto& b) { return FuncallOffsetIn(b, 0, 0, 0) + offsetof(FunccallInfo, inst_count); },
                        [](uint32_t count) { return count + 0x10000; }));
    for (const ChildResult& run : {Sim(path, std::string(march) + "_instruction_count"),
                                   Verify(path, std::string(march) + "_instruction_count")}) {
      EXPECT_EQ(run.exit_code, 2) << run.output;
      EXPECT_NE(run.output.find("\nERROR: Inst access invalid memory region\n"), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("terminate"), std::string::npos) << run.output;
    }
  }
}

// A register slot of the call that changed its type: made empty, its stores (output) or loads
// (input) address device memory of no region; naming an input in place of the output, its stores
// go to a region that may only be read. The simulator's access check refuses the first such
// access with its message before any byte moves, on both generations, in qxdk-sim and in the
// verifier, whose emulated driver derives the run's regions from the run instance of the records.
TEST_F(OneByteFaultsTest, ARegisterThatNamesNoRegionItMayUseIsRefusedByTheAccessCheck) {
  struct Case {
    const char* name;
    uint32_t type;  ///< the slot's type as compiled: 1 an input, 2 the output
    uint32_t changed;
  };
  const Case cases[] = {
      {"empty_output_register", 2, 0},
      {"output_register_naming_the_input", 2, 1},
      {"empty_input_register", 1, 0},
  };
  for (const char* march : kMarches) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(march) + " " + c.name);
      const auto slot = [&c](const std::vector<uint8_t>& b) {
        const size_t call = FuncallOffsetIn(b, 0, 0, 0);
        for (uint32_t r = 0; r < 12; ++r) {
          const size_t at = call + offsetof(FunccallInfo, registers) + r * sizeof(FunccallRegisterSlot);
          if (Get<uint32_t>(b, at) == c.type) return at;
        }
        ADD_FAILURE() << "no register of type " << c.type;
        return size_t{0};
      };
      const std::string path = Changed(march, c.name, SetWord(slot, [&c](uint32_t) { return c.changed; }));
      const std::string out = std::string(march) + "_" + c.name;
      for (const ChildResult& run : {Sim(path, out), Verify(path, out)}) {
        EXPECT_EQ(run.signal, SIGABRT) << run.output;
        EXPECT_NE(run.output.find("\nInstruction error detected\n"), std::string::npos) << run.output;
      }
    }
  }
}

// The call's output register slot made a literal (type 12) of a value that is no device address,
// on the first generation, whose descriptors hold every register as a device address: the
// emulated driver refuses the submission with its invalid-address status (40), and qxdk-sim ends
// on that failure instead of an internal error and std::terminate.
TEST_F(OneByteFaultsTest, ALiteralRegisterOnTheFirstGenerationFailsTheSubmission) {
  const char* march = "velna2";
  std::vector<uint8_t> bytes = Bytes(march);
  const size_t call = FuncallOffsetIn(bytes, 0, 0, 0);
  size_t output_slot = 0;
  for (uint32_t r = 0; r < 12 && output_slot == 0; ++r) {
    const size_t at = call + offsetof(FunccallInfo, registers) + r * sizeof(FunccallRegisterSlot);
    if (Get<uint32_t>(bytes, at) == 2) output_slot = at;
  }
  ASSERT_NE(output_slot, 0u) << "no output register";
  Put<uint32_t>(bytes, output_slot, 12);
  Put<uint32_t>(bytes, output_slot + offsetof(FunccallRegisterSlot, a), 0x40);
  const std::string path = dir_->File(std::string(march) + "_literal_register.qxm");
  WriteTestFile(path, std::string(bytes.begin(), bytes.end()));
  const ChildResult run = Sim(path, std::string(march) + "_literal_register");
  EXPECT_NE(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("cnn set fc failed. return val = 40"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("internal error"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("terminate"), std::string::npos) << run.output;
  // The runners end on the failed submission with their submission-failure status.
  const ChildResult verified = Verify(path, std::string(march) + "_literal_register");
  EXPECT_EQ(verified.exit_code, 8) << verified.output;
  EXPECT_NE(verified.output.find("cnn set fc failed. return val = 40"), std::string::npos) << verified.output;
  EXPECT_EQ(verified.output.find("internal error"), std::string::npos) << verified.output;
}

// One word of the first generation's instruction stream changed in two bytes, the region's
// checksum set to the bytes it then holds: the SetFeature or SetOutput word that the first
// convolution (pooling, ROI resize) takes gives it a feature or an output far larger than the SRAM.
// qxdk-sim and the verifier end with the message that names the instruction, the operand and the
// word, status 2, before any buffer of the operand's size is made: the feature's read once sized
// its buffer and the position list of its SRAM walk from the word, several gigabytes, and ran out
// of memory. The children run in a 2 GiB address space, which a run that still made such buffers
// would exceed.
TEST_F(OneByteFaultsTest, AnOperandLargerThanTheSramEndsTheRunBeforeItsBuffersAreMade) {
  constexpr uint32_t kConv = 37, kPooling = 38, kRoiResize = 40, kSetFeature = 3, kSetOutput = 5;
  struct Case {
    const char* name;
    const char* march;
    uint32_t opcode;  ///< the word changed: the last of this opcode before the first of `before`
    uint32_t before;
    uint8_t byte_a, byte_b;
    const char* message;
  };
  const Case cases[] = {
      {"velna2_conv_feature_past_the_sram", "velna2", kSetFeature, kConv, 4, 6,
       "\nERROR: the feature of the Conv instruction, 1x2048x1056x512 of 8-bit elements as its SetFeature word sets "
       "it, takes more than the 1310720 bytes of SRAM: the instruction stream is corrupt\n"},
      {"velna2_conv_output_past_the_sram", "velna2", kSetOutput, kConv, 5, 6,
       "\nERROR: the output of the Conv instruction, 1x2048x4096x16 of 8-bit elements as its SetOutput word sets it, "
       "takes more than the 1310720 bytes of SRAM"},
      {"velna_conv_feature_past_the_sram", "velna", kSetFeature, kConv, 4, 6,
       "\nERROR: the feature of the Conv instruction, 1x2048x1056x512 of 8-bit elements as its SetFeature word sets "
       "it, takes more than the 655360 bytes of SRAM"},
      {"velna2_pooling_input_past_the_sram", "velna2", kSetFeature, kPooling, 4, 6,
       "\nERROR: the input of the Pooling instruction, .* as its SetFeature word sets it, takes more than the 1310720 "
       "bytes of SRAM"},
      {"velna2_roi_resize_input_past_the_sram", "velna2", kSetFeature, kRoiResize, 4, 6,
       "\nERROR: the input of the RoiResize instruction, 1x2017x1048x512 of 8-bit elements as its SetFeature word "
       "sets it, takes more than the 1310720 bytes of SRAM"},
  };
  const auto in_small_address_space = [](int (*main)(int, char**)) {
    return [main](int argc, char** argv) {
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizers reserve more address space than the limit
      const rlimit limit{rlim_t{2} << 30, rlim_t{2} << 30};
      if (setrlimit(RLIMIT_AS, &limit) != 0) return 126;
#endif
      return main(argc, argv);
    };
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string compiled = Compiled(c.march);
    if (!std::filesystem::exists(compiled)) {
      const ChildResult compile =
          RunMainInChild([](int argc, char** argv) { return RunCompileDriver(argc, argv).status; },
                         {"qxdk-cc", "--framework", "qxir", "--model", QXDK_SOURCE_DIR "/samples/demo_net.qxir",
                          "--march", c.march, "-o", compiled, "--input-layout", "NHWC", "-O3", "-j", "1"});
      ASSERT_EQ(compile.exit_code, 0) << compile.output;
    }
    std::vector<uint8_t> bytes = Bytes(c.march);
    const size_t record = packed_test::RecordOffsetIn(bytes, 0);
    const size_t region = record + Get<int32_t>(bytes, record + offsetof(ModelRecord, inst_offset));
    const uint32_t size = Get<uint32_t>(bytes, record + offsetof(ModelRecord, inst_size));
    size_t word = 0;
    bool found = false;
    for (size_t at = region; at + 8 <= region + size; at += 8) {
      const uint32_t opcode = static_cast<uint32_t>(Get<uint64_t>(bytes, at) >> 58);
      if (opcode == c.before) break;
      if (opcode == c.opcode) {
        word = at;
        found = true;
      }
    }
    ASSERT_TRUE(found) << "no word of opcode " << c.opcode << " before the first of opcode " << c.before;
    bytes[word + c.byte_a] = 0xFF;
    bytes[word + c.byte_b] = 0xFF;
    Put<uint32_t>(bytes, record + offsetof(ModelRecord, inst_crc), Crc32(bytes.data() + region, size));
    const std::string path = dir_->File(std::string(c.name) + ".qxm");
    WriteTestFile(path, std::string(bytes.begin(), bytes.end()));
    const std::string folder = dir_->File(c.name);
    std::filesystem::create_directories(folder);
    const std::vector<std::string> args = {"-f", path, "-n", "demo_net", "-o", folder, "-i", dir_->File("input.bin")};
    const auto with = [&args](const char* program) {
      std::vector<std::string> words = {program};
      words.insert(words.end(), args.begin(), args.end());
      return words;
    };
    __atomic_store_n(&g_qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_SEQ_CST);
    const ChildResult simulated = RunMainInChild(in_small_address_space(SimulatorMain), with("qxdk-sim"));
    const ChildResult verified = RunMainInChild(in_small_address_space(runnerMain), with("qxdk-model-verifier"));
    for (const ChildResult* run : {&simulated, &verified}) {
      EXPECT_EQ(run->signal, 0) << run->output;
      EXPECT_EQ(run->exit_code, 2) << run->output;
      EXPECT_TRUE(std::regex_search(run->output, std::regex(c.message))) << run->output;
      EXPECT_EQ(run->output.find("bad_alloc"), std::string::npos) << run->output;
    }
  }
}

// The record's instruction region moved by one byte or by one word, its checksum set to the bytes
// it then covers: the function calls' instructions are no longer whole words of the region, and
// both loads refuse the file, so qxdk-sim ends on the "illegal QXM" status on both generations
// instead of decoding words the compiler never wrote.
TEST_F(OneByteFaultsTest, CallsOutsideTheInstructionRegionAreRefusedByBothLoads) {
  for (const char* march : kMarches) {
    for (const int32_t shift : {-1, -8}) {
      SCOPED_TRACE(std::string(march) + " " + std::to_string(shift));
      std::vector<uint8_t> bytes = Bytes(march);
      const size_t record = packed_test::RecordOffsetIn(bytes, 0);
      const size_t offset_at = record + offsetof(ModelRecord, inst_offset);
      Put<int32_t>(bytes, offset_at, Get<int32_t>(bytes, offset_at) + shift);
      const size_t region = record + Get<int32_t>(bytes, offset_at);
      const uint32_t size = Get<uint32_t>(bytes, record + offsetof(ModelRecord, inst_size));
      Put<uint32_t>(bytes, record + offsetof(ModelRecord, inst_crc), Crc32(bytes.data() + region, size));
      const std::string path = dir_->File(std::string(march) + "_region" + std::to_string(-shift) + ".qxm");
      WriteTestFile(path, std::string(bytes.begin(), bytes.end()));
      const std::string text = ReadTestFile(path);
      qxrt_qxm_handle_t qxm = 1;
      __atomic_store_n(&g_qxrt_global_config.march, QXRT_MARCH_UNKNOWN, __ATOMIC_SEQ_CST);
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(qxrtVerifyQXM(text.data()), qxrtSuccess) << "every checksum is right";
      EXPECT_EQ(qxrtLoadQXMFromAddr(&qxm, text.data(), text.size()), qxrtErrorIllegalQXM);
      EXPECT_EQ(qxrtLoadQXMFromFile(&qxm, path.c_str()), qxrtErrorIllegalQXM);
      ::testing::internal::GetCapturedStderr();
      const ChildResult run = Sim(path, std::string(march) + "_region" + std::to_string(-shift));
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_NE(run.output.find("qxrtErrorIllegalQXM\n"), std::string::npos) << run.output;
      ExpectVerifierRefusesTheLoad(path, std::string(march) + "_region" + std::to_string(-shift));
    }
  }
}

// The output's entry names the intermediate region, which the sample does not have: the run goes
// through, and the output's dump ends on the runtime's refusal of an address outside what the run
// instance owns, on both generations, instead of copying from device address 0.
TEST_F(OneByteFaultsTest, AnOutputOutsideTheRunsRegionsIsRefusedWhenItIsRead) {
  for (const char* march : kMarches) {
    SCOPED_TRACE(march);
    ASSERT_EQ(Get<uint32_t>(Bytes(march), packed_test::RecordOffsetIn(Bytes(march), 0) +
                                              offsetof(ModelRecord, intermediate_region_size)),
              0u);
    const auto output_region = [](const std::vector<uint8_t>& b) {
      const size_t record = packed_test::RecordOffsetIn(b, 0);
      const size_t outputs = record + Get<int32_t>(b, record + offsetof(ModelRecord, outputs_offset));
      return FeatureOffsetIn(b, 0, Get<uint32_t>(b, outputs)) + offsetof(FeatureInfo, region_type);
    };
    const std::string path = Changed(march, "output_region", SetWord(output_region, [](uint32_t region) {
                                       EXPECT_EQ(region, 2u);
                                       return 3u;
                                     }));
    const ChildResult run = Sim(path, std::string(march) + "_output_region");
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("qxrtErrorInvalidFeatureHandle"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("internal error"), std::string::npos) << run.output;
    // The runners' fatal check of the dump: the status name, then abort.
    const ChildResult verified = Verify(path, std::string(march) + "_output_region");
    EXPECT_EQ(verified.signal, SIGABRT) << verified.output;
    EXPECT_NE(verified.output.find("qxrtErrorInvalidFeatureHandle"), std::string::npos) << verified.output;
    EXPECT_EQ(verified.output.find("internal error"), std::string::npos) << verified.output;
  }
}

}  // namespace
}  // namespace qxdk

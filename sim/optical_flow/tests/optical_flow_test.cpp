// The optical-flow unit model: creation and its lines, the function-call words, the engine's
// checks and loops, the transfers, the partition, the arithmetic helpers and the tracking of a
// shifted image pair from end to end. Every run is a child process: the stage registers and the
// embedded-program line are process-wide.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sim/image_units/qxsim.h"
#include "sim/optical_flow/optical_flow_unit.h"
#include "sim/optical_flow/tests/optical_flow_test_support.h"

namespace qxsim_of {
namespace {

using testing::AppendRecord;
using testing::CallConfig;
using testing::Chain;
using testing::CloseChain;
using ::testing::HasSubstr;
using testing::InChild;
using testing::InitConfig;
using testing::MakePyramid;
using testing::Pyramid;

// The cast only holds for a handle that qxsimOpticalFlowInitVorlek has filled in and that has not
// been released, because it reads the unit's memory directly.
OpticalFlowUnit& U(qxsim_handle_t h) { return *reinterpret_cast<OpticalFlowUnit*>(h); }

// The opcode fills the top five bits, 123 to 127, and `fields` sets the single bit below them.
// Opcode 23 (binary 10111) thus makes the top byte 0xB8, which is the word the invalid-instruction
// test expects to see printed.
Word128 Instruction(uint32_t opcode, uint32_t fields = 0) {
  Word128 w;
  WriteField(w, 123, 5, opcode);
  WriteField(w, 122, 1, fields);
  return w;
}

// Opcode 15 carries its code in bits 117 to 121, right below the bit that Instruction leaves at 0
// here.
Word128 CheckWord(uint32_t code) {
  Word128 w = Instruction(15);
  WriteField(w, 117, 5, code);
  return w;
}

TEST(OpticalFlowInitTest, StrideLineAndProgramCounting) {
  // The unit prints inside the child, so its lines are matched in the parent after InChild has
  // copied the child's output here. Expectations inside the body reach the parent only through the
  // exit code.
  std::string output;
  InChild(
      [] {
        Pyramid p = MakePyramid(64, 64, 0, 0);
        OpticalFlowInitConfig c = InitConfig(p);
        // InitConfig already gives layer 3 of a 64-pixel pyramid the stride 64 >> 3 = 8. Setting
        // it here pins the number that the expected message names, whatever the pyramid's size.
        c.layer_stride[3] = 8;
        // The word after the return (opcode 1) must be neither counted nor copied: the count is 3
        // with the return included, and slot 3 of the buffer stays zero. The config's own
        // inst_count is 0 here, so the length comes from scanning the words.
        std::vector<Word128> program = {Instruction(3), Instruction(8), Instruction(1), Instruction(3)};
        c.inst_base_addr = reinterpret_cast<uint64_t>(program.data());
        qxsim_handle_t h = nullptr;
        EXPECT_EQ(qxsimOpticalFlowInitVorlek(&h, &c), 0);
        EXPECT_EQ(U(h).inst_count, 3u);  // counts opcode 8 and stops after the return
        EXPECT_EQ(U(h).inst_buf[2], Instruction(1));
        EXPECT_EQ(U(h).inst_buf[3], Word128{});
        qxsimOpticalFlowReleaseVorlek(h);
        // An all-zero word has opcode 0, which ends the count before it. One instruction remains,
        // and the word is reported as "binary: 0 0 0 0".
        std::vector<Word128> illegal = {Instruction(3), Word128{}};
        c.inst_base_addr = reinterpret_cast<uint64_t>(illegal.data());
        EXPECT_EQ(qxsimOpticalFlowInitVorlek(&h, &c), 0);
        EXPECT_EQ(U(h).inst_count, 1u);
        qxsimOpticalFlowReleaseVorlek(h);
        EXPECT_EQ(qxsimOpticalFlowReleaseVorlek(nullptr), 0);
        c.inst_base_addr = 0;
        // With no program address the unit takes its embedded program of 32 instructions. Two
        // creations in the same process must print the notice once, which the occurrence count
        // below checks.
        for (int i = 0; i < 2; ++i) {
          EXPECT_EQ(qxsimOpticalFlowInitVorlek(&h, &c), 0);
          EXPECT_EQ(U(h).inst_count, 32u);
          qxsimOpticalFlowReleaseVorlek(h);
        }
      },
      &output);
  EXPECT_THAT(output, HasSubstr("[QXSim ERROR] optical flow module requires 16-aligned input stride, but layer 3 "
                                "stride is 8, unaligned stride may cause read overflow and segfault.\n"));
  EXPECT_THAT(output, HasSubstr("[QXSim][Info] instruction number updated: 3\n"));
  EXPECT_THAT(output, HasSubstr("[QXSim][Info] instruction number updated: 1\n"));
  EXPECT_THAT(output, HasSubstr("[QXSim][ERROR] illegal instruction memory. addr = "));
  EXPECT_THAT(output, HasSubstr(", binary: 0 0 0 0\n"));
  EXPECT_EQ(qxdk::CountOccurrences(output,
                                   "optical flow module instruction base register is not set. use internal "
                                   "instruction embedded in simulator.\n"),
            1);
}

TEST(OpticalFlowInitTest, ProgramsAboveTheBufferAreCut) {
  std::string output;
  InChild(
      [] {
        // 139 ordinary words and a return make 140. The scan reaches the return before cutting, so
        // the message reports 140 while inst_count stops at 128 and the return itself is dropped.
        std::vector<Word128> program(140, Instruction(3));
        program.back() = Instruction(1);
        OpticalFlowInitConfig c = InitConfig(MakePyramid(64, 64, 0, 0), reinterpret_cast<uint64_t>(program.data()));
        qxsim_handle_t h = nullptr;
        qxsimOpticalFlowInitVorlek(&h, &c);
        EXPECT_EQ(U(h).inst_count, 128u);
        qxsimOpticalFlowReleaseVorlek(h);
      },
      &output);
  EXPECT_THAT(output,
              HasSubstr("[QXSim][ERROR] instruction number 140 exceeds 128, later instructions are dropped.\n"));
}

TEST(OpticalFlowWordsTest, FunccallRoundTripAndAuxiliaryOverride) {
  OpticalFlowFunccallConfig c{};
  // The pointers follow the order of the first eleven rows of `want`, so entry i is expected to
  // decode to 100 + 37 * i. Each value differs from the others, so two swapped fields would show.
  // The exceptions are tile_width, overwritten below, and level_mask, which keeps five bits: 470 &
  // 31 = 22.
  int32_t* ints[] = {&c.tile_width, &c.tile_height, &c.grid_x0,   &c.grid_y0,    &c.grid_span_x, &c.grid_span_y,
                     &c.roi_x0,     &c.roi_y0,      &c.roi_width, &c.roi_height, &c.level_mask};
  for (int i = 0; i < 11; ++i) *ints[i] = 100 + 37 * i;
  // 4095 fills the 12-bit field completely. The raw word must hold all of it, while the decoded
  // width comes out as 2047.
  c.tile_width = 4095;
  // Negative parameters come back as unsigned bit patterns: -3 in 8 bits is 256 - 3 = 253, and
  // -1234 in 16 bits is 65536 - 1234 = 64302.
  c.calc_param_a = -3;
  c.calc_param_b = -1234;
  c.aux_window = 5;
  // A zero mask keeps the auxiliary override off, so the window, levels and iterations set below
  // must come back unchanged. The second half of the test turns it on.
  c.aux_level_mask = 0;
  c.err_output = 1;
  c.window = 21;
  c.start_level = 4;
  c.end_level = 1;
  c.point_count = 4999;
  c.search_range = 17;
  c.iterations = 9;
  c.grid_points = 1;
  c.has_estimates = 1;
  c.point_output = 1;
  c.calc_param_c = 0xabcdef;
  c.grid_step_x = 1001;
  c.grid_step_y = 1002;
  c.est_step_x = 1003;
  c.est_step_y = 1004;
  c.est_x0 = 1005;
  c.est_y0 = 1006;
  uint8_t words[80] = {};
  ASSERT_EQ(qxsimOpticalFlowGenFunccallVorlek(words, &c), 0);
  Word128 w0;
  std::memcpy(w0.w.data(), words, 16);
  EXPECT_EQ(ReadField(w0, 116, 12), 4095u);
  OpticalFlowUnit u;
  // DecodeFunccall reads the record from the address in fc_cur_addr, so `words` has to stay alive
  // and in place for both decodes.
  u.fc_cur_addr = reinterpret_cast<uint64_t>(words);
  DecodeFunccall(u);
  const uint32_t want[][2] = {
      {u.fc_tile_width, 2047},    {u.fc_tile_height, 137},       {u.fc_grid_x0, 174},         {u.fc_grid_y0, 211},
      {u.fc_grid_span_x, 248},    {u.fc_grid_span_y, 285},       {u.fc_roi_x0, 322},          {u.fc_roi_y0, 359},
      {u.fc_roi_width, 396},      {u.fc_roi_height, 433},        {u.fc_level_mask, 470 & 31}, {u.fc_calc_param_a, 253},
      {u.fc_calc_param_b, 64302}, {u.fc_aux_window, 5},          {u.fc_aux_level_mask, 0},    {u.fc_err_output, 1},
      {u.fc_window, 21},          {u.fc_start_level, 4},         {u.fc_end_level, 1},         {u.fc_point_count, 4999},
      {u.fc_search_range, 17},    {u.fc_iterations, 9},          {u.fc_grid_points, 1},       {u.fc_has_estimates, 1},
      {u.fc_point_output, 1},     {u.fc_calc_param_c, 0xabcdef}, {u.fc_grid_step_x, 1001},    {u.fc_grid_step_y, 1002},
      {u.fc_est_step_x, 1003},    {u.fc_est_step_y, 1004},       {u.fc_est_x0, 1005},         {u.fc_est_y0, 1006},
  };
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(want[i][0], want[i][1]) << "field " << i;
  EXPECT_EQ(u.fc_next_addr, u.fc_cur_addr + 64);  // grid points: no blocks

  // With listed points the next record lies behind the blocks. Four points take two words plus one
  // trailer word, 48 bytes, and has_estimates is still 1, so there are two such blocks: 64 + 2 *
  // 48 = 160.
  c.grid_points = 0;
  c.point_count = 4;
  // Bits 2 and 3 are set and both outputs are off. The decoded call then runs one iteration with
  // the auxiliary window 5, and both its start and end level become 2, the lowest level in the
  // mask.
  c.aux_level_mask = 0b01100;
  c.point_output = 0;
  c.err_output = 0;
  qxsimOpticalFlowGenFunccallVorlek(words, &c);
  DecodeFunccall(u);
  EXPECT_EQ(u.fc_next_addr, u.fc_cur_addr + 160);
  EXPECT_EQ(u.fc_start_level, 2u);
  EXPECT_EQ(u.fc_end_level, 2u);
  EXPECT_EQ(u.fc_iterations, 1u);
  EXPECT_EQ(u.fc_window, 5u);
  EXPECT_EQ(u.fc_level_mask, 0b01100u);
}

TEST(OpticalFlowWordsTest, HelpersAndArithmetic) {
  std::ostringstream hex;
  WriteWordHex(hex, Word128{});
  WriteWordHex(hex << " ", FromU128(static_cast<unsigned __int128>(0xABCull) << 100));
  EXPECT_EQ(hex.str(), "0x0 0xABC0000000000000000000000000");
  EXPECT_EQ(ScaleDownFixed(-256, 8), -1);
  EXPECT_EQ(ScaleDownFixed(1024, 10), 1);
  // A shift of 3 is expected to give 4, which is 1024 / 256 and not 1024 / 8 = 128; the shift
  // argument is therefore not applied as a plain right shift for small values.
  EXPECT_EQ(ScaleDownFixed(1024, 3), 4);
  // A count above 31 must yield the sign, -1 for a negative value. A plain C++ shift of a 32-bit
  // integer by 40 would be undefined.
  EXPECT_EQ(ShiftRightSigned32(-5, 40), -1);
  EXPECT_EQ(CeilShift13(9, 2), 3u);
  EXPECT_EQ(DivSat22(10, 3), 3);
  EXPECT_EQ(DivSat22(-10, 3), -3);
  // The quotient is limited to 22 bits and then read as signed. 2^21 still fits but sets the top
  // bit, giving -2^21; 2^23 does not fit and gives all ones, -1. Division by zero gives -1 as
  // well.
  EXPECT_EQ(DivSat22(int64_t{1} << 21, 1), -(1 << 21));
  EXPECT_EQ(DivSat22(int64_t{1} << 23, 1), -1);
  EXPECT_EQ(DivSat22(5, 0), -1);
  EXPECT_EQ(Saturate20(600000), 524287);
  EXPECT_EQ(Saturate20(-600000), -524288);
  // The second argument is the last valid index, and the border pixel is not repeated: -1 maps to
  // 1, and 10 maps to 2 * 9 - 10 = 8.
  EXPECT_EQ(MirrorIndex(-1, 9), 1u);
  EXPECT_EQ(MirrorIndex(10, 9), 8u);
  EXPECT_EQ(MirrorIndex(4, 9), 4u);
  // Three points share a word and a partial word counts as whole, so 4 points need 2 words and
  // 5000 need 1667.
  EXPECT_EQ(PointWords(4), 2u);
  EXPECT_EQ(PointWords(5000), 1667u);
}

// A unit with its program, input and chain ready; Run() runs it.
struct Scenario {
  // The images must be declared before `init`, whose initializer reads the sizes in `src`; members
  // are initialized in declaration order.
  Pyramid src = MakePyramid(256, 192, 0, 0);
  Pyramid dst = MakePyramid(256, 192, 0, 0);
  OpticalFlowInitConfig init = InitConfig(src);
  Chain chain;
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<uint64_t> out_list, aux_list, final_list;
  // Left empty, this selects the embedded program, since Create then leaves inst_base_addr at 0.
  std::vector<Word128> program;
  qxsim_handle_t unit = nullptr;

  void Create() {
    if (!program.empty()) {
      init.inst_base_addr = reinterpret_cast<uint64_t>(program.data());
      init.inst_count = static_cast<uint32_t>(program.size());
    }
    qxsimOpticalFlowInitVorlek(&unit, &init);
    OpticalFlowInput input{};
    for (int l = 0; l < 5; ++l) {
      input.src_layer_addr[l] = reinterpret_cast<uint64_t>(src.levels[l].data());
      input.dst_layer_addr[l] = reinterpret_cast<uint64_t>(dst.levels[l].data());
    }
    // The count comes from the recorded offsets and not from the chain's bytes, so a test can
    // clear the offsets to get a call count of 0 with the record still in memory.
    input.fc_count = static_cast<uint32_t>(chain.record_offsets.size());
    qxsimOpticalFlowSetInputVorlek(unit, &input);
  }
  // Meant for one use per scenario: a second run would append another chain trailer and further
  // output addresses. The chain is closed first because appending can move its bytes, and their
  // address is taken only at the end.
  int64_t Run(uint32_t fc_count_override = 0) {
    CloseChain(chain, init);
    Create();
    if (fc_count_override != 0) U(unit).fc_count = fc_count_override;
    // At least one set of buffers is made even for a call count of 0, so the address lists are
    // never empty.
    const size_t calls = std::max<size_t>(chain.record_offsets.size(), 1);
    // Each buffer holds 1700 words, enough for the 1667 words of 5000 points and two trailers. The
    // 0xee fill shows which bytes were never written. All buffers exist before their addresses are
    // collected below.
    outputs.assign(3 * calls, std::vector<uint8_t>(16 * 1700, 0xee));
    for (size_t i = 0; i < calls; ++i) {
      out_list.push_back(reinterpret_cast<uint64_t>(outputs[3 * i].data()));
      aux_list.push_back(reinterpret_cast<uint64_t>(outputs[3 * i + 1].data()));
      final_list.push_back(reinterpret_cast<uint64_t>(outputs[3 * i + 2].data()));
    }
    return qxsimOpticalFlowProcessVorlek(
        unit, reinterpret_cast<uint64_t>(chain.bytes.data()), reinterpret_cast<uint64_t>(out_list.data()),
        reinterpret_cast<uint64_t>(aux_list.data()), reinterpret_cast<uint64_t>(final_list.data()));
  }
};

// Six points per row, 24 pixels apart from (60, 50), in units of 1/256 pixel. With 24 points the
// last one is at (180, 122), well inside the 256 × 192 image.
std::vector<std::pair<int32_t, int32_t>> GridPoints(int n) {
  std::vector<std::pair<int32_t, int32_t>> points;
  for (int i = 0; i < n; ++i) points.push_back({(60 + 24 * (i % 6)) * 256, (50 + 24 * (i / 6)) * 256});
  return points;
}

TEST(OpticalFlowEngineTest, ReturnWordCheckCodesAndCallErrors) {
  std::string output;
  InChild(
      [] {
        Scenario s;
        s.program = {Instruction(1)};
        AppendRecord(s.chain, CallConfig(3), GridPoints(3), s.init);
        EXPECT_EQ(s.Run(), 0);
        EXPECT_EQ(s.outputs[0][0], 0xee);  // nothing stored
        // A second Process of a finished unit returns its status and runs nothing.
        EXPECT_EQ(qxsimOpticalFlowProcessVorlek(s.unit, 0, 0, 0, 0), 0);
      },
      &output);
  EXPECT_THAT(output, ::testing::EndsWith("[QXSim][Info] instruction number: 1\n"));
  InChild(
      [] {
        Scenario s;
        // The check word stops the program before the return can end it normally: the status is 44
        // and the register read back has bit 13 set.
        s.program = {CheckWord(23), Instruction(1)};
        AppendRecord(s.chain, CallConfig(3), GridPoints(3), s.init);
        EXPECT_EQ(s.Run(), 44);
        EXPECT_EQ(qxsimOpticalFlowReadAPB(s.unit), 1 << 13);
      },
      &output);
  EXPECT_THAT(output, ::testing::EndsWith("Invalid Instruction check!\n[QXSim][ERROR] optical flow config error. \n"));
  InChild(
      [] {
        Scenario s;
        OpticalFlowFunccallConfig call = CallConfig(0);
        AppendRecord(s.chain, call, {}, s.init);
        EXPECT_EQ(s.Run(), 59);
        EXPECT_EQ(qxsimOpticalFlowReadAPB(s.unit), int64_t{1} << 30);
      },
      &output);
  EXPECT_THAT(output, HasSubstr("[QXSim][ERROR] optical flow function call error. \n"));
  InChild([] {
    Scenario s;
    OpticalFlowFunccallConfig call = CallConfig(0);
    // The wrong window adds bit 27 to the bit 30 that zero points already set, so one call reports
    // both errors at once.
    call.window = 24;
    AppendRecord(s.chain, call, {}, s.init);
    EXPECT_EQ(s.Run(), 59);
    EXPECT_EQ(qxsimOpticalFlowReadAPB(s.unit), (int64_t{1} << 30) | (int64_t{1} << 27));
  });
}

TEST(OpticalFlowEngineTest, InvalidInstructionsAndRangeMends) {
  std::string output;
  InChild(
      [] {
        Scenario s;
        // The bad opcode sits at index 1, behind a valid word, so the reported index proves that
        // the engine got past the first instruction.
        s.program = {Instruction(3), Instruction(23)};
        AppendRecord(s.chain, CallConfig(3), GridPoints(3), s.init);
        EXPECT_EQ(s.Run(), 44);
        EXPECT_EQ(qxsimOpticalFlowReadAPB(s.unit), 1 << 13);
      },
      &output);
  EXPECT_THAT(output, HasSubstr("[QXSim][ERROR]: invalid instruction operation code encountered!\n"));
  EXPECT_THAT(output, HasSubstr("[QXSim][ERROR]: instruction index: 1\n"));
  EXPECT_THAT(output, HasSubstr("[QXSim][ERROR]: instruction binary: 0xB8000000000000000000000000000000\n"));
  // A program running past its last instruction meets a zero word.
  InChild(
      [] {
        Scenario s;
        s.program = {Instruction(3)};
        AppendRecord(s.chain, CallConfig(3), GridPoints(3), s.init);
        EXPECT_EQ(s.Run(), 44);
      },
      &output);
  EXPECT_THAT(output, HasSubstr("[QXSim][ERROR]: instruction binary: 0x0\n"));
  // A jump past the buffer.
  InChild(
      [] {
        Scenario s;
        Word128 jump = Instruction(2);
        WriteField(jump, 103, 16, 1);  // loop_cond[0] is 0: taken
        // The jump target, 500, lies beyond the 128-word instruction buffer; the engine must
        // report that index with status 44.
        WriteField(jump, 71, 32, 500);
        s.program = {jump};
        AppendRecord(s.chain, CallConfig(3), GridPoints(3), s.init);
        EXPECT_EQ(s.Run(), 44);
      },
      &output);
  EXPECT_THAT(output, HasSubstr("[QXSim][ERROR]: instruction index: 500\n"));
  // Counts outside the model's range: fc_count 0, more than 5000 points, a tile of width 0.
  InChild(
      [] {
        Scenario s;
        AppendRecord(s.chain, CallConfig(3), GridPoints(3), s.init);
        s.chain.record_offsets.clear();
        EXPECT_EQ(s.Run(), 59);
        EXPECT_EQ(qxsimOpticalFlowReadAPB(s.unit), int64_t{1} << 19);
      },
      &output);
  // The whole output is compared: after the embedded-program notice only the call error may
  // appear.
  EXPECT_EQ(output,
            "[QXSim][Info] optical flow module instruction base register is not set. use internal instruction "
            "embedded in simulator.\n[QXSim][ERROR] optical flow function call error. \n");
  InChild([] {
    Scenario s;
    OpticalFlowFunccallConfig call = CallConfig(5001);
    // Grid points keep AppendRecord from adding a point block, so the count of 5001 can be tested
    // without a list of that length.
    call.grid_points = 1;
    AppendRecord(s.chain, call, {}, s.init);
    EXPECT_EQ(s.Run(), 59);
    EXPECT_EQ(qxsimOpticalFlowReadAPB(s.unit), int64_t{1} << 19);
  });
  InChild([] {
    Scenario s;
    OpticalFlowFunccallConfig call = CallConfig(3);
    call.tile_width = 0;
    AppendRecord(s.chain, call, GridPoints(3), s.init);
    EXPECT_EQ(s.Run(), 59);
    EXPECT_EQ(qxsimOpticalFlowReadAPB(s.unit), int64_t{1} << 19);
  });
}

TEST(OpticalFlowTrackingTest, ShiftedImagePairIsTracked) {
  InChild([] {
    Scenario s;
    // MakePyramid samples the pattern at x - sx and y - sy, so the content moves by (+1.5, -0.75)
    // and the tracked displacement must carry the same signs.
    s.dst = MakePyramid(256, 192, 1.5, -0.75);
    const auto points = GridPoints(24);
    AppendRecord(s.chain, CallConfig(24), points, s.init);
    ASSERT_EQ(s.Run(), 0);
    const std::vector<uint8_t>& out = s.outputs[0];
    // 24 points fill 8 words, so the block trailer is word 8. This call is also the last of its
    // chain, which puts the chain trailer in word 9.
    const uint32_t q = PointWords(24);
    uint32_t marker = 0;
    std::memcpy(&marker, out.data() + 16 * q, 4);
    EXPECT_EQ(marker, static_cast<uint32_t>(s.init.marker_word[3]));
    std::memcpy(&marker, out.data() + 16 * (q + 1), 4);
    EXPECT_EQ(marker, static_cast<uint32_t>(s.init.marker_word[4]));
    int tracked = 0;
    for (uint32_t t = 0; t < 24; ++t) {
      Word128 word;
      std::memcpy(word.w.data(), out.data() + 16 * (t / 3), 16);
      // Each point takes 42 bits: 20 for x, 20 for y and 2 for its status. Point 4, for example,
      // is slot 1 of word 1, with x at bit 42 and y at bit 62. Both are signed with 8 fraction
      // bits, hence the division by 256.
      const uint32_t slot = t % 3;
      const double x = static_cast<double>(SignExtend(ReadField(word, 42 * slot, 20), 20)) / 256;
      const double y = static_cast<double>(SignExtend(ReadField(word, 42 * slot + 20, 20), 20)) / 256;
      const double dx = x - points[t].first / 256.0;
      const double dy = y - points[t].second / 256.0;
      EXPECT_NEAR(dx, 1.5, 0.1) << "point " << t;
      EXPECT_NEAR(dy, -0.75, 0.1) << "point " << t;
      tracked += std::abs(dx - 1.5) < 0.1 && std::abs(dy + 0.75) < 0.1;
    }
    EXPECT_EQ(tracked, 24);
  });
}

}  // namespace
}  // namespace qxsim_of

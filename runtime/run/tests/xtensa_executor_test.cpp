// The DSP task executor: pooling, scatter, function-call nodes and the refusals, with doubles of
// the driver's core functions.
#include "runtime/run/xtensa_executor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/status.h"

#if QXDK_TEST_HOST_BUILD

namespace {

// Builds task data byte by byte, runs it through qxrtXtensaForward and checks the status, the
// printed lines and the output memory. OneNode wraps a parameter block, such as one from
// PoolParams or ScatterParams, in a one-node task, and RunTask runs it with stdout captured.
// Function-call nodes end in three driver doubles that return the result globals below, and the
// submit double records what it was handed. These globals outlive a test, so a test that changes
// one has to put it back to 0.
int g_open_result = 0;
int g_set_result = 0;
int g_wait_result = 0;
uint32_t g_set_count = 0;
uint64_t g_first_inst = 0;

}  // namespace

// Doubles of the driver's core functions until the emulated driver submits function calls.
extern "C" int32_t qx_tnx_core_open(uint32_t) { return g_open_result; }
// The records belong to the executor and go away after its call, so the double copies out the 8
// bytes at offset 16 instead of keeping the pointer. `count` must be at least 1 for that read.
extern "C" int32_t qx_tnx_core_set_fc(const qxrt_funccall_t* records, uint32_t count, uint32_t, uint32_t) {
  g_set_count = count;
  std::memcpy(&g_first_inst, reinterpret_cast<const uint8_t*>(records) + 16, 8);
  return g_set_result;
}
extern "C" int32_t qx_tnx_core_wait_fc_done(uint32_t, uint32_t) { return g_wait_result; }

namespace qxdk {
namespace {

// Counterpart of the executor's Cpu(): the bias added here is subtracted there, so every pointer
// in a parameter block has to pass through this.
uint64_t Dsp(const void* p) { return reinterpret_cast<uintptr_t>(p) + kDspAddressBias; }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// A task of one node of `type` whose parameter block is `params`.
std::vector<uint8_t> OneNode(uint32_t type, const std::vector<uint8_t>& params) {
  // 16 bytes of task header, 32 of node header, then the parameters. Whatever is not set below
  // stays zero.
  std::vector<uint8_t> data(16 + 32 + params.size(), 0);
  Put32(data, 4, 1);
  Put32(data, 16, type);
  // Counted from the node, not from the start of the data: 16 + 32 = 48, where the parameters are
  // copied below.
  Put64(data, 16 + 8, 32);
  // The distance to a following node, 32 + 160 = 192 for a pool or scatter block.
  Put64(data, 16 + 16, 32 + params.size());
  std::memcpy(data.data() + 48, params.data(), params.size());
  return data;
}

int32_t RunTask(std::vector<uint8_t>& data, std::string* out = nullptr) {
  qxrt_dsp_task_t task{Dsp(data.data()), 0, static_cast<uint32_t>(data.size())};
  ::testing::internal::CaptureStdout();
  const int32_t status = qxrtXtensaForward(&task);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = printed;
  return status;
}

std::vector<uint8_t> PoolParams(const int8_t* in, int8_t* out, uint32_t rows, uint32_t pitch, uint32_t out_rows,
                                uint32_t out_pitch, uint32_t kernel = 2) {
  // 160 bytes is the least the executor accepts for a pool or scatter node, though the last field
  // set here ends at 136.
  std::vector<uint8_t> p(160, 0);
  Put32(p, 0, 1);
  Put32(p, 12, 1);
  Put32(p, 20, rows);
  Put32(p, 24, pitch);
  Put32(p, 28, 1);
  Put64(p, 32, Dsp(in));
  Put32(p, 44, 2);
  Put32(p, 76, out_rows);
  Put32(p, 80, out_pitch);
  Put32(p, 84, 1);
  Put64(p, 88, Dsp(out));
  Put32(p, 100, 2);
  Put32(p, 112, kernel);
  Put32(p, 116, kernel);
  Put32(p, 128, 2);
  Put32(p, 132, 2);
  return p;
}

void CheckPooled(const std::vector<int8_t>& in, const std::vector<int8_t>& out, uint32_t rows, uint32_t pitch,
                 uint32_t out_rows, uint32_t out_pitch) {
  for (uint32_t r = 0; r < out_rows; ++r) {
    for (uint32_t c = 0; c < pitch / 2; ++c) {
      // Rows past the input count as 0, like the executor's cleared tile. This matters for an odd
      // `rows`, where the last output row has a single input row to draw from.
      auto at = [&](uint32_t y, uint32_t x) -> int8_t { return y < rows ? in[y * pitch + x] : 0; };
      const int8_t expected = std::max(std::max(at(2 * r, 2 * c), at(2 * r, 2 * c + 1)),
                                       std::max(at(2 * r + 1, 2 * c), at(2 * r + 1, 2 * c + 1)));
      ASSERT_EQ(out[r * out_pitch + c], expected) << r << "," << c;
    }
  }
}

TEST(XtensaExecutorTest, PoolsPlanesByTwoByTwoMaxima) {
  // 128 rows make two full tiles of 64, while 70 rows leave a last tile of 6, so both the full and
  // the partial tile are run.
  for (uint32_t rows : {128u, 70u}) {
    const uint32_t pitch = 128, out_rows = (rows + 1) / 2, out_pitch = 64;
    std::vector<int8_t> in(rows * pitch + 64 * pitch);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int8_t>((i * 131 + i / 7) % 256 - 128);
    // 99 marks bytes that were not written; the buffer has 96 rows, more than the 64 or 35 that
    // are pooled.
    std::vector<int8_t> out(64 * out_pitch + 32 * out_pitch, 99);
    std::vector<uint8_t> task = OneNode(11, PoolParams(in.data(), out.data(), rows, pitch, out_rows, out_pitch));
    ASSERT_EQ(RunTask(task), qxrtSuccess) << rows;
    CheckPooled(in, out, rows, pitch, out_rows, out_pitch);
    // R = 70: the last row tile of 6 input rows writes 3 output rows, and nothing after them.
    if (rows == 70) {
      EXPECT_EQ(out[35 * out_pitch], 99);
    }
  }
}

TEST(XtensaExecutorTest, RefusesUnsupportedPoolsAndNodes) {
  std::vector<int8_t> in(128 * 128), out(64 * 64);
  std::string printed;
  // Only the kernel is wrong here. Two lines are expected, one from Pool and one from its caller.
  std::vector<uint8_t> task = OneNode(11, PoolParams(in.data(), out.data(), 128, 128, 64, 64, 3));
  EXPECT_EQ(RunTask(task, &printed), qxrtErrorFunctionNotImplemented);
  EXPECT_NE(printed.find("unsupported xtensa pool kenrel 3x3\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[QXRT XTENSA][ERROR] (line "), std::string::npos);
  EXPECT_NE(printed.find("error occurred when forward xtensa pool.\n"), std::string::npos);
  // 100 is not a multiple of 64, while the output pitch of 64 would be wide enough for 100 / 2.
  task = OneNode(11, PoolParams(in.data(), out.data(), 128, 100, 64, 64));
  EXPECT_EQ(RunTask(task, &printed), qxrtErrorFunctionNotImplemented);
  EXPECT_NE(printed.find("unsupported xtensa pool pitch 100x64\n"), std::string::npos) << printed;
  // 128 input rows call for 64 output rows, so 63 is refused.
  task = OneNode(11, PoolParams(in.data(), out.data(), 128, 128, 63, 64));
  EXPECT_EQ(RunTask(task, &printed), qxrtErrorFunctionNotImplemented);
  // The full 160 bytes get the node past the size check, which would otherwise return the same
  // status without the line about the type.
  task = OneNode(7, std::vector<uint8_t>(160, 0));
  EXPECT_EQ(RunTask(task, &printed), qxrtErrorFunctionNotImplemented);
  EXPECT_NE(printed.find("unsupported xtensa node type: 7\n"), std::string::npos) << printed;
  // Length 0 returns before the data address is translated or read.
  qxrt_dsp_task_t empty{0, 0, 0};
  EXPECT_EQ(qxrtXtensaForward(&empty), qxrtSuccess);
}

std::vector<uint8_t> ScatterParams(const uint8_t* source, const int32_t* table, uint32_t groups, uint8_t* dest,
                                   uint32_t h, uint32_t w, uint32_t f) {
  std::vector<uint8_t> p(160, 0);
  Put64(p, 32, Dsp(source));
  // The table length is the product of this field and the next: `groups` times four int32 words.
  Put32(p, 64, groups);
  Put32(p, 68, 4);
  Put64(p, 88, Dsp(table));
  Put32(p, 116, h);
  Put32(p, 120, w);
  Put32(p, 124, f);
  Put64(p, 144, Dsp(dest));
  return p;
}

TEST(XtensaExecutorTest, ScattersElementsAndTheZeroGroupLast) {
  const uint32_t h = 3, w = 4, f = 64;
  std::vector<uint8_t> source(2 * f);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i + 1);
  // Two groups of four words; the executor uses words 0, 2 and 3 as n, y and x. The second group
  // is (0, 1, 2) and lands at element (0 * 3 + 1) * 4 + 2 = 6, byte 384.
  const int32_t table[8] = {0, 0, 0, 0, 0, 0, 1, 2};
  std::vector<uint8_t> dest(h * w * f, 0xEE);
  std::vector<uint8_t> task = OneNode(15, ScatterParams(source.data(), table, 2, dest.data(), h, w, f));
  ASSERT_EQ(RunTask(task), qxrtSuccess);
  EXPECT_EQ(std::memcmp(dest.data() + ((0 * h + 1) * w + 2) * f, source.data() + f, 64), 0);
  EXPECT_EQ(std::memcmp(dest.data(), source.data(), 64), 0);
  EXPECT_EQ(dest[f], 0) << "the rest is zero";
  // Out-of-range indices and short strides are refused.
  const int32_t outside[4] = {0, 0, 3, 0};
  task = OneNode(15, ScatterParams(source.data(), outside, 1, dest.data(), h, w, f));
  EXPECT_EQ(RunTask(task), qxrtErrorIllegalGatherIndices);
  // n = 1 puts the element at (1 * 3 * 4) * 64 = 768, which is already the size of the
  // destination.
  const int32_t batch[4] = {1, 0, 0, 0};
  task = OneNode(15, ScatterParams(source.data(), batch, 1, dest.data(), h, w, f));
  EXPECT_EQ(RunTask(task), qxrtErrorIllegalGatherIndices);
  task = OneNode(15, ScatterParams(source.data(), table, 2, dest.data(), h, w, 32));
  EXPECT_EQ(RunTask(task), qxrtErrorIllegalStride);
}

TEST(XtensaExecutorTest, FunctionCallNodesSubmitAndReportDriverFailures) {
  std::vector<uint8_t> params(8 + 2 * sizeof(qxrt_funccall_t), 0);
  Put32(params, 0, 2);
  // Offset 16 of the first record, which starts after the 8-byte head of the block.
  Put64(params, 8 + 16, 0x1000 + kDspAddressBias);
  std::vector<uint8_t> task = OneNode(0, params);
  ASSERT_EQ(RunTask(task), qxrtSuccess);
  EXPECT_EQ(g_set_count, 2u);
  EXPECT_EQ(g_first_inst, 0x1000u) << "the bias is removed";
  // The wait still returns 0 here, so the failure has to be remembered from the submission.
  g_set_result = -3;
  std::string printed;
  EXPECT_EQ(RunTask(task, &printed), qxrtErrorSimExecutorFail);
  EXPECT_NE(printed.find("cnn core set fc failed! ret = -3\n"), std::string::npos) << printed;
  g_set_result = 0;
  g_wait_result = -1;
  EXPECT_EQ(RunTask(task, &printed), qxrtErrorSimExecutorFail);
  EXPECT_NE(printed.find("cnn core wait fc done failed! ret = -1\n"), std::string::npos) << printed;
  g_wait_result = 0;
}

}  // namespace
}  // namespace qxdk

#endif  // QXDK_TEST_HOST_BUILD

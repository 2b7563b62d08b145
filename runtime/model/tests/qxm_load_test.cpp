// Loading packed models from memory: the checks before any walk, versions, slots, the CPU copy,
// heaps, blocks and clean-up after every failure; verification and offload.
#include "runtime/model/qxm_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/base/crc32.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/memory_pool.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/base/tests/fake_device_driver.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/tests/qxm_fixture.h"

namespace qxdk {
namespace {

using namespace testing_qxm;

// Checks loading, verifying and offloading packed models against a fake device driver. Most tests
// build a file with the fixture, damage or vary it, call Load and then look at the returned
// status, the slot table and the driver's blocks. Slots, heaps, load blocks, memory hooks and the
// configuration are shared by the whole process, so each test has to leave them as it found them.
// QxmLoadTest does the common clean-up, while tests that replace hooks, environment variables or
// slots put those back themselves.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Counts the entries that are not null; a refused load must not raise this number.
uint32_t UsedSlots() {
  uint32_t used = 0;
  for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) used += g_qxrt_qxm_slots[i].load() != nullptr;
  return used;
}

// Loads with the fake driver; at the end every packed model is offloaded and the process-wide
// blocks are freed, so the memory checks of DeviceMemoryTest see nothing left.
class QxmLoadTest : public DeviceMemoryTest {
 protected:
  // A test that stopped early may leave slots in use. The order matters: slots go first, then the
  // blocks shared by all loads, and the base class checks memory last.
  void TearDown() override {
    for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) {
      QxmSlot* slot = g_qxrt_qxm_slots[i].load();
      if (slot == nullptr) continue;
      // Clears references that a stopped test left behind, since an offload is refused as busy
      // while there are some.
      slot->ref_count = 0;
      EXPECT_EQ(qxrtOffloadQXM(MakeQxmHandle(i)), qxrtSuccess);
    }
    qxrtInternalFreeLoadBlocks();
    DeviceMemoryTest::TearDown();
  }
  // Keeps what the load wrote to stderr in errors_, replacing the text of the call before.
  // GoogleTest allows one stderr capture at a time, so code that already captures must call the
  // loading function directly.
  int32_t Load(const std::vector<uint8_t>& bytes, qxrt_qxm_handle_t* handle) {
    ::testing::internal::CaptureStderr();
    const int32_t status = qxrtLoadQXMFromAddr(handle, bytes.data(), bytes.size());
    errors_ = ::testing::internal::GetCapturedStderr();
    return status;
  }
  std::string errors_;
};

TEST_F(QxmLoadTest, RefusesTooSmallWrongSizedAndUnknownFilesWithoutClaimingASlot) {
  // Starts with a value other than zero so that the check below can show that a refused load sets
  // the handle to zero.
  qxrt_qxm_handle_t handle = 7;
  // Exactly as long as the magic, so there is no header behind it to read.
  std::vector<uint8_t> sixteen(16, '#');
  EXPECT_EQ(Load(sixteen, &handle), qxrtErrorIllegalQXM);
  std::vector<uint8_t> bytes = SimpleFile();
  // Position 108 is 16 + 92, the declared size; one less no longer agrees with the bytes passed
  // in.
  Put32(bytes, 108, Get32(bytes, 108) - 1);
  EXPECT_EQ(Load(bytes, &handle), qxrtErrorIllegalQXM);
  EXPECT_EQ(handle, 0u);
  bytes = SimpleFile();
  bytes[1] = 'X';
  EXPECT_EQ(Load(bytes, &handle), qxrtErrorIllegalQXM);
  EXPECT_EQ(UsedSlots(), 0u);
  // The file itself is good here, so the status comes from the missing place for the handle.
  EXPECT_EQ(Load(SimpleFile(), nullptr), qxrtErrorMemoryOverflow);
}

// Some values are picked so that 32-bit arithmetic would wrap: 0x10000000 models of 16 table bytes
// each make 0x100000000, and so does a table offset of 0xfffffff0 plus the 16 magic bytes. Both
// would look like zero if the sum were cut to 32 bits.
TEST_F(QxmLoadTest, RefusesCountsOffsetsAndStringsThatLeaveTheBytes) {
  const std::vector<uint8_t> good = SimpleFile();
  const FixtureOffsets at = OffsetsOf(good, 0);
  struct Fault {
    const char* what;
    size_t offset;
    uint32_t value;
  } faults[] = {
      {"model count", 16 + 96, 0x10000000},
      {"table offset", 16 + 88, 0xfffffff0},
      {"record offset", 16 + 168, 0x7ffffff0},
      {"record size", at.record + 136, 0x7fffffff},
      {"feature count", at.record + 228, 0x01000000},
      {"handle count", at.record + 220, 0x00100000},
      {"segment count", at.record + 236, 1000000},
      {"segment zone", at.record + 232, 0x80000000},
      {"instruction size", at.record + 172, 0x7fffffff},
      {"parameter offset", at.record + 188, 0x7ffffff0},
      {"name offset", at.record + 128, 0x7fffffff},
  };
  for (const Fault& fault : faults) {
    // A fresh copy for each entry, so that a refusal can come from this one change only.
    std::vector<uint8_t> bytes = good;
    Put32(bytes, fault.offset, fault.value);
    qxrt_qxm_handle_t handle = 0;
    EXPECT_EQ(Load(bytes, &handle), qxrtErrorIllegalQXM) << fault.what;
    EXPECT_EQ(UsedSlots(), 0u) << fault.what;
  }
  // A feature handle whose index names no feature entry.
  std::vector<uint8_t> bytes = good;
  // Follows the record's handle table offset to the first handle and replaces its stored index.
  // The model has two features, so only 0 and 1 are valid.
  Put32(bytes, at.record + Get32(bytes, at.record + 216), 99);
  qxrt_qxm_handle_t handle = 0;
  EXPECT_EQ(Load(bytes, &handle), qxrtErrorIllegalQXM);
  // The model name without its terminating zero inside the string zone.
  bytes = good;
  const uint32_t strings = at.record + Get32(bytes, at.record + 256);
  std::memset(bytes.data() + strings, 'a', Get32(bytes, at.record + 260));
  EXPECT_EQ(Load(bytes, &handle), qxrtErrorIllegalQXM);
}

// Every field the checks of the bytes read, named by its place in the records that the writer
// fills: pointed outside the bytes, made too long or made inconsistent, each one alone is refused
// before anything is claimed, so no check reads a neighbour in its place.
TEST_F(QxmLoadTest, RefusesEveryCheckedFieldOfTheRecordsAlone) {
  // The model is given one of everything the faults below aim at: debug bytes, descriptions, real
  // dimensions with strides, a dynamic call and a region. Without them a damaged field might never
  // be read.
  FixtureModel model = SimpleModel();
  model.debug_bytes = 64;
  model.has_debug = 1;
  model.description = "model text";
  model.features[0].real_dims = {1, 4, 4, 8};
  // Strides of tightly packed dimensions, from the last one back: 1, then 8, 8 * 4 = 32 and 32 * 4
  // = 128.
  model.features[0].real_strides = {128, 32, 8, 1};
  model.features[1].description = "output text";
  FixtureCall dynamic;
  dynamic.dynamic = true;
  model.segments[0].calls.push_back(dynamic);
  model.segments[0].rois.push_back({0, {0, 0, 0, 0, 1, 2, 2, 8}});
  FixtureFile file;
  file.models = {model};
  const std::vector<uint8_t> good = BuildFixture(file);
  qxrt_qxm_handle_t handle = 0;
  // Proves that the undamaged file loads, so the refusals below are due to the faults. It is
  // offloaded at once because the loop expects no used slot.
  ASSERT_EQ(Load(good, &handle), qxrtSuccess) << errors_;
  ASSERT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);

  const uint32_t record = OffsetsOf(good, 0).record;
  const auto at = [&](uint32_t base, size_t field) { return static_cast<uint32_t>(base + field); };
  // Adds the stored offset to the entry that holds it, as each offset counts from its own holder.
  // The 32-bit sum wraps, so negative offsets work too.
  const auto follow = [&](uint32_t base, size_t field) { return base + Get32(good, base + field); };
  const uint32_t extension = record + kModelInfoExtendStart;
  const uint32_t feature = follow(record, offsetof(ModelRecord, feature_info_offset));
  // The second feature is the one with a description, so the fault in that field has to aim here.
  const uint32_t output_feature = feature + sizeof(FeatureInfo);
  const uint32_t feature_extend = follow(extension, offsetof(ModelInfoExtend, feature_extends_offset));
  const uint32_t segment = follow(record, offsetof(ModelRecord, segments_offset));
  const uint32_t segment_extend = follow(extension, offsetof(ModelInfoExtend, segment_extends_offset));
  // The dynamic call was added behind the model's first call, hence one entry further on.
  const uint32_t dynamic_call = follow(segment, offsetof(SegmentInfo, funccalls_offset)) + sizeof(FunccallInfo);
  // Positive even when read as a signed number, yet far past the end of the file. It therefore
  // tests the upper bound and not just a check for negative values.
  constexpr uint32_t kFar = 0x7ffffff0;
  constexpr uint32_t kMany = 0x01000000;
  // Two entries use small values because a wrong meaning is enough: feature id 2 does not exist
  // among two features, and a segment's record offset of 8 does not lead back to the record.
  const struct Fault {
    const char* what;
    uint32_t offset;
    uint32_t value;
  } faults[] = {
      {"ModelRecord::feature_handles_offset", at(record, offsetof(ModelRecord, feature_handles_offset)), kFar},
      {"ModelRecord::feature_info_offset", at(record, offsetof(ModelRecord, feature_info_offset)), kFar},
      {"ModelRecord::funccalls_offset", at(record, offsetof(ModelRecord, funccalls_offset)), kFar},
      {"ModelRecord::funccall_count", at(record, offsetof(ModelRecord, funccall_count)), kMany},
      {"ModelRecord::inputs_offset", at(record, offsetof(ModelRecord, inputs_offset)), kFar},
      {"ModelRecord::input_count", at(record, offsetof(ModelRecord, input_count)), kMany},
      {"ModelRecord::outputs_offset", at(record, offsetof(ModelRecord, outputs_offset)), kFar},
      {"ModelRecord::output_count", at(record, offsetof(ModelRecord, output_count)), kMany},
      {"ModelRecord::description_offset", at(record, offsetof(ModelRecord, description_offset)), kFar},
      {"ModelRecord::inst_offset", at(record, offsetof(ModelRecord, inst_offset)), kFar},
      {"ModelRecord::param_size", at(record, offsetof(ModelRecord, param_size)), kFar},
      {"ModelRecord::debug_offset", at(record, offsetof(ModelRecord, debug_offset)), kFar},
      {"ModelRecord::debug_size", at(record, offsetof(ModelRecord, debug_size)), kFar},
      {"ModelRecord::dynamic_offset", at(record, offsetof(ModelRecord, dynamic_offset)), kFar},
      {"ModelRecord::dynamic_size", at(record, offsetof(ModelRecord, dynamic_size)), kFar},
      {"ModelInfoExtend::segment_extends_offset", at(extension, offsetof(ModelInfoExtend, segment_extends_offset)),
       kFar},
      {"ModelInfoExtend::feature_extends_offset", at(extension, offsetof(ModelInfoExtend, feature_extends_offset)),
       kFar},
      {"FeatureInfo::name_offset", at(feature, offsetof(FeatureInfo, name_offset)), kFar},
      {"FeatureInfo::feature_id", at(feature, offsetof(FeatureInfo, feature_id)), 2},
      {"FeatureInfo::values_offset", at(feature, offsetof(FeatureInfo, values_offset)), kFar},
      {"FeatureInfo::description_offset", at(output_feature, offsetof(FeatureInfo, description_offset)), kFar},
      {"FeatureInfoExtend::real_dim_count", at(feature_extend, offsetof(FeatureInfoExtend, real_dim_count)), kMany},
      {"FeatureInfoExtend::real_dims_offset", at(feature_extend, offsetof(FeatureInfoExtend, real_dims_offset)), kFar},
      {"FeatureInfoExtend::real_strides_offset", at(feature_extend, offsetof(FeatureInfoExtend, real_strides_offset)),
       kFar},
      {"SegmentInfo::record_offset", at(segment, offsetof(SegmentInfo, record_offset)), 8},
      {"SegmentInfo::inputs_offset", at(segment, offsetof(SegmentInfo, inputs_offset)), kFar},
      {"SegmentInfo::input_count", at(segment, offsetof(SegmentInfo, input_count)), kMany},
      {"SegmentInfo::outputs_offset", at(segment, offsetof(SegmentInfo, outputs_offset)), kFar},
      {"SegmentInfo::output_count", at(segment, offsetof(SegmentInfo, output_count)), kMany},
      {"SegmentInfo::funccalls_offset", at(segment, offsetof(SegmentInfo, funccalls_offset)), kFar},
      {"SegmentInfo::funccall_count", at(segment, offsetof(SegmentInfo, funccall_count)), kMany},
      {"SegmentInfoExtend::rois_offset", at(segment_extend, offsetof(SegmentInfoExtend, rois_offset)), kFar},
      {"SegmentInfoExtend::roi_inputs_offset", at(segment_extend, offsetof(SegmentInfoExtend, roi_inputs_offset)),
       kFar},
      {"SegmentInfoExtend::roi_count", at(segment_extend, offsetof(SegmentInfoExtend, roi_count)), kMany},
      {"FunccallInfo::inst_offset of a dynamic call", at(dynamic_call, offsetof(FunccallInfo, inst_offset)), kFar},
      {"FunccallInfo::inst_bytes of a dynamic call", at(dynamic_call, offsetof(FunccallInfo, inst_bytes)), kFar},
      {"FunccallInfo::jit_words_offset of a dynamic call", at(dynamic_call, offsetof(FunccallInfo, jit_words_offset)),
       kFar},
      {"FunccallInfo::inst_count of a dynamic call", at(dynamic_call, offsetof(FunccallInfo, inst_count)), kMany},
  };
  for (const Fault& fault : faults) {
    std::vector<uint8_t> bytes = good;
    Put32(bytes, fault.offset, fault.value);
    EXPECT_EQ(Load(bytes, &handle), qxrtErrorIllegalQXM) << fault.what;
    EXPECT_EQ(UsedSlots(), 0u) << fault.what;
  }
}

// In the table a model of version mm.mn meets a runtime of rm.rn, both with the same
// compiler_major in kind. With kind 0, 3.4 runs on 3.15 but 3.3 does not run on 3.4, and 2.9 does
// not run on 3.9. Equal versions pass, and with kind 2 even 3.1 passes on 3.2.
TEST_F(QxmLoadTest, VersionCompatibilityFollowsTheRuleTable) {
  auto version = [](uint32_t major, uint32_t minor, uint32_t kind = 0) {
    qxrt_version_t v{};
    v.major = major;
    v.minor = minor;
    v.compiler_major = kind;
    return v;
  };
  struct Case {
    uint32_t mm, mn, rm, rn, kind;
    int32_t status;
  } cases[] = {
      {3, 15, 3, 15, 0, 0}, {3, 4, 3, 15, 0, 0}, {3, 3, 3, 4, 0, 52}, {2, 5, 2, 6, 0, 52},
      {4, 0, 4, 9, 0, 0},   {2, 9, 3, 9, 0, 52}, {3, 3, 3, 3, 0, 0},  {3, 1, 3, 2, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qxrtIsCompatibleVersion(version(c.mm, c.mn, c.kind), version(c.rm, c.rn, c.kind)), c.status)
        << c.mm << "." << c.mn << " on " << c.rm << "." << c.rn;
  }
  // Equal major and minor numbers are not enough when compiler_major differs.
  EXPECT_EQ(qxrtIsCompatibleVersion(version(3, 4, 0), version(3, 4, 1)), qxrtErrorIncompatibleVersion);
  // Files made for 3.4 and 3.15 load on this runtime (3.15.55); one made for 3.3 does not.
  for (uint32_t minor : {4u, 15u, 3u}) {
    FixtureFile file;
    file.version_minor = minor;
    file.models = {SimpleModel()};
    qxrt_qxm_handle_t handle = 0;
    const int32_t status = Load(BuildFixture(file), &handle);
    if (minor == 3) {
      EXPECT_EQ(status, qxrtErrorIncompatibleVersion);
      EXPECT_NE(errors_.find("Trying to load qxm with runtime version: 3.3.0.0. It's not compatible with linked "
                             "qxrt library 3.15.55.0.\n"),
                std::string::npos)
          << errors_;
    } else {
      ASSERT_EQ(status, qxrtSuccess) << errors_;
      EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
    }
  }
}

// Calls the internal function directly to pass an instruction base of zero with a parameter base
// of 0x5000. The message shows the zero without a 0X prefix.
TEST_F(QxmLoadTest, OneBasePresetIsRefusedNamingBoth) {
  const std::vector<uint8_t> bytes = SimpleFile();
  qxrt_qxm_handle_t handle = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalLoadQXMFromAddr(&handle, bytes.data(), bytes.size(), 1, 0, 0x5000), qxrtErrorIllegalQXM);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("qxm base addr for inst is pre-set as 0, but base addr for param is 0X5000. They must be "
                        "both pre-set all unset\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(UsedSlots(), 0u);
}

TEST_F(QxmLoadTest, LoadKeepsARebasedCopyWithRewrittenHandles) {
  const std::vector<uint8_t> bytes = SimpleFile();
  qxrt_qxm_handle_t handle = 0;
  ASSERT_EQ(Load(bytes, &handle), qxrtSuccess) << errors_;
  // The first load in an empty table takes index 0.
  EXPECT_EQ(handle, MakeQxmHandle(0));
  const QxmSlot* slot = g_qxrt_qxm_slots[0].load();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->preset, 0);
  EXPECT_EQ(slot->block_word_a, 2u);
  EXPECT_EQ(slot->block_word_b, 32u);
  // The device copy holds the file; the rebased instruction offset reaches it through tnx_delta.
  const auto* device = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(slot->tnx_base));
  EXPECT_EQ(std::memcmp(device, bytes.data(), bytes.size()), 0);
  const uint8_t* record = nullptr;
  // The record found through the model handle is the CPU copy, whose handles were rewritten; the
  // device copy above still equals the file byte for byte.
  ASSERT_EQ(qxrtInternalGetModelInfoFromHandle(&record, MakeModelHandle(0, 0)), qxrtSuccess);
  int32_t inst_offset;
  std::memcpy(&inst_offset, record + 164, 4);
  const uint64_t inst = qxrtInternalInstAddressToDevice(record + inst_offset, &handle);
  // Both sides are the same place: the file's position of the instructions, counted from the start
  // of the device copy.
  EXPECT_EQ(inst, slot->tnx_base + OffsetsOf(bytes, 0).inst);
  const qxrt_feature_handle_t* inputs = nullptr;
  ASSERT_EQ(qxrtGetInputFeatureHandles(&inputs, MakeModelHandle(0, 0)), qxrtSuccess);
  // A rewritten handle has bit 63 set and the feature's index in its low bits. Slot 0 and model 0
  // add nothing, so only the index differs between this input and the output below.
  EXPECT_EQ(inputs[0], (uint64_t{1} << 63) | 0);
  const qxrt_feature_handle_t* outputs = nullptr;
  ASSERT_EQ(qxrtGetOutputFeatureHandles(&outputs, MakeModelHandle(0, 0)), qxrtSuccess);
  EXPECT_EQ(outputs[0], (uint64_t{1} << 63) | 1);
  // The process-wide blocks hold the second generation's fixed program.
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  // 144 bytes are 18 words of 8 bytes, so words[17] below is the last one.
  EXPECT_EQ(blocks.fixed_program_bytes, 144u);
  const auto* words = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(blocks.fixed_program));
  EXPECT_EQ(words[0], 0xf005u);
  EXPECT_EQ(words[17], 0xfu);
  const auto* ff = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(blocks.ff_buffer));
  EXPECT_EQ(ff[0x7fff], 0xff);
}

// The table lists the third record first, but model indices have to follow the records' order in
// the file.
TEST_F(QxmLoadTest, DescendingRecordsGetAscendingIndices) {
  FixtureFile file;
  file.reverse_table = true;
  file.models = {SimpleModel("first"), SimpleModel("second"), SimpleModel("third")};
  qxrt_qxm_handle_t handle = 0;
  ASSERT_EQ(Load(BuildFixture(file), &handle), qxrtSuccess) << errors_;
  const char* const* names = nullptr;
  ASSERT_EQ(qxrtGetModelNamesInQXM(&names, handle), qxrtSuccess);
  EXPECT_STREQ(names[0], "first");
  EXPECT_STREQ(names[1], "second");
  EXPECT_STREQ(names[2], "third");
  for (uint32_t k = 0; k < 3; ++k) {
    const char* name = nullptr;
    ASSERT_EQ(qxrtGetModelName(&name, MakeModelHandle(0, k)), qxrtSuccess);
    EXPECT_STREQ(name, names[k]);
    const qxrt_feature_handle_t* inputs = nullptr;
    ASSERT_EQ(qxrtGetInputFeatureHandles(&inputs, MakeModelHandle(0, k)), qxrtSuccess);
    // The model's index occupies 26 bits starting at bit 22 of a feature handle.
    EXPECT_EQ((inputs[0] >> 22) & 0x3ffffff, k);
    const char* feature = nullptr;
    ASSERT_EQ(qxrtGetFeatureName(&feature, inputs[0]), qxrtSuccess);
    // Looking the name up through the handle shows that it leads to the same model as the name
    // list, and not merely that its bits look right.
    EXPECT_EQ(std::string(feature), std::string(names[k]) + "_in");
  }
}

TEST_F(QxmLoadTest, ALargerHeapAbandonsTheOldOneAndASmallerCreatesNothing) {
  auto file_with_heap = [](const std::string& name, uint32_t heap) {
    FixtureFile file;
    file.models = {SimpleModel(name)};
    file.models[0].heap_size = heap;
    return BuildFixture(file);
  };
  qxrt_qxm_handle_t a = 0, b = 0, c = 0, d = 0;
  // A model that needs no heap must not create one.
  ASSERT_EQ(Load(file_with_heap("none", 0), &d), qxrtSuccess);
  EXPECT_EQ(HeapCount(), 0u);
  ASSERT_EQ(Load(file_with_heap("small", 4096), &a), qxrtSuccess);
  ASSERT_EQ(HeapCount(), 1u);
  HeapRecord heap{};
  ASSERT_TRUE(GetHeap(0, &heap));
  EXPECT_EQ(heap.size, 4096u);
  // A reference keeps the old heap alive while it is abandoned.
  std::atomic_ref<uint32_t>(static_cast<HeapRecord*>(g_qxrt_heap_records.records.data)[0].ref_count) += 1;
  ASSERT_EQ(Load(file_with_heap("large", 8192), &b), qxrtSuccess);
  ASSERT_EQ(HeapCount(), 2u);
  ASSERT_TRUE(GetHeap(0, &heap));
  // Heap 0 is abandoned because 8192 exceeds its 4096 bytes, but the reference taken above keeps
  // it from being freed yet.
  EXPECT_EQ(heap.abandoned, 1);
  ASSERT_TRUE(GetHeap(1, &heap));
  EXPECT_EQ(heap.size, 8192u);
  EXPECT_EQ(heap.abandoned, 0);
  // Dropping the reference comes first; the clearing call then finds heap 0 both abandoned and
  // unreferenced.
  EXPECT_EQ(qxrtInternalReduceHeapRefCnt(0), qxrtSuccess);
  EXPECT_EQ(qxrtInternalClearHeapById(), qxrtSuccess);
  ASSERT_TRUE(GetHeap(0, &heap));
  EXPECT_EQ(heap.size, 0u) << "freed once unreferenced";
  ::testing::internal::CaptureStderr();
  // The two refusals differ: heap 0 has a record but its memory is gone, while index 9 has no
  // record.
  EXPECT_EQ(qxrtInternalReduceHeapRefCnt(0), qxrtErrorIllegalHeapRegion);
  EXPECT_EQ(qxrtInternalReduceHeapRefCnt(9), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
  // 100 bytes fit in the current heap of 8192, so the freed record 0 stays empty.
  ASSERT_EQ(Load(file_with_heap("smaller", 100), &c), qxrtSuccess);
  ASSERT_TRUE(GetHeap(0, &heap));
  EXPECT_EQ(heap.size, 0u) << "a smaller need creates nothing";
}

TEST_F(QxmLoadTest, WarmUpBlockTakesTheLowByteOfTheStageCycles) {
  // The variables must be set before the load, which builds the block from them.
  setenv("QXRT_V31_WARM_KEEP_EN", "1", 1);
  setenv("QXRT_V31_WARM_STAGE_CYCLES", "300", 1);
  qxrt_qxm_handle_t handle = 0;
  ScopedLogLevel level(1);
  ::testing::internal::CaptureStdout();
  const int32_t status = Load(SimpleFile(), &handle);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Unset before the first assertion, so that a failure cannot carry the settings into later
  // tests.
  unsetenv("QXRT_V31_WARM_KEEP_EN");
  unsetenv("QXRT_V31_WARM_STAGE_CYCLES");
  ASSERT_EQ(status, qxrtSuccess) << errors_;
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  ASSERT_NE(blocks.warm_block, 0u);
  EXPECT_EQ(blocks.warm_word_count, 4u);
  const auto* words = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(blocks.warm_block));
  // 300 is 0x12c, and only its low byte 0x2c = 44 reaches bits 24 to 31 of the first word. The log
  // line checked below still shows the full 300.
  EXPECT_EQ((words[0] >> 24) & 0xff, 44u);
  EXPECT_EQ(words[0] & 0xffffff, 0x000189u);
  EXPECT_EQ(words[3], 0xfu);
  EXPECT_NE(out.find("warm_pp_tile_en=0, warm_stage_cycles=300,warm_add_cycles=0\n"), std::string::npos) << out;
}

TEST_F(QxmLoadTest, WarmUpBlockNeedsExactlyOneOrTrue) {
  // Neither a different case nor extra characters may switch the block on.
  for (const char* value : {"TRUE", "11"}) {
    setenv("QXRT_V31_WARM_KEEP_EN", value, 1);
    qxrt_qxm_handle_t handle = 0;
    ASSERT_EQ(Load(SimpleFile(), &handle), qxrtSuccess);
    EXPECT_EQ(qxrtInternalGetLoadBlocks().warm_block, 0u) << value;
    EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
  }
  unsetenv("QXRT_V31_WARM_KEEP_EN");
}

// Every allocation of a load, of device and of CPU memory, failing in turn: from the chosen CPU
// allocation on every one fails, so that no retry gets round it.
std::atomic<int> g_malloc_countdown{1 << 30};
void* FailingMalloc(size_t size) {
  // fetch_sub returns the value before the subtraction, so a countdown of 2 lets two calls pass
  // and fails the third. It keeps falling below zero, and so every later call fails as well. Both
  // functions share the count.
  if (g_malloc_countdown.fetch_sub(1) <= 0) return nullptr;
  return std::malloc(size);
}
void* FailingCalloc(size_t count, size_t size) {
  if (g_malloc_countdown.fetch_sub(1) <= 0) return nullptr;
  return std::calloc(count, size);
}

// Repeats one load while a later allocation fails each time, until a load gets through. After each
// failure the slots, heaps, driver blocks and tracked memory must be back at their earlier state.
TEST_F(QxmLoadTest, EachFailedAllocationLeavesEverythingAsBefore) {
  FixtureFile file;
  file.models = {SimpleModel("a"), SimpleModel("b")};
  // A heap and a dynamic call add their own allocations to the load, so that their failure paths
  // are reached too.
  file.models[0].heap_size = 1024;
  file.models[1].segments[0].calls.push_back(FixtureCall{0, 5, true, 32, 3});
  const std::vector<uint8_t> bytes = BuildFixture(file);
  // Freed blocks go back to the driver, so every allocation reaches it.
  g_qxrt_global_config.use_memory_pool = 0;
  // Something loaded before stays usable.
  qxrt_qxm_handle_t kept = 0;
  ASSERT_EQ(Load(SimpleFile("kept"), &kept), qxrtSuccess);
  // Frees the shared blocks that the first load made, so they are not part of the counts taken
  // next.
  qxrtInternalFreeLoadBlocks();
  const size_t live_before = driver_.live_blocks();
  const uint64_t tracked_before = g_qxrt_memory_usage.count;
  // With n = 1 every device allocation fails. Raising n lets n - 1 of them succeed first, and the
  // load gets through once it needs fewer than n.
  for (uint32_t n = 1; n < 500; ++n) {
    // The process-wide blocks and heaps of the earlier round are freed, so that this round
    // allocates them again.
    driver_.FailEveryNthAllocation(0);
    // Needs the failing switched off, and comes before the heap count so that the count describes
    // the state just before the load.
    qxrtInternalFreeLoadBlocks();
    const uint32_t heaps_before = HeapCount();
    driver_.FailEveryNthAllocation(n);
    qxrt_qxm_handle_t handle = 0;
    const int32_t status = Load(bytes, &handle);
    // Switched off again before the checks, so that the clean-up and the next round work normally.
    driver_.FailEveryNthAllocation(0);
    if (status == qxrtSuccess) {
      ASSERT_GT(n, 5u) << "every device allocation was tried";
      EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
      break;
    }
    // The one remaining slot belongs to the model loaded at the start.
    EXPECT_EQ(UsedSlots(), 1u) << "allocation " << n;
    EXPECT_LE(HeapCount(), heaps_before) << "allocation " << n;
    qxrtInternalFreeLoadBlocks();
    EXPECT_EQ(driver_.live_blocks(), live_before) << "allocation " << n;
    EXPECT_EQ(g_qxrt_memory_usage.count, tracked_before) << "allocation " << n;
  }
  // CPU allocations.
  const qxrt_memory_hook_t saved = g_qxrt_memory_hook;
  g_qxrt_memory_hook.malloc_hook = FailingMalloc;
  g_qxrt_memory_hook.calloc_hook = FailingCalloc;
  // Starts at 0, where even the first CPU allocation fails.
  for (int n = 0; n < 500; ++n) {
    qxrtInternalFreeLoadBlocks();
    const size_t live = driver_.live_blocks();
    g_malloc_countdown = n;
    qxrt_qxm_handle_t handle = 0;
    const int32_t status = Load(bytes, &handle);
    // Restored before anything else, because the offload and the clean-up below run with the same
    // hooks.
    g_malloc_countdown = 1 << 30;
    if (status == qxrtSuccess) {
      EXPECT_GT(n, 3);
      EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
      break;
    }
    EXPECT_EQ(UsedSlots(), 1u) << "CPU allocation " << n;
    qxrtInternalFreeLoadBlocks();
    EXPECT_EQ(driver_.live_blocks(), live_before) << "CPU allocation " << n;
    (void)live;
  }
  // The hooks and the pool setting belong to the whole process and have to be put back before the
  // last checks.
  g_qxrt_memory_hook = saved;
  g_qxrt_global_config.use_memory_pool = 1;
  uint32_t count = 0;
  // The model loaded first must still answer after all the failed loads around it.
  EXPECT_EQ(qxrtGetModelNumberInQXM(&count, kept), qxrtSuccess);
  EXPECT_EQ(count, 1u);
}

TEST_F(QxmLoadTest, AFullTableGivesThreeAndAnOffloadFreesItsIndex) {
  // Every slot but the loads' own is taken by a placeholder record.
  static QxmSlot placeholder{};
  for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) g_qxrt_qxm_slots[i] = &placeholder;
  // Leaves a single free index in the middle of the table, so the loader has to search for it.
  g_qxrt_qxm_slots[1234] = nullptr;
  qxrt_qxm_handle_t handle = 0;
  const std::vector<uint8_t> bytes = SimpleFile();
  ASSERT_EQ(Load(bytes, &handle), qxrtSuccess);
  EXPECT_EQ(HandleSlot(handle), 1234u);
  qxrt_qxm_handle_t refused = 0;
  EXPECT_EQ(Load(bytes, &refused), qxrtErrorQXMSlotIsFull);
  EXPECT_NE(errors_.find("Qxm slot is full. Offload some QXMs before loading more\n"), std::string::npos);
  EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
  ASSERT_EQ(Load(bytes, &handle), qxrtSuccess);
  // The offload made this index free again, and it is still the only one.
  EXPECT_EQ(HandleSlot(handle), 1234u);
  EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
  // Has to empty the table before TearDown, which would otherwise try to offload the placeholder
  // from every slot.
  for (uint32_t i = 0; i < kQxrtQxmSlotCount; ++i) g_qxrt_qxm_slots[i] = nullptr;
}

TEST_F(QxmLoadTest, DynamicCallsAreGatheredIntoTheSlot) {
  FixtureFile file;
  file.models = {SimpleModel("a")};
  // The dynamic calls have 24 bytes with 2 jit words and 8 bytes with 1, and a static call stands
  // between them to show that it is left out.
  file.models[0].segments[0].calls = {FixtureCall{0, 1, true, 24, 2}, FixtureCall{0, 1, false, 0, 0},
                                      FixtureCall{0, 1, true, 8, 1}};
  const std::vector<uint8_t> bytes = BuildFixture(file);
  qxrt_qxm_handle_t handle = 0;
  ASSERT_EQ(Load(bytes, &handle), qxrtSuccess) << errors_;
  const QxmSlot* slot = g_qxrt_qxm_slots[HandleSlot(handle)].load();
  ASSERT_EQ(slot->dyn_fc_count, 2u);
  EXPECT_EQ(slot->dyn_fc_table[0].funccall_index, 0u);
  // The index counts static calls too, so the second gathered entry is call 2.
  EXPECT_EQ(slot->dyn_fc_table[1].funccall_index, 2u);
  // The slot packs all instructions together and all jit words together: the second call's
  // instructions follow after 24 bytes and its jit words after 2 * 8 = 16. In the file, each
  // call's jit words directly follow its own instructions.
  EXPECT_EQ(slot->dyn_fc_table[1].dynamic_insts, slot->dyn_fc_table[0].dynamic_insts + 24);
  EXPECT_EQ(slot->dyn_fc_table[1].jit_words, slot->dyn_fc_table[0].jit_words + 16);
  // The bytes are those of the dynamic region.
  const FixtureOffsets at = OffsetsOf(bytes, 0);
  const uint32_t dynamic = at.record + Get32(bytes, at.record + 180);
  EXPECT_EQ(std::memcmp(slot->dyn_fc_table[0].dynamic_insts, bytes.data() + dynamic, 24), 0);
  EXPECT_EQ(std::memcmp(slot->dyn_fc_table[0].jit_words, bytes.data() + dynamic + 24, 16), 0);
}

// ---- Verification ----

TEST_F(QxmLoadTest, VerifyFindsAFlippedByteAndSkipsWhatItNeedNotCheck) {
  std::vector<uint8_t> bytes = SimpleFile();
  EXPECT_EQ(qxrtVerifyQXM(bytes.data()), qxrtSuccess);
  // Flips one bit inside the instruction region and leaves the stored checksum alone.
  bytes[OffsetsOf(bytes, 0).inst + 5] ^= 0x40;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtVerifyQXM(bytes.data()), qxrtErrorQXMCRC32VerifyFail);
  EXPECT_EQ(qxrtVerifyQXM(nullptr), qxrtErrorMemoryOverflow);
  ::testing::internal::GetCapturedStderr();
  // A wrong stored debug checksum is never read while the debug region is empty.
  bytes = SimpleFile();
  Put32(bytes, OffsetsOf(bytes, 0).record + 208, 0xdeadbeef);
  EXPECT_EQ(qxrtVerifyQXM(bytes.data()), qxrtSuccess);
}

// The second model points at the first one's parameters, and its plain description has no tag and
// so no checksum to compare. The first model has a tagged description, which does carry one.
TEST_F(QxmLoadTest, VerifyChecksSharedParametersAndTaggedDescriptions) {
  FixtureFile file;
  file.share_params = true;
  file.models = {SimpleModel("a"), SimpleModel("b")};
  file.models[1].features[0].description = "plain words";
  file.models[1].features[0].plain_description = true;
  file.models[0].features[1].description = "tagged";
  std::vector<uint8_t> bytes = BuildFixture(file);
  EXPECT_EQ(qxrtVerifyQXM(bytes.data()), qxrtSuccess);
  // A flip in the shared parameters is found; a bad tagged description makes the result 6 while
  // the other models are still checked.
  std::vector<uint8_t> flipped = bytes;
  flipped[OffsetsOf(bytes, 0).params + 3] ^= 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtVerifyQXM(flipped.data()), qxrtErrorQXMCRC32VerifyFail);
  const std::string text = "tagged";
  // Finds the description's text itself, which lies behind its tag, size and checksum. Changing a
  // letter there leaves the stored checksum as it was.
  const auto where = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  ASSERT_NE(where, bytes.end());
  *where = 'T';
  EXPECT_EQ(qxrtVerifyQXM(bytes.data()), qxrtErrorQXMCRC32VerifyFail);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(QxmLoadTest, VerifyStaysInsideTheDeclaredSize) {
  std::vector<uint8_t> bytes = SimpleFile();
  const FixtureOffsets at = OffsetsOf(bytes, 0);
  // Verification receives only a pointer, so the size in the file's header is its only limit. A
  // parameter size of 0x7ffffff0 must be refused before any checksum runs over it.
  Put32(bytes, at.record + 192, 0x7ffffff0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtVerifyQXM(bytes.data()), qxrtErrorIllegalQXM);
  ::testing::internal::GetCapturedStderr();
}

// ---- Offload ----

TEST_F(QxmLoadTest, OffloadRefusesWhileRunInstancesUseThePackedModel) {
  qxrt_qxm_handle_t handle = 0;
  ASSERT_EQ(Load(SimpleFile(), &handle), qxrtSuccess);
  // Takes the kind of reference that makes the packed model busy.
  ASSERT_EQ(qxrtInternalRaiseQxmRefCount(handle), qxrtSuccess);
  ::testing::internal::CaptureStderr();
  // A refused offload must change nothing, which the query below confirms.
  EXPECT_EQ(qxrtOffloadQXM(handle), qxrtErrorQXMIdIsBusy);
  uint32_t count = 0;
  EXPECT_EQ(qxrtGetModelNumberInQXM(&count, handle), qxrtSuccess) << "still usable";
  ASSERT_EQ(qxrtInternalReduceQxmRefCount(handle), qxrtSuccess);
  EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
  // The same handle a second time must be refused, as its slot is now empty. The two values after
  // it name no loaded model either.
  EXPECT_EQ(qxrtOffloadQXM(handle), qxrtErrorIllegalQXMHandle);
  EXPECT_EQ(qxrtOffloadQXM(0x7fffffffffffffffull), qxrtErrorIllegalQXMHandle);
  EXPECT_EQ(qxrtOffloadQXM(MakeQxmHandle(0x7fff)), qxrtErrorIllegalQXMHandle);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(Load(SimpleFile(), &handle), qxrtSuccess);
  EXPECT_EQ(HandleSlot(handle), 0u) << "the index is free again";
}

// If the offload wins, the raise finds an illegal handle; if the raise wins, the offload finds the
// model busy. Both succeeding would leave a reference to a freed model. Many rounds give both
// orders a chance to occur.
TEST_F(QxmLoadTest, OfConcurrentOffloadAndRaiseExactlyOneFails) {
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 200; ++round) {
    qxrt_qxm_handle_t handle = 0;
    const std::vector<uint8_t> bytes = SimpleFile();
    // Calls the loading function directly because stderr is already being captured for the whole
    // test, which Load would try to do again.
    ASSERT_EQ(qxrtLoadQXMFromAddr(&handle, bytes.data(), bytes.size()), qxrtSuccess);
    std::atomic<bool> go{false};
    int32_t offload = -1;
    int32_t raise = -1;
    std::thread a([&] {
      // Both threads spin until go is set, so that their calls start as close together as
      // possible.
      while (!go) {
      }
      offload = qxrtOffloadQXM(handle);
    });
    std::thread b([&] {
      while (!go) {
      }
      raise = qxrtInternalRaiseQxmRefCount(handle);
    });
    go = true;
    a.join();
    b.join();
    // Comparing the two results as truth values with != demands that exactly one is a success.
    EXPECT_TRUE((offload == qxrtSuccess) != (raise == qxrtSuccess)) << offload << " " << raise;
    if (raise == qxrtSuccess) {
      EXPECT_EQ(offload, qxrtErrorQXMIdIsBusy);
      // The reference has to be given back before the offload, so that each round ends with no
      // model loaded.
      ASSERT_EQ(qxrtInternalReduceQxmRefCount(handle), qxrtSuccess);
      ASSERT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
    } else {
      EXPECT_EQ(raise, qxrtErrorIllegalQXMHandle);
    }
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(QxmLoadTest, OffloadEmptiesTheSlotsCodeCacheEntries) {
  qxrt_qxm_handle_t a = 0, b = 0;
  ASSERT_EQ(Load(SimpleFile("a"), &a), qxrtSuccess);
  ASSERT_EQ(Load(SimpleFile("b"), &b), qxrtSuccess);
  uint64_t block = 0;
  // A real block from the driver, since the offload is expected to free it. The addresses 0x1000
  // and 0x2000 below are only numbers, which is why they are added with false.
  ASSERT_EQ(qxrtInternalDeviceMalloc(&block, 256, 0, 0), qxrtSuccess);
  qxrtInternalCodeCacheAdd(HandleSlot(a), block, 256, true);
  qxrtInternalCodeCacheAdd(HandleSlot(a), 0x1000, 64, false);
  qxrtInternalCodeCacheAdd(HandleSlot(b), 0x2000, 32, false);
  uint32_t entries = 0;
  uint64_t total = 0;
  qxrtInternalCodeCacheState(&entries, &total);
  // Only the entry added with true counts towards the total; the 64 and 32 bytes of the others do
  // not.
  EXPECT_EQ(total, 256u);
  const uint32_t before = entries;
  ASSERT_EQ(qxrtOffloadQXM(a), qxrtSuccess);
  qxrtInternalCodeCacheState(&entries, &total);
  // Compared with the earlier count, so entries that were there before do not matter. Both entries
  // of the first slot are gone while the second slot's entry stays until its own offload.
  EXPECT_EQ(entries, before - 2);
  EXPECT_EQ(total, 0u);
  EXPECT_FALSE(driver_.IsLive(block));
  ASSERT_EQ(qxrtOffloadQXM(b), qxrtSuccess);
  qxrtInternalCodeCacheState(&entries, &total);
  EXPECT_EQ(entries, before - 3);
}

}  // namespace
}  // namespace qxdk

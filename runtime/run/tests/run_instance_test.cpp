// Run instances on loaded packed models: the table and its release lists, input information and
// register values, queries, the records of a device segment for both generations with their code
// cache, the completion of records (tails, done markers, interrupts), the resizer settings, the
// record printer, code buffers and the score sort.
#include "runtime/run/run_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/current_march.h"
#include "runtime/base/device_memory.h"
#include "runtime/base/growable_array.h"
#include "runtime/base/preset_programs.h"
#include "runtime/base/status.h"
#include "runtime/model/code_cache.h"
#include "runtime/model/qxm_load.h"
#include "runtime/model/qxm_records.h"
#include "runtime/model/qxm_table.h"
#include "runtime/model/tests/qxm_fixture.h"
#include "runtime/run/run_instance_loop.h"
#include "runtime/run/tests/cpu_segment_fixture.h"

namespace qxdk {
namespace {

using namespace testing_qxm;

// The same size serves for the outputs: batch b of a lone output starts at b x 128, and with
// several outputs, output i starts at i x batches x 128. The region sizes that the starts below
// are given, such as 3 * 128 or 2 * 128, count in this unit.
constexpr uint32_t kInputBytes = 128;  // int8 1x4x4x8

// Loaded models and run instances made by hand (the start of a run instance is built on these
// steps), all released at the end by the fixture.
class RunInstanceTest : public LoadedModelTest {
 protected:
  // A run instance of `model` at its first segment, with one DDR input record per input sample
  // (all pointing at one block) and a combined output region.
  QxrtRunInstance* Start(uint32_t id, uint64_t model, uint32_t batch = 1) {
    // InitRunInstance and AssignInputs do by hand what a start does in one call, so a test can
    // stop between the steps and change the run instance. Nothing here attaches a heap, so a test
    // about heap bases sets heap_index itself. Records are not generated either; Generate does
    // that.
    QxrtRunInstance* ri = InitRunInstance(id, model, batch);
    std::vector<qxrt_ri_input_info_t> records = RecordsOnBlock(model, 0);
    // The block is made at the first start that has input records and is reused afterwards, so
    // tests that start the same identifier twice see one input address, and allocation counts
    // taken after Start do not include it.
    if (!records.empty() && input_block_ == 0) input_block_ = DeviceBlock(kInputBytes);
    for (qxrt_ri_input_info_t& r : records) r.feature_ptr = input_block_;
    std::string errors;
    // This has to be an EXPECT: the ASSERT macros return without a value, which does not compile
    // in a function returning a pointer. A failed assignment is therefore reported and the run
    // instance is still handed back.
    EXPECT_EQ(AssignInputs(id, records, &errors), qxrtSuccess) << errors;
    return ri;
  }

  // Copies the bytes rather than dereferencing a cast pointer, so any offset into a model record
  // or a task binary can be read whatever its alignment. The result is unsigned and in the byte
  // order of the host.
  static uint32_t RdI32At(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
  }

  // What a destroy releases, for the tests.
  static void Release(uint32_t id) {
    // Lets a test start the same identifier again without going through qxrtRiDestroy. Entries are
    // freed first, then the storage that holds them, then the input records and the dynamic N
    // list, and the slot is zeroed last because the earlier steps still read it. The references on
    // heap and model are left as they are.
    QxrtRunInstance& ri = g_qxrt_run_instances[id];
    // A slot that is not in use is left alone, so a second call for the same identifier does
    // nothing.
    if (ri.in_use == 0) return;
    for (QxrtReleaseList* list : {&ri.ptr_to_free_at_next_segment, &ri.ptr_to_free_at_destroy}) {
      for (uint32_t i = 0; i < list->count; ++i) {
        const QxrtReleaseEntry& e = list->entries[i];
        // An entry keeps its address as an integer, whatever the memory is, and the kind picks the
        // function that must take it back. An entry whose kind matches none of these three lines
        // is passed over.
        if (e.kind == kReleaseHost) g_qxrt_memory_hook.free_hook(reinterpret_cast<void*>(e.address));
        if (e.kind == kReleaseDevice) qxrtInternalDeviceFree(e.address);
        if (e.kind == kReleasePooledCached) qxrtInternalCachedFree(e.address);
      }
      // Up to kQxrtReleaseListInline entries live inside the run instance itself. Only a list that
      // has outgrown them points at storage from malloc_hook; giving the inline array to free_hook
      // would free memory that was never allocated on its own.
      if (list->capacity > kQxrtReleaseListInline) g_qxrt_memory_hook.free_hook(list->entries);
    }
    g_qxrt_memory_hook.free_hook(ri.input_infos);
    g_qxrt_memory_hook.free_hook(ri.input_info_storage);
    qxrtInternalArrayRelease(&ri.dynamic_n);
    // Zeroing clears in_use, which makes the slot available to the next InitRunInstance, and drops
    // the pointers freed above so that nothing can free them twice.
    std::memset(static_cast<void*>(&ri), 0, sizeof ri);
  }

  // The records of the current segment, each call given room.
  int32_t Generate(uint32_t id, std::vector<qxrt_funccall_t>* records, uint32_t* count, uint32_t interrupt = 0,
                   uint32_t batch = 0) {
    // Takes the segment that current_segment names, so the run instance must be in use and must
    // have a segment left. Nothing advances current_segment here: calling again generates the same
    // segment again.
    const QxrtRunInstance& ri = g_qxrt_run_instances[id];
    const uint8_t* segment = ri.segment_infos + ri.current_segment * sizeof(SegmentInfo);
    // The word at byte 60 of the segment's entry sets the room for its records. At least one
    // element is made, because an empty vector may return a null pointer and the generator refuses
    // that with qxrtErrorMemoryOverflow. Assigning fresh zeroed records also wipes what an earlier
    // call left in the vector.
    records->assign(std::max<uint32_t>(1, RdI32At(segment, 60)), qxrt_funccall_t{});
    return qxrtInternalGenSegmentFc(records->data(), count, id, interrupt, batch);
  }

  // Zero means that no block has been made yet; Start fills it.
  uint64_t input_block_ = 0;
};

// ---- The table and its release lists ----

TEST_F(RunInstanceTest, IdentifiersAndSlots) {
  // Pins the two ends of the identifier range: 255 is accepted and 256 is refused by each function
  // that takes an identifier. A legal identifier whose slot is empty gives a different status,
  // qxrtErrorRiIsNotInUse, so callers can tell a bad number from a run instance that is not there.
  const uint64_t model = LoadModel(SimpleModel());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalRiInit(256, model), qxrtErrorIllegalRIID);
  QxrtRunInstance* ri = nullptr;
  EXPECT_EQ(qxrtInternalGetRiFromId(&ri, 256), qxrtErrorIllegalRIID);
  EXPECT_EQ(qxrtInternalAddRiResource(256, QxrtReleaseEntry{}), qxrtErrorIllegalRIID);
  EXPECT_EQ(qxrtInternalGetRiFromId(&ri, 7), qxrtErrorRiIsNotInUse);
  EXPECT_EQ(qxrtInternalRiInit(7, model), qxrtSuccess);
  // The second initialisation of a taken slot is refused and must leave the first one in place;
  // the checks on ri below read slot 7 after this refusal.
  EXPECT_EQ(qxrtInternalRiInit(7, model), qxrtErrorRiIsInUse);
  EXPECT_EQ(qxrtInternalRiInit(255, model), qxrtSuccess);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("qxrtErrorIllegalRIID"), std::string::npos);
  EXPECT_EQ(errors.find("still alive"), std::string::npos) << "the race message only comes under the lock";
  ASSERT_EQ(qxrtInternalGetRiFromId(&ri, 7), qxrtSuccess);
  EXPECT_EQ(ri->model_handle, model);
  // The marker is -1 because 0 is a usable heap index.
  EXPECT_EQ(ri->heap_index, -1) << "a fresh run instance holds no heap";
  EXPECT_EQ(ri->dynamic_n.element_size, 4u);
  EXPECT_EQ(ri->dynamic_n.capacity, 32u);
}

// Walks one list through both of its growth steps. Capacity 32 is inline, the 33rd entry moves
// everything to allocated storage of 64, and the 65th needs 128, so 65 entries are the fewest that
// cross both limits.
TEST_F(RunInstanceTest, ReleaseListsGrowFromTheirInlineEntries) {
  const uint64_t model = LoadModel(SimpleModel());
  ASSERT_EQ(qxrtInternalRiInit(3, model), qxrtSuccess);
  QxrtRunInstance& ri = g_qxrt_run_instances[3];
  QxrtReleaseList& list = ri.ptr_to_free_at_destroy;
  for (uint32_t i = 0; i < 65; ++i) {
    // The blocks are really allocated, because the entries are released for real when the run
    // instance goes; an invented address would end up in free_hook.
    void* host = g_qxrt_memory_hook.malloc_hook(8);
    ASSERT_EQ(qxrtInternalAddRiResourceUntilDestroy(3, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(host), 0, 8, 0}),
              qxrtSuccess);
    // The index counts from 0, so 31 is the 32nd entry, the last that fits inline.
    if (i == 31) {
      EXPECT_EQ(list.entries, list.inline_entries);
      EXPECT_EQ(list.capacity, 32u);
    }
    if (i == 32) {
      EXPECT_NE(list.entries, list.inline_entries) << "the 33rd moves to allocated storage";
      EXPECT_EQ(list.capacity, 64u);
    }
    if (i == 64) {
      EXPECT_EQ(list.capacity, 128u) << "the 65th doubles again";
    }
  }
  EXPECT_EQ(list.count, 65u);
  // The lists for the next segment and for the destroy are separate, and filling one must not
  // touch the other.
  EXPECT_EQ(ri.ptr_to_free_at_next_segment.count, 0u);
}

// The list starts empty and grows to reach the index that is set. Setting index 40 goes past the
// initial capacity of 32, and the entries skipped on the way read as -1. That is also why a
// negative value is refused: it could not be told from an entry that was never set.
TEST_F(RunInstanceTest, DynamicNValues) {
  const uint64_t model = LoadModel(SimpleModel());
  QxrtRunInstance* ri = Start(1, model);
  int32_t v = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalGetDynamicN(&v, ri, 0), qxrtErrorForDeveloper) << "an empty list";
  ASSERT_EQ(qxrtInternalSetDynamicN(ri, 40, 9), qxrtSuccess);
  EXPECT_EQ(qxrtInternalSetDynamicN(ri, 1, -2), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrtInternalSetDynamicN(ri, -1, 1), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(qxrtInternalGetDynamicN(&v, ri, 40), qxrtSuccess);
  EXPECT_EQ(v, 9);
  ASSERT_EQ(qxrtInternalGetDynamicN(&v, ri, 39), qxrtSuccess);
  EXPECT_EQ(v, -1) << "entries never set";
}

// ---- Input information and registers ----

TEST_F(RunInstanceTest, CanonicalRecordsRepeatTheLastCallerRecord) {
  // The input takes 4 samples per batch and the caller brings 6, so batch 1 wants samples 4 to 7.
  // Indexes past the end are held at the last record: 4, 5, then 5 for 6 and 5 for 7, which gives
  // the addresses 0x5000, 0x6000, 0x6000, 0x6000.
  FixtureModel m = SimpleModel();
  m.features[0].dims[0] = 4;
  const uint64_t model = LoadModel(m);
  const uint64_t* handles = nullptr;
  ASSERT_EQ(qxrtGetInputFeatureHandles(&handles, model), qxrtSuccess);
  // The vector zeroes its records, so img_stride is 0 in each of them and the width of 1920 has to
  // take its place in the output.
  std::vector<qxrt_ri_input_info_t> caller(6);
  for (uint32_t i = 0; i < caller.size(); ++i) {
    caller[i].feature_ptr = 0x1000 * (i + 1);
    caller[i].img_width = 1920;
  }
  const qxrt_ri_input_info_t* per_input[1] = {caller.data()};
  const uint32_t batch_nums[1] = {6};
  qxrt_ri_input_info_t out[4];
  uint32_t count = 0;
  ASSERT_EQ(qxrtInternalCanonicalizeInputInfos(out, &count, per_input, batch_nums, handles, 1, 1), qxrtSuccess);
  ASSERT_EQ(count, 4u);
  const uint64_t want[4] = {0x5000, 0x6000, 0x6000, 0x6000};  // caller records 4, 5, 5, 5
  for (int j = 0; j < 4; ++j) EXPECT_EQ(out[j].feature_ptr, want[j]) << j;
  EXPECT_EQ(out[0].img_stride, 1920u) << "a stride of 0 becomes the width";

  struct Case {
    const char* name;
    uint32_t stride, width;
    uint64_t feature_ptr;
    int32_t status;
    const char* message;
  };
  // Each case trips one check. The first gives a non-null pointer so that only the stride is
  // wrong. The second sets stride and width both to 0, which passes the stride check and leaves
  // the null pointer as the cause.
  const Case kCases[] = {
      {"stride below width", 100, 200, 1, qxrtErrorInvalidConfig,
       "input image stride = 100 is smaller than image width = 200. May cause undefined behavior!\n"},
      {"no data", 0, 0, 0, qxrtErrorInvalidConfig, "feature_ptr in ri input_infos can not be null.\n"},
  };
  for (const Case& c : kCases) {
    // Record 5 is the one to change because batch 1 reads it; a bad value in records 0 to 3 would
    // not be part of this batch.
    caller[5].img_stride = c.stride;
    caller[5].img_width = c.width;
    caller[5].feature_ptr = c.feature_ptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qxrtInternalCanonicalizeInputInfos(out, &count, per_input, batch_nums, handles, 1, 1), c.status)
        << c.name;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.name;
  }
}

TEST_F(RunInstanceTest, PyramidAddressesAndStrides) {
  // The luma address is y_ptr + top x stride + left, with the top in roi_coord[1] and the left in
  // roi_coord[2]. Here 0x10000 + 2 x 1920 + 8 = 0x10f08, which is not a multiple of 16. The stride
  // of 1920 is 120 x 16, so the left coordinate alone decides the alignment.
  qxrt_ri_input_info_t r{};
  r.input_source = 2;
  r.y_ptr = 0x10000;
  r.uv_ptr = 0x20000;
  r.img_stride = 1920;
  r.img_width = 1920;
  r.roi_coord[1] = 2;
  r.roi_coord[2] = 8;
  uint64_t v = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalGetPyramidYAddrRV(&v, r), qxrtErrorInvalidAddress);
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      errors.find("Pyramid Y address is not aligned to bus width! y_addr = 0x10000 + 0x2 * 0x780 + 0x8 = 0x10f08"),
      std::string::npos)
      << errors;
  r.roi_coord[2] = 16;
  r.roi_coord[1] = 4;
  ASSERT_EQ(qxrtInternalGetPyramidYAddrRV(&v, r), qxrtSuccess);
  EXPECT_EQ(v, 0x10000u + 4 * 1920 + 16);
  ASSERT_EQ(qxrtInternalGetPyramidUVAddrRV(&v, r), qxrtSuccess);
  EXPECT_EQ(v, 0x20000u + 16 + 2 * 1920);
  r.roi_coord[1] = 3;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalGetPyramidUVAddrRV(&v, r), qxrtErrorInvalidResizerParam);
  errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("ROI in YUV must start from even coord, got top = 3, left = 16\n"), std::string::npos);
  // -2 is even, so the test for odd coordinates cannot be what refuses it.
  r.roi_coord[1] = -2;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalGetPyramidYAddrRV(&v, r), qxrtErrorInvalidRoi) << "a negative start comes first";
  ::testing::internal::GetCapturedStderr();
  // Strides: the first generation's is the record's; the second generation's in 16-byte units.
  EXPECT_EQ(qxrtInternalGetPyramidStrideRV(&v, r, QXRT_MARCH_Q7, 64, 8, 2), qxrtSuccess);
  EXPECT_EQ(v, 1920u);
  EXPECT_EQ(qxrtInternalGetPyramidStrideRV(&v, r, QXRT_MARCH_V31, 64, 8, 2), qxrtSuccess);
  // 1920 bytes / 16 = 120. Width and channels are passed too, but for a pyramid input the record's
  // own stride counts.
  EXPECT_EQ(v, 120u);
  r.input_source = 0;
  EXPECT_EQ(qxrtInternalGetPyramidStrideRV(&v, r, QXRT_MARCH_V31, 64, 8, 0), qxrtSuccess);
  // 64 x 8 = 512 bytes, and 512 / 16 = 32. The record's img_stride is still 1920 and plays no part
  // for this source.
  EXPECT_EQ(v, 32u) << "a DDR input's stride is W x C";
  r.input_source = 2;
  r.img_stride = 32;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalGetPyramidStrideRV(&v, r, QXRT_MARCH_V31, 64, 8, 2), qxrtErrorInvalidConfig);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "input info img_stride (32) can not be smaller than img_width (1920)\n"),
            std::string::npos);
}

TEST_F(RunInstanceTest, RegisterValuesByType) {
  // One call carries a register of each kind under test, so a slot number below is an index into
  // this list. After the type come the index or literal value, then for repeats the sample size,
  // the window and the unit.
  FixtureModel m = SimpleModel();
  FixtureCall& call = m.segments[0].calls[0];
  call.registers = {
      {1, 0, 0, 0, 0},    // 0 the input
      {2, 0, 0, 0, 0},    // 1 the output
      {12, 77, 0, 0, 0},  // 2 a literal
      {14, 0, 4, 4, 2},   // 3 a repeat over dynamic N 0
      {6, 0, 0, 0, 0},    // 4 the parameters
      {1, 1, 0, 0, 0},    // 5 input 1 of a one-input model
      {2, 1, 0, 0, 0},    // 6 output 1 of a one-output model
      {3, 1, 0, 0, 0},    // 7 an intermediate region with index 1
      {14, 0, 4, 0, 2},   // 8 a repeat without window
      {16, 0, 0, 0, 0},   // 9 a repeat literal
      {8, 0, 0, 0, 0},    // 10 a pyramid register of a DDR input
  };
  const uint64_t model = LoadModel(m);
  QxrtRunInstance* ri = Start(2, model);
  const uint8_t* record = nullptr;
  ASSERT_EQ(qxrtInternalGetModelInfoFromHandle(&record, model), qxrtSuccess);
  // The word at byte 240 of the model record is an offset from the start of that record, and it
  // leads to the entry whose registers are asked for. The other offsets read from a model record
  // in these tests work in the same way.
  const uint8_t* entry = record + RdI32At(record, 240);
  uint64_t value = 0;
  uint32_t type = 0;
  ASSERT_EQ(qxrtInternalGetRegisterValue(&value, &type, ri, entry, 0), qxrtSuccess);
  EXPECT_EQ(value, input_block_);
  EXPECT_EQ(type, 1u);
  ASSERT_EQ(qxrtInternalGetRegisterValue(&value, &type, ri, entry, 1), qxrtSuccess);
  EXPECT_EQ(value, ri->ri_config.combined_output_region);
  ASSERT_EQ(qxrtInternalGetRegisterValue(&value, &type, ri, entry, 2), qxrtSuccess);
  EXPECT_EQ(value, 77u);
  ASSERT_EQ(qxrtInternalGetRegisterValue(&value, &type, ri, entry, 4), qxrtSuccess);
  // The parameters are held in the loader's device copy, so the expected value is the host address
  // of the parameters in the record translated to that copy, not the host address itself.
  EXPECT_EQ(value, qxrtInternalParamAddressToDevice(record + RdI32At(record, 188), &ri->model_handle));
  // Repeat counts for v = 10, 5, 3 with sample 4, window 4, unit 2.
  const std::pair<int32_t, uint64_t> kRepeats[] = {{10, 2}, {5, 1}, {3, 0}};
  for (const auto& [v, want] : kRepeats) {
    ASSERT_EQ(qxrtInternalSetDynamicN(ri, 0, v), qxrtSuccess);
    ASSERT_EQ(qxrtInternalGetRegisterValue(&value, &type, ri, entry, 3), qxrtSuccess);
    EXPECT_EQ(value, want) << "v = " << v;
  }
  struct Refusal {
    uint32_t slot;
    int32_t status;
  };
  // Every refusal has its own cause in the register list. Dynamic N 0 still holds 3 from the loop
  // above, so slot 8 fails for its missing window and not for a value that was never set.
  const Refusal kRefusals[] = {{5, qxrtErrorInvalidInputIndex},    {6, qxrtErrorInvalidOutputIndex},
                               {7, qxrtErrorIllegalRegisterValue}, {8, qxrtErrorInvalidBatchCount},
                               {9, qxrtErrorIllegalRegisterValue}, {10, qxrtErrorIllegalInputSourceType}};
  ::testing::internal::CaptureStderr();
  for (const Refusal& r : kRefusals) {
    EXPECT_EQ(qxrtInternalGetRegisterValue(&value, &type, ri, entry, r.slot), r.status) << "slot " << r.slot;
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(RunInstanceTest, OutputAddresses) {
  FixtureModel m = SimpleModel();
  // The fixture has one output already, and 39 copies make 40, so 39 is the last valid output
  // index and 40 is the first that is refused.
  for (int k = 0; k < 39; ++k) {
    FixtureFeature out = m.features[1];
    out.name = "out" + std::to_string(k);
    m.features.push_back(out);
    m.outputs.push_back(static_cast<uint32_t>(m.features.size() - 1));
  }
  const uint64_t model = LoadModel(m);
  QxrtRunInstance* ri = Start(4, model, 3);
  uint64_t address = 0;
  ASSERT_EQ(qxrtInternalGetRiOutputAddress(&address, 5, 4), qxrtSuccess);
  // Outputs lie one after another, each with all its batches together: output 5 starts after 5
  // outputs of 3 batches of 128 bytes, at 1920.
  EXPECT_EQ(address, ri->ri_config.combined_output_region + 5 * 3 * kInputBytes) << "40 outputs, batch 3";
  ri->ri_config.combined_output_region = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalGetRiOutputAddress(&address, 0, 4), qxrtErrorIllegalOutputRegion);
  // A failed query still writes its result, so a caller that ignores the status gets 0 and not a
  // stale address.
  EXPECT_EQ(address, 0u);
  // The region is still 0 here, yet the status names the index: the index is judged before the
  // region.
  EXPECT_EQ(qxrtInternalGetRiOutputAddress(&address, 40, 4), qxrtErrorInvalidOutputIndex);
  ::testing::internal::GetCapturedStderr();
  // A caller's table of separate regions names the output by its handle.
  const uint64_t* outputs = nullptr;
  qxrtGetOutputFeatureHandles(&outputs, model);
  std::vector<qxrt_ri_output_region_t> regions(40);
  // Only entry 2 is filled, with the handle of output 2. The combined region was set to 0 above,
  // so the address can only come from this table. The run instance gets a plain pointer to the
  // vector's storage, and the vector must outlive the query.
  regions[2] = qxrt_ri_output_region_t{0x4440, 128, 0, outputs[2]};
  ri->ri_config.separate_output_regions = regions.data();
  ASSERT_EQ(qxrtInternalGetRiOutputAddress(&address, 2, 4), qxrtSuccess);
  EXPECT_EQ(address, 0x4440u);
}

// ---- Queries ----

TEST_F(RunInstanceTest, QueriesOfSegmentsAndFeatures) {
  // Segment 0 runs on the device and writes output 0; segment 1 runs on the CPU, reads that and
  // writes output 1. The test moves current_segment by hand through 0, 1 and 2 and asks the same
  // questions each time.
  FixtureModel m = SimpleModel();
  FixtureSegment cpu;
  cpu.type = 1;  // softmax output, a CPU segment
  cpu.inputs = {1};
  cpu.outputs = {2};
  FixtureFeature second_out = m.features[1];
  second_out.name = "late_out";
  m.features.push_back(second_out);
  m.outputs.push_back(2);
  m.segments.push_back(cpu);
  const uint64_t model = LoadModel(m);
  QxrtRunInstance* ri = Start(9, model);
  bool answer = true;
  ASSERT_EQ(qxrtRiNextSegmentInvolveCpu(&answer, 9), qxrtSuccess);
  EXPECT_FALSE(answer) << "a device segment is next";
  // Starting from all ones shows that the query writes the whole word and does not only set bits.
  uint64_t bits = ~uint64_t{0};
  ASSERT_EQ(qxrtRiGetOutputStatus(&bits, 9), qxrtSuccess);
  EXPECT_EQ(bits, 0u) << "both outputs are still to be written";
  ri->current_segment = 1;
  ASSERT_EQ(qxrtRiNextSegmentInvolveCpu(&answer, 9), qxrtSuccess);
  EXPECT_TRUE(answer);
  ASSERT_EQ(qxrtRiGetOutputStatus(&bits, 9), qxrtSuccess);
  // Bit i stands for output i and is set once the segment that writes it is behind
  // current_segment: 0 at segment 0, binary 01 at segment 1, binary 11 at the end.
  EXPECT_EQ(bits, 1u);
  ri->current_segment = 2;
  ASSERT_EQ(qxrtRiNextSegmentInvolveCpu(&answer, 9), qxrtSuccess);
  // current_segment now equals the number of segments, so there is no entry to look at, and the
  // query has to answer without reading one.
  EXPECT_FALSE(answer) << "a finished run instance";
  bool done = false;
  ASSERT_EQ(qxrtRiIsDone(&done, 9), qxrtSuccess);
  EXPECT_TRUE(done);
  ASSERT_EQ(qxrtRiGetOutputStatus(&bits, 9), qxrtSuccess);
  EXPECT_EQ(bits, 3u);
  // Feature addresses: the one input without comparing handles, an output, another model's feature.
  const uint64_t* inputs = nullptr;
  const uint64_t* outputs = nullptr;
  qxrtGetInputFeatureHandles(&inputs, model);
  qxrtGetOutputFeatureHandles(&outputs, model);
  uint64_t address = 0;
  ASSERT_EQ(qxrtRiGetFeatureTnxAddress(&address, 9, inputs[0]), qxrtSuccess);
  EXPECT_EQ(address, input_block_);
  ASSERT_EQ(qxrtRiGetFeatureTnxAddress(&address, 9, outputs[1]), qxrtSuccess);
  EXPECT_EQ(address, ri->ri_config.combined_output_region + kInputBytes);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRiGetFeatureTnxAddress(&address, 9, inputs[0] ^ (uint64_t{1} << 22)), qxrtErrorInvalidFeatureHandle);
  // With two batches an input has one record per sample and no single address to return, so the
  // handle that worked a moment ago is refused. The query for the input record is refused below
  // for the same batch count.
  ri->runtime_batch_num = 2;
  EXPECT_EQ(qxrtRiGetFeatureTnxAddress(&address, 9, inputs[0]), qxrtErrorInvalidFeatureHandle);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("can not get tnx address for batch-input tensor."), std::string::npos);
  const qxrt_ri_input_info_t* info = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRiGetInputInfo(&info, 9), qxrtErrorInvalidBatchCount);
  EXPECT_EQ(qxrtRiCurrentTnxSegmentIsDone(&done, 9), qxrtErrorInvalidConfig);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "Must set ri_config->enable_tnx_segment_done_check in order to use qxrtRiCurrentTnxSegmentIsDone\n"),
            std::string::npos);
  // The value starts at 1 so that the 0 found afterwards must have been written by the call.
  uint64_t heap = 1;
  ASSERT_EQ(qxrtInternalGetRiHeapBase(&heap, 9, 0), qxrtSuccess);
  EXPECT_EQ(heap, 0u) << "no heap";
}

// ---- Records of a device segment ----

std::string Hex(const void* data, size_t begin, size_t end) {
  // Turns the bytes from begin up to but not including end into two lowercase digits each, in
  // memory order. A little-endian word of 5 therefore reads 05000000 in the expected texts.
  std::string out;
  char byte[4];
  for (size_t i = begin; i < end; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<const uint8_t*>(data)[i]);
    out += byte;
  }
  return out;
}

TEST_F(RunInstanceTest, SecondGenerationRecordGolden) {
  // The name is 100 characters, longer than a record has room for, and the heap, the registers and
  // the times are set so that the fields of the record differ from zero where a mix-up would show.
  FixtureModel m = SimpleModel(std::string(100, 'n'));
  m.heap_size = 4096;
  FixtureCall& call = m.segments[0].calls[0];
  call.inst_word = 2;
  call.inst_count = 5;
  call.fc_flag = 1;
  call.core = 1;
  call.registers = {{1, 0, 0, 0, 0}, {4, 0, 0, 0, 0},  {5, 0, 0, 0, 0}, {12, 0x1234, 0, 0, 0},
                    {2, 0, 0, 0, 0}, {15, 0, 0, 0, 0}, {11, 0, 0, 0, 0}};
  call.registers[6].type = 13;  // a half literal, index 0
  m.segments[0].call_extends = true;
  call.worst_time_us = 200;
  call.init = 1;
  const uint64_t model = LoadModel(m);
  QxrtRunInstance* ri = Start(0, model);
  // Start gives the run instance no heap, so the test attaches the newest one, the last in the
  // table, which is there because the model asks for 4096 bytes.
  ri->heap_index = static_cast<int32_t>(HeapCount()) - 1;
  HeapRecord heap{};
  ASSERT_TRUE(GetHeap(static_cast<uint32_t>(ri->heap_index), &heap));
  std::vector<qxrt_funccall_t> records;
  uint32_t count = 0;
  ASSERT_EQ(Generate(0, &records, &count, 7), qxrtSuccess);
  ASSERT_EQ(count, 1u);
  // qxrtInternalFinishFunccalls takes the address of the pointer because it may replace the array.
  // The checks below therefore read array[0] and not records[0]. With a single record the
  // interrupt 7 stays where it was.
  qxrt_funccall_t* array = records.data();
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(qxrtInternalFinishFunccalls(0, &array, &count, ri, 7), qxrtSuccess);
  ::testing::internal::GetCapturedStdout();
  const qxrt_funccall_t& r = array[0];
  const uint8_t* record = nullptr;
  ASSERT_EQ(qxrtInternalGetModelInfoFromHandle(&record, model), qxrtSuccess);
  // inst_word 2 means the call starts two 8-byte words into the model's instructions, hence the
  // 16.
  EXPECT_EQ(r.instruction_address,
            qxrtInternalInstAddressToDevice(record + RdI32At(record, 164) + 16, &ri->model_handle));
  EXPECT_EQ(r.reg[0], input_block_);
  EXPECT_EQ(r.reg[4], ri->ri_config.combined_output_region);
  // Addresses change from run to run, so they are compared field by field, and the byte ranges
  // below leave them out: the instruction address at 16, registers 0 and 4, and the heap bases at
  // 184.
  EXPECT_EQ(r.heap_base[0], heap.core0);
  EXPECT_EQ(r.heap_base[1], heap.core1);
  EXPECT_NE(heap.core0, 0u);
  // Head without the instruction address; registers 1 to 3 and 5 to 11; the types, heap bases
  // aside; the tail without the CRC.
  EXPECT_EQ(Hex(&r, 0, 16),
            "0200000000000000563331000100"
            "0000");
  // The four words are the instruction count 5, the interrupt 7 passed to Generate, core 1, and
  // 120, a time the test leaves at the fixture's value.
  EXPECT_EQ(Hex(&r, 24, 40), "05000000070000000100000078000000");
  // Registers take 8 bytes each from byte 40 on, so this is registers 1 to 3. Both heap registers
  // hold 0, because the device gets the heap bases separately, and the literal 0x1234 follows.
  EXPECT_EQ(Hex(&r, 48, 72), "000000000000000000000000000000003412000000000000");
  EXPECT_EQ(Hex(&r, 80, 136), std::string(112, '0'));
  // Twelve 32-bit types. Input and output become 256, the two heap kinds 257 and 258, and the full
  // and half literals 259. 255 marks a register without a value: slot 5, whose model type is 15,
  // and slots 7 to 11, which the call does not use.
  EXPECT_EQ(Hex(&r, 136, 184),
            "00010000"
            "01010000"
            "02010000"
            "03010000"
            "00010000"
            "ff000000"
            "03010000"
            "ff000000"
            "ff000000"
            "ff000000"
            "ff000000"
            "ff000000");
  EXPECT_EQ(Hex(&r, 200, 975), std::string(2 * 775, '0'));
  // The length field keeps the full 100 (0x64), but the text is cut to 63 characters and a
  // terminating zero. A reader of the record must not take the length as the number of characters
  // stored.
  EXPECT_EQ(Hex(&r, 975, 1048),
            "01"
            "64000000" +
                Hex(std::string(63, 'n').data(), 0, 63) +
                "00"
                "000000"
                "01");
  EXPECT_EQ(r.model_static_inst_crc32, RdI32At(record, 176));
  // The word c8000000 is 200, the call's worst_time_us.
  EXPECT_EQ(Hex(&r, 1052, 1080),
            "00000000"
            "01"
            "0000"
            "01"
            "c8000000" +
                std::string(32, '0'));
}

TEST_F(RunInstanceTest, RecordsFollowTheModelsMarchNotTheCurrentOne) {
  FixtureModel m = SimpleModel();
  m.segments[0].calls[0].registers = {{12, 5, 0, 0, 0}};
  const uint64_t model = LoadModel(m);
  Start(1, model);
  // The current march is shared by the process and can change after a model was loaded. The load
  // above was for V31; if the generator looked at the current march instead, it would fill the
  // first generation's fields and the checks on reg and reg_type would fail.
  ASSERT_EQ(qxrtInternalSetMarchMayCheck(QXRT_MARCH_Q7A, 0), qxrtSuccess) << "as a resize call does";
  std::vector<qxrt_funccall_t> records;
  uint32_t count = 0;
  ASSERT_EQ(Generate(1, &records, &count), qxrtSuccess);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(records[0].march, static_cast<uint32_t>(QXRT_MARCH_V31));
  EXPECT_EQ(records[0].reg[0], 5u);
  EXPECT_EQ(records[0].reg_type[0], 259) << "second-generation registers";
  EXPECT_EQ(records[0].reg_type[1], 255);
  bool cpu = true;
  ASSERT_EQ(qxrtRiNextSegmentInvolveCpu(&cpu, 1), qxrtSuccess);
  EXPECT_FALSE(cpu);
}

TEST_F(RunInstanceTest, SegmentChecks) {
  // Segment 0 is for the device and segment 1 for the CPU. The four refusals are a null record
  // array, a CPU segment, a position past the last segment, and an identifier that was never
  // started.
  FixtureModel m = SimpleModel();
  FixtureSegment cpu;
  cpu.type = 2;
  m.segments.push_back(cpu);
  const uint64_t model = LoadModel(m);
  QxrtRunInstance* ri = Start(1, model);
  std::vector<qxrt_funccall_t> records(1);
  uint32_t count = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalGenSegmentFc(nullptr, &count, 1, 0, 0), qxrtErrorMemoryOverflow);
  ri->current_segment = 1;
  EXPECT_EQ(qxrtInternalGenSegmentFc(records.data(), &count, 1, 0, 0), qxrtErrorInvalidSegmentIndex);
  ri->current_segment = 2;
  EXPECT_EQ(qxrtInternalGenSegmentFc(records.data(), &count, 1, 0, 0), qxrtErrorInvalidSegmentIndex);
  EXPECT_EQ(qxrtInternalGenSegmentFc(records.data(), &count, 2, 0, 0), qxrtErrorRiIsNotInUse);
  ::testing::internal::GetCapturedStderr();
}

// A first-generation model whose one segment is dynamic: `calls` calls of 40 words, each word's
// pair (0, threshold k) for word k, so a dynamic N of n keeps the words whose threshold is below n.
FixtureModel DynamicModel(uint32_t unit, uint32_t max, uint32_t calls = 1) {
  // The word values tell where a word came from: call 1, word 3 is 0x2003. Tests compare them to
  // see which words were kept and that their order did not change.
  FixtureModel m = SimpleModel();
  m.march = QXRT_MARCH_Q7;
  FixtureSegment& s = m.segments[0];
  s.dynamic_flag = 1;
  s.dynamic_index = 0;
  s.dynamic_unit = unit;
  s.dynamic_max = max;
  s.call_extends = true;
  s.calls.clear();
  for (uint32_t c = 0; c < calls; ++c) {
    FixtureCall call;
    call.dynamic = true;
    call.time_us = 400;
    call.worst_time_us = 1000;
    for (uint32_t k = 0; k < 40; ++k) {
      call.dynamic_words.push_back(0x1000 * (c + 1) + k);
      call.dynamic_pairs.emplace_back(0, static_cast<int32_t>(k));
    }
    call.registers = {{12, 1, 0, 0, 0}};
    s.calls.push_back(call);
  }
  // K = 4 steps of the unit; every step's total is 40 words per call.
  s.table = {4};
  for (int k = 0; k < 4; ++k) s.table.push_back(40 * calls);
  for (int k = 0; k < 4; ++k) {
    for (uint32_t c = 0; c < calls; ++c) s.table.push_back(10 * (k + 1) + c);
  }
  return m;
}

TEST_F(RunInstanceTest, DynamicSegmentsCutTheirStreams) {
  struct Case {
    const char* name;
    uint32_t max;
    int32_t n;
    uint32_t want_length;  // 0: the static stream
    bool logged_fallback;
  };
  // With unit 4, N 5 is rounded up to 8. Below the maximum of 16 the stream is cut; at a maximum
  // of 8 the rounded value already reaches it, and the whole stream is used. The rounding decides
  // between the two, but the cut itself uses the real 5.
  const Case kCases[] = {
      {"N 5 below the maximum 16: thresholds 0 to 4 kept", 16, 5, 5, false},
      {"aligned 8 reaches the maximum 8: the static stream", 8, 5, 0, true},
  };
  for (const Case& c : kCases) {
    const uint64_t model = LoadModel(DynamicModel(4, c.max));
    QxrtRunInstance* ri = Start(1, model);
    ASSERT_EQ(qxrtInternalSetDynamicN(ri, 0, c.n), qxrtSuccess);
    std::vector<qxrt_funccall_t> records;
    uint32_t count = 0;
    // The fallback is only reported in the log, so the level has to be raised before the call.
    const ScopedLogLevel level(4);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Generate(1, &records, &count, 3), qxrtSuccess) << c.name;
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(count, 1u) << c.name;
    EXPECT_EQ(out.find("ri[1] segment 0 dynamic N exceeds (index 0, real 5, unit 4, aligned 8, max 8), use static inst "
                       "for dynamic segment!\n") != std::string::npos,
              c.logged_fallback)
        << c.name << out;
    const qxrt_funccall_t& r = records[0];
    EXPECT_EQ(r.interrupt_number, 3u);
    EXPECT_EQ(r.q7.reg[0], 1u);
    if (c.want_length == 0) {
      EXPECT_EQ(r.instruction_length, 40u) << c.name << ": the loader's copy";
    } else {
      EXPECT_EQ(r.instruction_length, c.want_length) << c.name;
      // The call's time is scaled by the words kept: 5 of 40 words at 400 us give 50 us.
      EXPECT_EQ(r.estimated_time_us, 5u * 400 / 40) << c.name;
      // The fixture's device memory can be read through its address, which lets the test look at
      // the words as the device would see them.
      const auto* words = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(r.instruction_address));
      for (uint32_t k = 0; k < c.want_length; ++k) EXPECT_EQ(words[k], 0x1000u + k) << c.name;
    }
    // The stream is released with the segment's other blocks.
    EXPECT_EQ(ri->ptr_to_free_at_next_segment.count, 1u) << c.name;
    // Both cases use identifier 1, and the next Start needs the slot empty.
    Release(1);
  }
}

TEST_F(RunInstanceTest, ACallKeepingTooFewWordsGetsNoRecord) {
  FixtureModel m = DynamicModel(2, 64, 2);
  // The second call now keeps its 40 words whatever N is, while the first keeps 2. The single
  // record left is the second call's, as its length of 40 shows, and it carries the interrupt even
  // though the first call was dropped.
  for (auto& pair : m.segments[0].calls[1].dynamic_pairs) pair.first = -1;  // always kept
  const uint64_t model = LoadModel(m);
  QxrtRunInstance* ri = Start(1, model);
  ASSERT_EQ(qxrtInternalSetDynamicN(ri, 0, 2), qxrtSuccess);  // aligned 2: thresholds 0 and 1
  std::vector<qxrt_funccall_t> records;
  uint32_t count = 0;
  ASSERT_EQ(Generate(1, &records, &count, 3), qxrtSuccess);
  ASSERT_EQ(count, 1u) << "the first call keeps 2 of 40 words";
  EXPECT_EQ(records[0].instruction_length, 40u);
  EXPECT_EQ(records[0].interrupt_number, 3u);
}

TEST_F(RunInstanceTest, TheCodeCacheServesASecondStart) {
  // The cache size is a process-wide setting and is set before the first records are generated, so
  // that the first pass stores its stream and the second pass can find it.
  g_qxrt_code_cache_size = 64 * 1024;
  const uint64_t model = LoadModel(DynamicModel(4, 16, 2));
  uint64_t first_address = 0;
  int allocations_before = 0;
  for (int start = 0; start < 2; ++start) {
    QxrtRunInstance* ri = Start(1, model);
    ASSERT_EQ(qxrtInternalSetDynamicN(ri, 0, 5), qxrtSuccess);
    std::vector<qxrt_funccall_t> records;
    uint32_t count = 0;
    // Counted after Start, so that only what the generation allocates is measured.
    const int allocations = driver_.device_allocs() + driver_.cached_allocs();
    const ScopedLogLevel level(4);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(Generate(1, &records, &count, 1), qxrtSuccess);
    const std::string log = ::testing::internal::GetCapturedStdout();
    const std::string hit =
        "ri[1] segment 0 code cache hit ? " + std::to_string(start) + " (index 0, real 5, unit 4, aligned 8, max 16)\n";
    EXPECT_NE(log.find(hit), std::string::npos) << log;
    ASSERT_EQ(count, 2u);
    // Without the cache N 5 gives 5 words. A cached stream is cut for the rounded value 8 and
    // keeps thresholds 0 to 7, so the same entry can serve any N that rounds to 8.
    EXPECT_EQ(records[1].instruction_length, 8u);
    if (start == 0) {
      first_address = records[0].instruction_address;
      // From here on the variable holds the difference, that is, the allocations of this one
      // generation.
      allocations_before = driver_.device_allocs() + driver_.cached_allocs() - allocations;
      EXPECT_EQ(allocations_before, 1) << "one stream buffer";
      // The buffer must not be on the run instance's list: Release at the end of this pass would
      // free it and leave the cache with a dead address for the second pass.
      EXPECT_EQ(ri->ptr_to_free_at_next_segment.count, 0u) << "the cache keeps the buffer";
      // Two calls of 8 words of 8 bytes each make 128 bytes.
      EXPECT_EQ(qxrtInternalCodeCacheTotal(), 2u * 8 * 8);
    } else {
      EXPECT_EQ(driver_.device_allocs() + driver_.cached_allocs(), allocations) << "no device allocation";
      EXPECT_EQ(records[0].instruction_address, first_address);
      // N 8 with unit 4 is step 2, so the time is 10 x 2 + 1 = 21. It is read from the model's
      // table and not scaled from the words kept.
      EXPECT_EQ(records[1].estimated_time_us, 21u) << "the table's time of step 2, call 1";
    }
    Release(1);
  }
}

// ---- Completing records ----

TEST_F(RunInstanceTest, InterruptsAndDoneMarkers) {
  const uint64_t model = LoadModel(SimpleModel());
  QxrtRunInstance* ri = Start(5, model);
  // The records start with interrupt 1, so a record that should end up without one shows whether
  // it was really cleared.
  auto make = [](std::initializer_list<uint32_t> cores) {
    std::vector<qxrt_funccall_t> v;
    for (uint32_t core : cores) {
      qxrt_funccall_t r{};
      r.format_word = 2;
      r.march = QXRT_MARCH_V31;
      r.core_index = core;
      r.interrupt_number = 1;
      v.push_back(r);
    }
    return v;
  };
  std::vector<qxrt_funccall_t> plain = make({0, 0, 0, 1, 1});
  qxrt_funccall_t* array = plain.data();
  uint32_t count = 5;
  ASSERT_EQ(qxrtInternalFinishFunccalls(5, &array, &count, ri, 9), qxrtSuccess);
  // The interrupt goes to the last record of each core. For the cores 0, 0, 0, 1, 1 these are
  // records 2 and 4.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(plain[i].interrupt_number, (i == 2 || i == 4) ? 9u : 0u) << i;
  EXPECT_EQ(ri->pending_funccalls, plain.data());

  // With the done check on, each core gets one more record after its own last one, and the
  // interrupt moves to it. Five records become seven, with the added ones at 3 and 6. The array is
  // a new one, so the checks go through array and not through marked.
  ri->ri_config.enable_tnx_segment_done_check = 1;
  std::vector<qxrt_funccall_t> marked = make({0, 0, 0, 1, 1});
  array = marked.data();
  count = 5;
  ASSERT_EQ(qxrtInternalFinishFunccalls(5, &array, &count, ri, 9), qxrtSuccess);
  ASSERT_EQ(count, 7u);
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(array[i].interrupt_number, (i == 3 || i == 6) ? 9u : 0u) << i;
  EXPECT_EQ(array[3].instruction_address, blocks.fixed_program);
  // A slot is 64 bytes and its number is identifier x 2 + core: 5 x 2 + 1 = 11, and 11 x 64 = 704.
  // Core 0 of the same run instance has slot 10, at 640. Register 0 holds the source of the copy
  // and register 1 its destination.
  EXPECT_EQ(array[6].reg[0], blocks.uninitialised_buffer + 704) << "identifier 5, core 1: slot 11";
  EXPECT_EQ(array[6].reg[1], blocks.ff_buffer + 704);
  EXPECT_EQ(array[6].reg_type[1], 256);
  EXPECT_EQ(array[6].reg_type[2], 255);
  // One bit per core that got a marker: cores 0 and 1 give 3.
  EXPECT_EQ(ri->segment_done_flags, 3u);
  const auto* marker = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(blocks.uninitialised_buffer + 704));
  EXPECT_EQ(Hex(marker, 0, 4),
            "5577"
            "01fe");
  EXPECT_EQ(Hex(marker, 12, 16),
            "05fa"
            "99cc");
  const auto* result = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(blocks.ff_buffer + 704));
  // The destination is filled with ff before the device runs, so it cannot match the marker until
  // the added record has copied it.
  EXPECT_EQ(Hex(result, 0, 16), std::string(32, 'f'));
  bool done = true;
  ASSERT_EQ(qxrtRiCurrentTnxSegmentIsDone(&done, 5), qxrtSuccess);
  EXPECT_FALSE(done) << "the device has not copied the markers";
  // These two copies stand in for the device, one for each core. The query compares the 16 bytes
  // of each slot, and the segment counts as done once both cores' slots match.
  std::memcpy(const_cast<uint8_t*>(result), marker, 16);
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(blocks.ff_buffer + 640)),
              reinterpret_cast<const void*>(static_cast<uintptr_t>(blocks.uninitialised_buffer + 640)), 16);
  ASSERT_EQ(qxrtRiCurrentTnxSegmentIsDone(&done, 5), qxrtSuccess);
  EXPECT_TRUE(done);

  // Core 0 appears on both sides of core 1. With the done check still on this is refused, and on
  // refusal neither the count nor the array pointer may have changed, since the caller goes on
  // using them.
  std::vector<qxrt_funccall_t> alternating = make({0, 1, 0});
  array = alternating.data();
  count = 3;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalFinishFunccalls(5, &array, &count, ri, 9), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(array, alternating.data()) << "the run instance keeps its records";
}

// ---- Resizer settings ----

TEST_F(RunInstanceTest, ResizerSettingsOfFirstGenerationCalls) {
  // The input is a gray 64 x 64 image and the call produces a window of it 64 wide and 32 high, so
  // the region of interest has to be cut down to the part that this one call reads.
  FixtureModel m = SimpleModel();
  m.march = QXRT_MARCH_Q7;
  m.features[0].input_source = 1;
  m.features[0].dims[1] = 64;
  m.features[0].dims[2] = 64;
  m.features[0].dims[3] = 1;
  FixtureCall& call = m.segments[0].calls[0];
  call.resizer = 1;
  call.window[0] = 0;
  call.window[1] = 0;
  call.window[2] = 64;
  call.window[3] = 32;
  const uint64_t model = LoadModel(m);
  // Start assigns DDR records and cannot be used here. The test sets the segment table, the number
  // of segments and the batch count itself, and does so before the input is assigned and Generate
  // reads them.
  ASSERT_EQ(qxrtInternalRiInit(1, model), qxrtSuccess);
  QxrtRunInstance* ri = &g_qxrt_run_instances[1];
  const uint8_t* record = nullptr;
  ASSERT_EQ(qxrtInternalGetModelInfoFromHandle(&record, model), qxrtSuccess);
  ri->segment_infos = record + RdI32At(record, 232);
  ri->segment_num = 1;
  ri->runtime_batch_num = 1;
  const uint64_t* handles = nullptr;
  qxrtGetInputFeatureHandles(&handles, model);
  qxrt_ri_input_info_t in{};
  in.input_source = 1;
  in.feature_handle = handles[0];
  // Only the address goes into the record. The image of 1280 x 720 described below is larger than
  // this block, and no pixel of it is read.
  in.y_ptr = DeviceBlock(4096);
  in.img_height = 720;
  in.img_width = 1280;
  in.img_stride = 1280;
  in.roi_coord[1] = 100;
  in.roi_coord[2] = 200;
  in.roi_size[1] = 64;
  in.roi_size[2] = 64;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(qxrtInternalAssignRiBatchInputInfo(1, &in, 1), qxrtSuccess);
  ::testing::internal::GetCapturedStdout();
  std::vector<qxrt_funccall_t> records;
  uint32_t count = 0;
  ASSERT_EQ(Generate(1, &records, &count, 2), qxrtSuccess);
  ASSERT_EQ(count, 1u);
  const qxrt_funccall_q7_middle_t& r = records[0].q7;
  EXPECT_EQ(r.y_address, in.y_ptr);
  EXPECT_EQ(r.uv_address, 0u) << "a gray input";
  // Steps are in 1/256 of a pixel. A region of 64 for an input of 64 is one to one, which gives
  // 256.
  EXPECT_EQ(r.step_h, 256u);
  EXPECT_EQ(r.step_w, 256u);
  EXPECT_EQ(r.roi_top, 100);
  EXPECT_EQ(r.roi_left, 200);
  // Both ends are inclusive. The window takes 32 of the 64 lines, so the bottom is 100 + 32 - 1 =
  // 131, and the right edge is 200 + 64 - 1 = 263.
  EXPECT_EQ(r.roi_bottom, 131);
  EXPECT_EQ(r.roi_right, 263);
  EXPECT_EQ(r.dest_height, 32u);
  EXPECT_EQ(r.dest_width, 64u);
  EXPECT_EQ(r.img_stride, 1280u);

  // A step of 1036 (ROI 256 lines over 64) is refused; so is a call reading a DDR record.
  ri->input_infos[0][0].roi_size[1] = 256;
  ::testing::internal::CaptureStderr();
  // The run instance's own copy of the record is edited, so the values get past the checks of the
  // assignment and reach those of the generation. The step is (256 - 1) x 256 / (64 - 1) = 1036
  // after rounding down.
  EXPECT_EQ(Generate(1, &records, &count, 2), qxrtErrorInvalidResizerParam);
  // Each value is put back before the next one is changed, so that every refusal has the cause the
  // test names.
  ri->input_infos[0][0].roi_size[1] = 64;
  ri->input_infos[0][0].input_source = 0;
  EXPECT_EQ(Generate(1, &records, &count, 2), qxrtErrorInvalidInputIndex);
  ri->input_infos[0][0].input_source = 1;
  // Every failing check prints; the first decides.
  ri->input_infos[0][0].roi_coord[1] = 3;
  // A stride of 8192 is one above the limit, and the top of 3 set before it is odd. Both messages
  // must appear, so the checks cannot stop at the first one that fails.
  ri->input_infos[0][0].img_stride = 8192;
  EXPECT_EQ(Generate(1, &records, &count, 2), qxrtErrorInvalidResizerParam);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Resizer config image stride should be no greater than  8191, but 8192\n"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("Resizer config ROI top should be even , but 3\n"), std::string::npos) << errors;
}

// ---- The printer ----

std::string Printed(const qxrt_funccall_t& record, int32_t* status) {
  ::testing::internal::CaptureStdout();
  *status = qxrtPrintFunccall(&record);
  // Pushes the text out of the stdio buffer while the stream is still redirected, so that it lands
  // in the captured text and not in the output of a later test.
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(FunccallPrinterTest, GoldenTexts) {
  int32_t status = 0;
  // A build of the library may print only one of the generations, so the parts for a particular
  // march are run only where the printer knows it.
  if (qxrtInternalPrinterKnowsMarch(QXRT_MARCH_Q7)) {
    qxrt_funccall_t zero{};
    zero.march = QXRT_MARCH_Q7;
    EXPECT_EQ(Printed(zero, &status),
              "\n*** Ostrel TNX Function call:\nMarch = VELNA\ninstruction address: 0\ninstruction length: 0\n"
              "core index: 0\ninterrupt number: 0\nestimated execution time: 0 us\nheap base for core0: 0\n"
              "heap base for core1: 0\nheap register index: 0\nheap register index valid: false\n*** end\n\n");
    EXPECT_EQ(status, qxrtSuccess);
  }
  // An unknown march still prints the head that both generations share, then returns its status
  // without the closing line. The checksum line comes with its flag and is an unsigned decimal:
  // 0xF0000001 is 4026531841. The worst time is printed here because it is not 0; the zero record
  // above has no such line.
  qxrt_funccall_t unknown{};
  unknown.march = QXRT_MARCH_UNKNOWN;
  unknown.has_static_inst_crc32 = 1;
  unknown.model_static_inst_crc32 = 0xF0000001u;
  unknown.worst_estimated_time_us = 12;
  const std::string text = Printed(unknown, &status);
  EXPECT_EQ(status, qxrtErrorIllegalMARCH);
  EXPECT_EQ(text,
            "\n*** Ostrel TNX Function call:\nMarch = unknown march\ninstruction address: 0\ninstruction length: 0\n"
            "core index: 0\ninterrupt number: 0\nmodel_static_inst_crc32: 4026531841\n"
            "estimated execution time: 0 us\nworst estimated execution time: 12 us \n");
  if (qxrtInternalPrinterKnowsMarch(QXRT_MARCH_V31)) {
    qxrt_funccall_t v31{};
    v31.march = QXRT_MARCH_V31;
    // Type 0 is not the mark for an unused register, so each type is set to 255 first. Register 3
    // alone is then given a real type and is the one register that gets a line.
    for (int32_t& t : v31.reg_type) t = 255;
    v31.reg_type[3] = 257;
    v31.reg[3] = 0x40;
    v31.debug_address = 0x100;
    EXPECT_NE(Printed(v31, &status).find("March = DORAQ\n"), std::string::npos);
    const std::string lines = Printed(v31, &status);
    EXPECT_NE(lines.find("\nreg[3](type257): 0x40\nheap base for core0: 0\nheap base for core1: 0\n"
                         "perf enabled: false\nperf end: false\ndebug addr: 0x100\n*** end\n\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("reg[0]"), std::string::npos);
  }
}

// ---- Code buffers ----

TEST_F(RunInstanceTest, CodeBuffersGrowAndFreeze) {
  // Nothing is allocated until the first element arrives. The capacity then goes 1, 2, 4, 4, 8
  // over five appends, and three more elements fill it exactly.
  qxrt_vector_t buffer{};
  ASSERT_EQ(qxrtInternalVectorInitOnDevice(&buffer, 8, 0, 0), qxrtSuccess);
  EXPECT_EQ(buffer.data, nullptr);
  const uint32_t kCapacities[] = {1, 2, 4, 4, 8};
  for (uint32_t i = 0; i < 5; ++i) {
    // The append returns the place of the new element. It is written at once, because a later
    // append that grows the buffer moves the elements and leaves this pointer behind.
    void* word = nullptr;
    ASSERT_EQ(qxrtInternalVectorAppendOne(&word, &buffer), qxrtSuccess);
    *static_cast<uint64_t*>(word) = 0xA0 + i;
    EXPECT_EQ(buffer.capacity, kCapacities[i]) << i;
  }
  void* words = nullptr;
  ASSERT_EQ(qxrtInternalVectorAppendN(&words, &buffer, 3), qxrtSuccess);
  EXPECT_EQ(buffer.count, 8u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalVectorAppendN(&words, &buffer, 0), qxrtErrorForDeveloper) << "0 elements on a full vector";
  ::testing::internal::GetCapturedStderr();
  // On a smaller number than the current count this call shortens the vector: 8 elements become 6
  // while the capacity stays 8.
  ASSERT_EQ(qxrtInternalVectorReserve(&buffer, 6), qxrtSuccess);
  EXPECT_EQ(buffer.count, 6u) << "cut, storage kept";
  EXPECT_EQ(buffer.capacity, 8u);
  uint64_t address = 0;
  // Sealing returns the address of the storage and freezes the vector. After it, appending,
  // reserving and adding an element are each refused, since the device may already be using the
  // address. The word at byte 32 is element 4, with the value 0xA4.
  ASSERT_EQ(qxrtInternalSealDeviceArray(&address, &buffer), qxrtSuccess);
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(address) + 32), 0xA4u);
  const uint64_t element = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtInternalVectorAppendOne(&words, &buffer), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrtInternalVectorAppendN(&words, &buffer, 1), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrtInternalVectorReserve(&buffer, 100), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrtInternalArrayAppend(&buffer, &element), qxrtErrorForDeveloper);
  EXPECT_EQ(qxrtInternalVectorInitOnDevice(&buffer, 0, 4, 0), qxrtErrorForDeveloper);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(buffer.count, 6u);
  // Releasing a frozen vector clears its pointer but not the storage, so the address must be freed
  // separately below.
  ASSERT_EQ(qxrtInternalArrayRelease(&buffer), qxrtSuccess);
  EXPECT_EQ(buffer.data, nullptr);
  qxrtInternalCachedFree(address);  // the frozen storage belongs to whoever took its address
}

// ---- The score sort ----

TEST(IndexSortTest, DescendingAndStable) {
  // The highest score comes first: 9 at index 1, then 7 at index 3. The two scores of 5 at indexes
  // 0 and 2 keep their original order.
  const int32_t scores[] = {5, 9, 5, 7};
  uint32_t out[4];
  qxrtInternalSortIndexByScore(scores, 4, out);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{1, 3, 0, 2}));
  // The seed is constant and the standard defines the generator's sequence, so a failure shows up
  // again on every run.
  std::mt19937 random(7);
  for (int count : {1, 31, 33, 100, 1000, 4096}) {
    std::vector<int32_t> s(count);
    for (int32_t& v : s) v = static_cast<int32_t>(random() % (1 << 20)) - (1 << 19);
    // With 100 equal scores only stability decides, and the expected order is 0 to 99.
    if (count == 100) std::fill(s.begin(), s.end(), 3);
    std::vector<uint32_t> got(count), want(count);
    for (int i = 0; i < count; ++i) want[i] = static_cast<uint32_t>(i);
    // The library's stable sort is the reference. The comparison is strict, as the sort requires:
    // with >= equal scores would each claim to come before the other.
    std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return s[a] > s[b]; });
    qxrtInternalSortIndexByScore(s.data(), count, got.data());
    EXPECT_EQ(got, want) << count;
  }
}

// ---- The inference loop: start, continue, destroy ----

// A start of `model` with `batch_nums[i]` DDR records of input i and a combined output region of
// `region_bytes`.
struct Started {
  // Holds the result of one start. The records pointer stays null and the count 0 unless the start
  // fills them, so a test checks the status before it reads the records.
  int32_t status;
  qxrt_funccall_t* records = nullptr;
  uint32_t count = 0;
  std::string errors;
};

class InferenceLoopTest : public RunInstanceTest {
 protected:
  // The outer vector gets its full size at once and an input's pointer is taken after its last
  // record is added; a pointer taken earlier could be left dangling when the vector grows. The
  // feature addresses are invented and differ per sample, as the records only pass them on.
  Started BatchStart(uint32_t id, uint64_t model, const std::vector<uint32_t>& batch_nums, uint32_t region_bytes,
                     uint32_t interrupt = 9) {
    const uint64_t* handles = nullptr;
    qxrtGetInputFeatureHandles(&handles, model);
    std::vector<std::vector<qxrt_ri_input_info_t>> per_input(batch_nums.size());
    std::vector<const qxrt_ri_input_info_t*> pointers;
    for (size_t i = 0; i < batch_nums.size(); ++i) {
      for (uint32_t j = 0; j < batch_nums[i]; ++j) {
        qxrt_ri_input_info_t r{};
        r.feature_handle = handles[i];
        r.feature_ptr = 0x100000 + 0x1000 * j;
        per_input[i].push_back(r);
      }
      pointers.push_back(per_input[i].data());
    }
    qxrt_ri_config_t config{};
    // The tag marks the configuration as one the library accepts. The region is given exactly the
    // size the test names, so that a region one byte too small can be tried.
    config.config_tag = kQxrtRiConfigTag;
    config.combined_output_region = DeviceBlock(region_bytes);
    config.combined_output_region_size = region_bytes;
    Started out;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    out.status =
        qxrtRiBatchStart(&out.records, &out.count, model, pointers.data(), batch_nums.data(), &config, id, interrupt);
    ::testing::internal::GetCapturedStdout();
    out.errors = ::testing::internal::GetCapturedStderr();
    return out;
  }
  static bool Free(uint32_t id) {
    QxrtRunInstance* ri = nullptr;
    ::testing::internal::CaptureStderr();
    const int32_t status = qxrtInternalGetRiFromId(&ri, id);
    ::testing::internal::GetCapturedStderr();
    // Only this status counts as free. An illegal identifier gives another status and so the
    // answer false.
    return status == qxrtErrorRiIsNotInUse;
  }
};

TEST_F(InferenceLoopTest, BatchCounts) {
  FixtureModel m = SimpleModel();
  m.features[0].dims[0] = 4;
  m.features[0].dynamic_n_index = 0;
  m.segments[0].calls[0].registers = {{2, 0, 0, 0, 0}};
  const uint64_t model = LoadModel(m);
  // Ten samples at 4 per batch make 3 batches: 4, 4 and 2. Each batch gets its own record with the
  // output address moved on by 128 bytes, and the interrupt comes with the last record only.
  Started started = BatchStart(1, model, {10}, 3 * 128);
  ASSERT_EQ(started.status, qxrtSuccess) << started.errors;
  ASSERT_EQ(started.count, 3u) << "B = 3: one record per batch";
  const QxrtRunInstance& ri = g_qxrt_run_instances[1];
  EXPECT_EQ(ri.runtime_batch_num, 3u);
  int32_t n = 0;
  ASSERT_EQ(qxrtInternalGetDynamicN(&n, &ri, 0), qxrtSuccess);
  EXPECT_EQ(n, 2) << "the third batch holds 10 mod 4 samples";
  for (uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(started.records[b].reg[0], ri.ri_config.combined_output_region + 128 * b) << b;
    EXPECT_EQ(started.records[b].interrupt_number, b == 2 ? 9u : 0u) << b;
  }
  // The start has already produced segment 0, so the run instance stands at the next one.
  EXPECT_EQ(ri.current_segment, 1u);
  // One byte short of B x T.
  started = BatchStart(2, model, {10}, 3 * 128 - 1);
  EXPECT_EQ(started.status, qxrtErrorIllegalOutputRegion);
  EXPECT_NE(started.errors.find("output region is not large enough, need 128 * 3 bytes, given 383 bytes\n"),
            std::string::npos)
      << started.errors;
  EXPECT_TRUE(Free(2)) << "a failed start destroys its run instance";

  FixtureModel two = SimpleModel("two");
  two.features[0].dims[0] = 4;
  FixtureFeature second = two.features[0];
  // The second input has the same 4 samples per batch. With 10 and 8 samples the counts are 3 and
  // 2, which do not agree; with 10 and 4 they are 3 and 1, and a count of 1 is accepted beside any
  // other.
  second.name = "second_in";
  two.features.push_back(second);
  two.inputs.push_back(2);
  const uint64_t model2 = LoadModel(two);
  started = BatchStart(3, model2, {10, 8}, 4096);
  EXPECT_EQ(started.status, qxrtErrorInvalidBatchCount);
  EXPECT_NE(started.errors.find("model \"two\" should have same runtime batch num, but received 3 and 2\n"),
            std::string::npos)
      << started.errors;
  EXPECT_TRUE(Free(3));
  started = BatchStart(3, model2, {10, 4}, 3 * 128);
  EXPECT_EQ(started.status, qxrtSuccess) << "counts 3 and 1 give B = 3";
}

TEST_F(InferenceLoopTest, StartRefusals) {
  // A model compiled for 2 samples cannot go through the call that takes a single record per
  // input. The refusal comes after the identifier was chosen, so the test also checks that slot 4
  // is free again.
  FixtureModel m = SimpleModel();
  m.features[0].dims[0] = 2;
  const uint64_t model = LoadModel(m);
  qxrt_ri_input_info_t input{};
  qxrt_ri_config_t config{};
  config.config_tag = kQxrtRiConfigTag;
  qxrt_funccall_t* records = nullptr;
  uint32_t count = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRiStart(&records, &count, model, &input, &config, 4, 1), qxrtErrorIllegalRIConfig);
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("model \"net\" is compiled with input batch size 2, please use qxrtRiBatchStart instead of "
                        "qxrtRiStart to run this model.\n"),
            std::string::npos);
  EXPECT_TRUE(Free(4));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRiStart(nullptr, &count, model, &input, &config, 4, 1), qxrtErrorMemoryOverflow);
  ::testing::internal::GetCapturedStderr();

  // Separate regions: the second at 0x1008 is not 16-byte aligned.
  FixtureModel outs = SimpleModel("outs");
  FixtureFeature out2 = outs.features[1];
  out2.name = "out2";
  outs.features.push_back(out2);
  outs.outputs.push_back(2);
  const uint64_t model2 = LoadModel(outs);
  const uint64_t* handles = nullptr;
  qxrtGetInputFeatureHandles(&handles, model2);
  input.feature_handle = handles[0];
  input.feature_ptr = 0x2000;
  // Both handles are left at 0 for the start to fill in. The address 0x1008 is 4104, a multiple of
  // 8 but not of 16, and the message must name output 1 and not output 0.
  qxrt_ri_output_region_t regions[2] = {{0x1000, 128, 0, 0}, {0x1008, 128, 0, 0}};
  config.separate_output_regions = regions;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRiStart(&records, &count, model2, &input, &config, 4, 1), qxrtErrorIllegalOutputRegion);
  errors = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(errors.find("output[1]'s separate region address should be 16-byte aligned, but 4104"), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("output[0]"), std::string::npos);
  EXPECT_TRUE(Free(4));
  regions[1].address = 0x1010;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qxrtRiStart(&records, &count, model2, &input, &config, 4, 1), qxrtSuccess);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count, 1u);
  regions[1].address = 0x1234;  // the run instance keeps its own copy
  EXPECT_EQ(g_qxrt_run_instances[4].ri_config.separate_output_regions[1].address, 0x1010u);
  // Feature handles of one model follow each other in the order of its features. The input is
  // feature 0 and out2 is feature 2, so its handle is the input's plus 2.
  EXPECT_EQ(g_qxrt_run_instances[4].ri_config.separate_output_regions[1].feature_handle, handles[0] + 2 - 0)
      << "a zero handle becomes the output's";
}

TEST_F(InferenceLoopTest, AFailedStartKeepsTheReferencesOfOthers) {
  // Run instance 1 holds one reference on the model and one on its heap. Run instance 2 fails
  // because its region is 127 bytes and not 128, and the cleanup after that failure must not give
  // back what run instance 1 holds.
  FixtureModel m = SimpleModel();
  m.heap_size = 256;
  const uint64_t model = LoadModel(m);
  ASSERT_EQ(BatchStart(1, model, {1}, 128).status, qxrtSuccess);
  HeapRecord heap{};
  const int32_t heap_index = g_qxrt_run_instances[1].heap_index;
  ASSERT_GE(heap_index, 0);
  // GetHeap fills a copy, so it is asked again after each step; the slot pointer below shows the
  // live count.
  ASSERT_TRUE(GetHeap(static_cast<uint32_t>(heap_index), &heap));
  EXPECT_EQ(heap.ref_count, 1u);
  const QxmSlot* slot = g_qxrt_qxm_slots[HandleSlot(model)].load();
  EXPECT_EQ(slot->ref_count, 1u);
  EXPECT_EQ(BatchStart(2, model, {1}, 127).status, qxrtErrorIllegalOutputRegion);
  ASSERT_TRUE(GetHeap(static_cast<uint32_t>(heap_index), &heap));
  EXPECT_EQ(heap.ref_count, 1u) << "the failed start took no heap reference and drops none";
  EXPECT_EQ(slot->ref_count, 1u);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qxrtRiDestroy(1), qxrtSuccess);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(GetHeap(static_cast<uint32_t>(heap_index), &heap));
  EXPECT_EQ(heap.ref_count, 0u);
  EXPECT_EQ(slot->ref_count, 0u);
}

TEST_F(InferenceLoopTest, IdleRecordsOfASlowClock) {
  FixtureModel m = SimpleModel();
  m.segments[0].calls[0].time_us = 1200;
  // The variable is read while the model is loaded. It is removed straight afterwards so that
  // later loads in this process do not see it.
  setenv("TEST_Q8E", "1", 1);
  const uint64_t model = LoadModel(m);
  unsetenv("TEST_Q8E");
  ASSERT_EQ(qxrtInternalGetLoadBlocks().test_setting, 600000000u);
  uint32_t latency = 0;
  ASSERT_EQ(qxrtGetModelEstimatedLatency(&latency, model), qxrtSuccess);
  ASSERT_EQ(latency, 1200u);
  const Started started = BatchStart(1, model, {1}, 128);
  ASSERT_EQ(started.status, qxrtSuccess) << started.errors;
  // The idle records come before the model's own and add 8 x 100 = 800 us to the 1200 us. They
  // carry no interrupt, so the caller is still told once, at the end of the model's record.
  ASSERT_EQ(started.count, 9u) << "eight idle records of 100 us, then the model's";
  const QxrtLoadBlocks blocks = qxrtInternalGetLoadBlocks();
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(started.records[i].estimated_time_us, 100u);
    EXPECT_EQ(started.records[i].instruction_address, blocks.test_buffers[3]);
    EXPECT_EQ(started.records[i].instruction_length, 8u);
    EXPECT_EQ(started.records[i].fc_flag, 1u);
    EXPECT_EQ(started.records[i].interrupt_number, 0u);
  }
  EXPECT_EQ(started.records[8].estimated_time_us, 1200u);
  EXPECT_EQ(started.records[8].interrupt_number, 9u);
}

// CPU operators of the tests: they count their runs.
int g_cpu_runs = 0;
// Leaves the features alone and always succeeds, so the tests see the order of segments and not
// the work of an operator.
int32_t CountingOperator(uint32_t, const uint8_t*) {
  ++g_cpu_runs;
  return qxrtSuccess;
}

class ContinueTest : public InferenceLoopTest {
 protected:
  void SetUp() override {
    InferenceLoopTest::SetUp();
    // The table of operators belongs to the process and is indexed by segment type. Type 1 is
    // replaced for the length of a test and put back in TearDown, so other tests find the operator
    // they expect.
    saved_ = g_qxrt_cpu_operators[1];
    g_qxrt_cpu_operators[1] = CountingOperator;
    g_cpu_runs = 0;
  }
  void TearDown() override {
    g_qxrt_cpu_operators[1] = saved_;
    InferenceLoopTest::TearDown();
  }
  std::string Continue(uint32_t id, qxrt_funccall_t** records, uint32_t* count, int32_t* status) {
    // The message that nothing more is generated appears in the log from this level on. The log is
    // returned and the error text is kept in errors_, since a caller usually needs one of the two.
    const ScopedLogLevel level(3);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    *status = qxrtRiContinue(records, count, id, 5);
    errors_ = ::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout();
  }
  QxrtCpuOperatorFn saved_ = nullptr;
  std::string errors_;
};

// Reads and writes feature 1, the model's output, in place. The type is 1, so the counting
// operator runs for it, and stage_group says which segments are forwarded together.
FixtureSegment CpuSegment(uint32_t group) {
  FixtureSegment s;
  s.type = 1;
  s.stage_group = group;
  s.inputs = {1};
  s.outputs = {1};
  return s;
}

TEST_F(ContinueTest, CpuSegmentsAndTheNextDeviceSegment) {
  FixtureModel m = SimpleModel();
  m.segments.push_back(CpuSegment(0));
  // This is a copy and not a reference, since the push_back below may move the segments. The model
  // ends up as device, CPU, device, CPU, with the first two in group 0 and the last two in group
  // 1.
  FixtureSegment device = m.segments[0];
  device.stage_group = 1;
  device.calls = {FixtureCall{}, FixtureCall{}};
  m.segments.push_back(device);
  m.segments.push_back(CpuSegment(1));
  const uint64_t model = LoadModel(m);
  ASSERT_EQ(BatchStart(1, model, {1}, 128).status, qxrtSuccess);
  qxrt_funccall_t* records = nullptr;
  uint32_t count = 7;
  int32_t status = 0;
  Continue(1, &records, &count, &status);
  ASSERT_EQ(status, qxrtSuccess);
  EXPECT_EQ(g_cpu_runs, 1);
  ASSERT_EQ(count, 2u) << "the CPU segment closes its group, and the device records come in the same call";
  EXPECT_EQ(records[1].interrupt_number, 5u);
  // The second device segment was generated in the same call, so segment 3, the last CPU one, is
  // next. It runs in the first round of the loop; the second round finds nothing left, and the
  // count of runs stays at 2.
  EXPECT_EQ(g_qxrt_run_instances[1].current_segment, 3u);
  // The remainder is all CPU: no records, twice.
  for (int round = 0; round < 2; ++round) {
    const std::string log = Continue(1, &records, &count, &status);
    ASSERT_EQ(status, qxrtSuccess);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(log.find("ri[1] no more funccall generated. Expect to exit.\n"), std::string::npos) << log;
  }
  EXPECT_EQ(g_cpu_runs, 2);
  bool done = false;
  ASSERT_EQ(qxrtRiIsDone(&done, 1), qxrtSuccess);
  EXPECT_TRUE(done);
}

TEST_F(ContinueTest, RefusalsAndReleases) {
  FixtureModel m = SimpleModel();
  m.features[0].dims[0] = 2;
  m.segments.push_back(CpuSegment(0));
  const uint64_t model = LoadModel(m);
  // Two batches need 256 bytes and get them, so the region is not the reason for the refusal.
  ASSERT_EQ(BatchStart(1, model, {4}, 2 * 128).status, qxrtErrorInvalidBatchCount) << "more than one segment";
  FixtureModel plain = SimpleModel("plain");
  plain.segments.push_back(CpuSegment(0));
  const uint64_t model2 = LoadModel(plain);
  ASSERT_EQ(BatchStart(1, model2, {1}, 128).status, qxrtSuccess);
  QxrtRunInstance& ri = g_qxrt_run_instances[1];
  // A start refuses two batches for a model with more than one segment, so the value is forced
  // here to reach the check that the continue makes itself.
  ri.runtime_batch_num = 2;
  qxrt_funccall_t* records = nullptr;
  uint32_t count = 0;
  int32_t status = 0;
  Continue(1, &records, &count, &status);
  EXPECT_EQ(status, qxrtErrorIllegalModel) << "batch 2 before a CPU segment";
  ri.runtime_batch_num = 1;
  void* host = g_qxrt_memory_hook.malloc_hook(16);
  // The entry with the unknown kind is added first and the good one second. The release must go on
  // after the failure, empty the list and still report the first problem, or the host block would
  // be lost.
  ASSERT_EQ(qxrtInternalAddRiResource(1, QxrtReleaseEntry{0x1234, 3, 0, 0}), qxrtSuccess);
  ASSERT_EQ(qxrtInternalAddRiResource(1, QxrtReleaseEntry{reinterpret_cast<uintptr_t>(host), 0, 16, 0}), qxrtSuccess);
  Continue(1, &records, &count, &status);
  EXPECT_EQ(status, qxrtErrorInvalidMemoryPool) << "kind 3";
  EXPECT_EQ(ri.ptr_to_free_at_next_segment.count, 0u) << "the host block was released all the same";
  EXPECT_EQ(g_cpu_runs, 1);
}

TEST_F(ContinueTest, InterruptsOfRunsOfCores) {
  // The device segment comes back to core 0 after core 1: 0, 0, 1, 1, 0. Here each run of equal
  // cores ends with an interrupt, at records 1, 3 and 4, so core 0 raises two of them.
  FixtureModel m = SimpleModel();
  m.core_count = 2;
  m.segments[0].core_mask = 3;
  m.segments.push_back(CpuSegment(0));
  FixtureSegment device = m.segments[0];
  device.stage_group = 1;
  device.calls.clear();
  for (uint8_t core : {0, 0, 1, 1, 0}) {
    FixtureCall call;
    call.core = core;
    device.calls.push_back(call);
  }
  m.segments.push_back(device);
  const uint64_t model = LoadModel(m);
  ASSERT_EQ(BatchStart(1, model, {1}, 128).status, qxrtSuccess);
  qxrt_funccall_t* records = nullptr;
  uint32_t count = 0;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(qxrtRiContinueInternal(&records, &count, 1, 5, false), qxrtSuccess);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(count, 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(records[i].interrupt_number, (i == 1 || i == 3 || i == 4) ? 5u : 0u) << i;
}

TEST_F(ContinueTest, DspTaskBinary) {
  // Segment 1 is a pool on the intermediate region and segment 2 a device segment that reads the
  // same region. When both are forwarded together, the caller gets one task record describing both
  // and after it the plain device record.
  FixtureModel m = SimpleModel();
  m.intermediate_bytes = 1024;
  FixtureFeature middle = m.features[0];
  middle.name = "middle";
  middle.region_type = 3;
  m.features.push_back(middle);
  FixtureSegment pool;
  pool.type = 11;
  pool.inputs = {2};
  pool.outputs = {2};
  m.segments.push_back(pool);
  FixtureSegment device = m.segments[0];
  device.calls[0].registers = {{3, 0, 0, 0, 0}, {12, 7, 0, 0, 0}};
  m.segments.push_back(device);
  const uint64_t model = LoadModel(m);
  ASSERT_EQ(BatchStart(1, model, {1}, 128).status, qxrtSuccess);
  // The device segment after the pool forwarded in the same group.
  QxmSlot* slot = g_qxrt_qxm_slots[HandleSlot(model)].load();
  uint32_t* stages = slot->model_stages[HandleModel(model)].segment_stages;
  // The loaded model would place the device segment in a later stage. Giving it the pool's stage
  // makes a single continue forward both, which the check for segment 3 below confirms.
  stages[2] = stages[1];
  qxrt_funccall_t* records = nullptr;
  uint32_t count = 0;
  int32_t status = 0;
  Continue(1, &records, &count, &status);
  ASSERT_EQ(status, qxrtSuccess) << errors_;
  ASSERT_EQ(count, 2u);
  const QxrtRunInstance& ri = g_qxrt_run_instances[1];
  EXPECT_EQ(ri.current_segment, 3u);
  EXPECT_EQ(records[0].core_index, 0x00FFFF02u);
  EXPECT_EQ(records[0].interrupt_number, 5u) << "the DSP task record keeps its interrupt";
  EXPECT_EQ(records[1].interrupt_number, 5u);
  // Addresses inside the task binary, and the one in its record, have the constant 0xDEADBEEF
  // added. The test subtracts it to read the block and expects it again in the region address of
  // the pool entry.
  const uint64_t block = records[0].instruction_address - 0xDEADBEEF;
  EXPECT_EQ(records[0].instruction_length % 4096, 0u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(block));
  EXPECT_EQ(RdI32At(bytes, 0), 1u) << "run instance";
  EXPECT_EQ(RdI32At(bytes, 4), 2u) << "entries";
  // After a 16-byte head each entry has 40 bytes of its own head and then its content: 152 bytes
  // for the pool, so the next entry starts 192 bytes further on. The device entry is 40 + 8 + 1080
  // bytes: head, record count, and one record.
  const uint8_t* pool_entry = bytes + 16;
  EXPECT_EQ(RdI32At(pool_entry, 0), 11u);
  EXPECT_EQ(RdI32At(pool_entry, 8), 40u);
  EXPECT_EQ(RdI32At(pool_entry, 16), 40u + 152);
  EXPECT_EQ(RdI32At(pool_entry, 24), 152u);
  EXPECT_EQ(RdI32At(pool_entry, 28), 40u + 1080 + 8) << "the next entry's size";
  uint64_t address = 0;
  std::memcpy(&address, pool_entry + 40 + 32, 8);
  EXPECT_EQ(address, ri.intermediate_region + 0xDEADBEEF);
  EXPECT_EQ(RdI32At(pool_entry, 40 + 112), 2u);
  EXPECT_EQ(RdI32At(pool_entry, 40 + 140), 1u);
  const uint8_t* device_entry = pool_entry + 40 + 152;
  EXPECT_EQ(RdI32At(device_entry, 0), 0u);
  EXPECT_EQ(RdI32At(device_entry, 40), 1u) << "one record";
  qxrt_funccall_t converted;
  std::memcpy(&converted, device_entry + 48, sizeof converted);
  // Only registers that hold an address are moved: the intermediate region has type 256 and gets
  // the constant, while the literal 7 of type 259 must stay as it is.
  EXPECT_EQ(converted.reg[0], ri.intermediate_region + 0xDEADBEEF) << "type 256";
  EXPECT_EQ(converted.reg[1], 7u) << "type 259 unchanged";
  EXPECT_EQ(records[1].estimated_time_us, converted.estimated_time_us);
}

// A driver whose records keep running.
int32_t AlwaysRunning(const qxrt_funccall_t*, uint32_t, uint32_t) { return 1; }

TEST_F(InferenceLoopTest, DestroyAndDeepFree) {
  const uint64_t model = LoadModel(SimpleModel());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRiDestroy(6), qxrtErrorRiIsNotInUse);
  EXPECT_EQ(qxrtRiDestroy(6), qxrtErrorRiIsNotInUse);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(BatchStart(6, model, {1}, 128).status, qxrtSuccess);
  ::testing::internal::CaptureStderr();
  // Freeing everything is refused as long as a run instance is in use.
  EXPECT_EQ(qxrtDeepFreeMemory(), qxrtErrorRiIsInUse);
  ::testing::internal::GetCapturedStderr();
  // The hook is shared by the process, so it is saved and put back before the second destroy,
  // which can then succeed. The first destroy gives up after its wait and must leave the run
  // instance whole, because the device could still be using its memory.
  const QxrtFcRunningFn saved = g_qxrt_fc_running;
  g_qxrt_fc_running = AlwaysRunning;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRiDestroy(6), qxrtErrorRiIsInUse);
  const std::string warning = ::testing::internal::GetCapturedStderr();
  g_qxrt_fc_running = saved;
  EXPECT_NE(warning.find("[QXRT WARN]"), std::string::npos);
  EXPECT_NE(warning.find("can not destroy a still running RI. already waited for 500000 us.\n"), std::string::npos);
  EXPECT_FALSE(Free(6)) << "the instance is left usable";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(qxrtRiDestroy(6), qxrtSuccess);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Free(6));
  const int frees = driver_.device_frees() + driver_.cached_frees();
  ::testing::internal::CaptureStderr();
  // The run instance is gone but the model is still loaded, so the call is refused again with
  // another status. The counts of frees show that this is decided before anything is released.
  EXPECT_EQ(qxrtDeepFreeMemory(), qxrtErrorQXMIdIsBusy);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(driver_.device_frees() + driver_.cached_frees(), frees) << "nothing freed";
}

TEST_F(InferenceLoopTest, Preemption) {
  FixtureModel m = SimpleModel();
  m.segments[0].calls = {FixtureCall{}, FixtureCall{}, FixtureCall{}};
  const uint64_t model = LoadModel(m);
  Started started = BatchStart(1, model, {1}, 128);
  ASSERT_EQ(started.status, qxrtSuccess);
  ASSERT_EQ(started.count, 3u);
  // The call replaces pointer and count, so it works on copies, and the test can still look at the
  // original array afterwards.
  qxrt_funccall_t* records = started.records;
  uint32_t count = started.count;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(qxrtRiEnablePreemption(&records, &count, 1), qxrtSuccess);
  ::testing::internal::GetCapturedStdout();
  // One program goes before the three records and one after them, which makes five. The interrupt
  // 9 moves from the model's last record to the second program, so that it is raised only when
  // that program is finished too.
  ASSERT_EQ(count, 5u);
  QxrtContextSwitchPrograms programs;
  ASSERT_TRUE(qxrtInternalGetContextSwitchPrograms(&programs));
  EXPECT_EQ(records[0].instruction_address, programs.first_address);
  EXPECT_EQ(records[4].instruction_address, programs.second_address);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(records[i].interrupt_number, i == 4 ? 9u : 0u) << i;
  const QxrtRunInstance& ri = g_qxrt_run_instances[1];
  EXPECT_EQ(records[0].reg[0], ri.context_switch_buffer);
  EXPECT_EQ(records[0].reg_type[2], 259);
  EXPECT_EQ(ri.context_switch_buffer_size, qxrtInternalContextSize(QXRT_MARCH_V31));
  // All five records share a heap that lies 6291456 bytes into the context buffer, in place of the
  // heap the model was given.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(records[i].heap_base[0], ri.context_switch_buffer + 6291456) << i;
  EXPECT_EQ(started.records[2].interrupt_number, 9u) << "the caller's array is unchanged";

  FixtureModel two = SimpleModel("two");
  two.core_count = 2;
  const uint64_t model2 = LoadModel(two);
  started = BatchStart(2, model2, {1}, 128);
  ASSERT_EQ(started.status, qxrtSuccess);
  records = started.records;
  count = started.count;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qxrtRiEnablePreemption(&records, &count, 2), qxrtErrorIllegalModel);
  EXPECT_NE(
      ::testing::internal::GetCapturedStderr().find("Model two use 2 cores. Enabling preemption is prohibited.\n"),
      std::string::npos);
}

// The model record is changed in the built bytes before loading. A value of 4 at byte 353 does not
// stop a start, while 1 at byte 354 makes the start itself fail with qxrtErrorIncompatibleVersion
// and free its slot.
TEST_F(InferenceLoopTest, TheStartRefusalMark) {
  FixtureFile file;
  file.models = {SimpleModel()};
  std::vector<uint8_t> bytes = BuildFixture(file);
  const uint32_t record = OffsetsOf(bytes, 0).record;
  bytes[record + 353] = 4;  // the processing elements the model uses
  const uint64_t model = LoadBytes(bytes, file);
  EXPECT_EQ(BatchStart(1, model, {1}, 128).status, qxrtSuccess);
  FixtureFile refused;
  refused.models = {SimpleModel("refused")};
  bytes = BuildFixture(refused);
  bytes[OffsetsOf(bytes, 0).record + 354] = 1;
  const uint64_t model2 = LoadBytes(bytes, refused);
  EXPECT_EQ(BatchStart(2, model2, {1}, 128).status, qxrtErrorIncompatibleVersion);
  EXPECT_TRUE(Free(2));
}

TEST(FunccallPrinterTest, FirstGenerationRegionLines) {
  if (!qxrtInternalPrinterKnowsMarch(QXRT_MARCH_Q7A)) GTEST_SKIP() << "a second-generation library";
  qxrt_funccall_t r{};
  r.march = QXRT_MARCH_Q7A;
  // The fraction is the only resizer field set. The region lines are printed although every number
  // in them is 0; the zero record in GoldenTexts has no such lines. Register 4 follows directly,
  // so registers 0 to 3, which are 0, get no line.
  r.q7.roi_top_fraction = 3;
  r.q7.reg[4] = 0x20;
  r.q7.heap_register_index_valid = 1;
  int32_t status = 0;
  const std::string text = Printed(r, &status);
  EXPECT_EQ(status, qxrtSuccess);
  EXPECT_NE(text.find("March = VELNA2\n"), std::string::npos);
  EXPECT_NE(text.find("y_roi: [l0, t0, r0, b0]\nstep_h = 0, step_w = 0, nearest_padding: false\n"
                      "dest_height = 0, dest_width = 0\nreg[4]: 0x20\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("heap register index valid: true\n*** end\n\n"), std::string::npos);
}

TEST_F(RunInstanceTest, CodeCacheKeysAndCircularSearch) {
  uint64_t code = 1;
  uint32_t size = 0;
  // The starting value 9 shows that a miss does not write the tag. Callers must look at code,
  // which a miss sets to 0, and not at the size or the tag.
  uint8_t tag = 9;
  ASSERT_EQ(qxrtInternalLookupCodeCache(&code, &size, &tag, 1, 2, 8), qxrtSuccess);
  EXPECT_EQ(code, 0u) << "the first lookup makes an empty cache";
  EXPECT_EQ(tag, 9u) << "a miss leaves the other outputs";
  ::testing::internal::CaptureStdout();
  // The entries share the model, the segment and the size, and differ only in the call, so a key
  // without the call would return the first entry for all three.
  for (uint32_t call = 0; call < 3; ++call) {
    QxrtCodeCacheEntry entry{};
    entry.key_model = CodeCacheModelKey(7, 0);
    entry.key_segment = CodeCacheSegmentKey(1, call);
    entry.key_size = 8;
    entry.code = 0x1000 * (call + 1);
    entry.code_size = 64;
    entry.tag = static_cast<uint8_t>(call);
    ASSERT_EQ(qxrtInternalRecordCodeCache(entry, UINT32_MAX), qxrtSuccess);
  }
  ::testing::internal::GetCapturedStdout();
  // The order goes back from the last entry to the first and ends on the last again, so a search
  // that continues from its previous hit has to wrap around to find them all.
  for (uint32_t call : {2u, 0u, 1u, 2u}) {
    ASSERT_EQ(qxrtInternalLookupCodeCache(&code, &size, &tag, CodeCacheModelKey(7, 0), CodeCacheSegmentKey(1, call), 8),
              qxrtSuccess);
    EXPECT_EQ(code, 0x1000u * (call + 1)) << "entries differing only in the call are different keys";
    EXPECT_EQ(tag, call);
  }
  ASSERT_EQ(qxrtInternalLookupCodeCache(&code, &size, &tag, CodeCacheModelKey(7, 0), CodeCacheSegmentKey(1, 0), 16),
            qxrtSuccess);
  EXPECT_EQ(code, 0u) << "another aligned size";
  // Cleaning goes by the packed model's identifier 7, the one the keys were made from, and the
  // size 8 that was found before is now a miss.
  qxrtInternalCleanCodeCacheByQxmId(7);
  ASSERT_EQ(qxrtInternalLookupCodeCache(&code, &size, &tag, CodeCacheModelKey(7, 0), CodeCacheSegmentKey(1, 0), 8),
            qxrtSuccess);
  EXPECT_EQ(code, 0u) << "the packed model's entries went with it";
}

}  // namespace
}  // namespace qxdk

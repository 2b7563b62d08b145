// The simulator base on a small test subclass: construction from the march configuration, the
// rules of the region list, the instruction-fetch check, the pending settings, the hazard test,
// the clamped plane addresses, the DDR base and the debug record's defaults.
#include "hwmodel/simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "common/tqf_base.h"
#include "hwmodel/execute_debug_info.h"
#include "hwmodel/sim_addresses.h"
#include "isa/binst.h"
#include "march/interface/march_code.h"
#include "testsupport/child_process.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

using ::testing::HasSubstr;

// Inherits the base constructors and overrides RunFunccall with an empty body, so what these tests
// observe is the behaviour of Simulator itself.
class TestSimulator : public Simulator {
 public:
  using Simulator::Simulator;
  void RunFunccall(const FunccallRunContext&) override {}
};

// Two PEs of four slices of 2 x 4 bytes, two special storage regions, 12 registers.
std::unique_ptr<MarchConfig> SmallMarch() {
  // The 4 is the row width in bytes: together with slice_height 2 it gives the 8-byte slice images
  // that the construction test expects.
  auto march = std::make_unique<testing::FakeMarchConfig>(kMarchV31, 4, 1);
  march->pe_num = 2;
  march->slice_num = 4;
  march->slice_height = 2;
  // Each pair is a buffer count followed by a buffer size in bytes, so region 0 has two buffers of
  // 8 bytes and region 1 has one of 16.
  march->special_storage_regions = {{2, 8}, {1, 16}};
  march->register_num = 12;
  return march;
}

// The memory size is the upper bound that the region check compares against. It is set after
// construction, so a test that needs another bound passes it here. The core index is fixed at 1, a
// value that a default of 0 could not imitate.
std::unique_ptr<TestSimulator> MakeSimulator(uint32_t memory_size = 1024) {
  auto simulator = std::make_unique<TestSimulator>(SmallMarch(), 1);
  simulator->tnx_memory_size = memory_size;
  return simulator;
}

// The dump and compare flags and the file name keep their defaults here; RegionRules sets them
// through its own helper. In the permission value the cases use 4 for read, 2 for write and 1 for
// execute, so the default 7 grants all three.
MemoryRegion Region(const char* name, uint32_t base, uint32_t size, int32_t permission = 7,
                    int32_t kind = kOutputRegion) {
  MemoryRegion region;
  region.name = name;
  region.base = base;
  region.size = size;
  region.permission = permission;
  region.kind = kind;
  return region;
}

// Stands in for a real instruction where the opcode is what tells instructions apart. The other
// overrides return constants, and Clone keeps the opcode through the implicit copy constructor.
class TestInst : public BInst {
 public:
  explicit TestInst(uint32_t opcode) : opcode_(opcode) {}
  uint32_t GetInstKind() const override { return 3; }
  uint32_t GetOpcode() const override { return opcode_; }
  std::string GetName() const override { return "t"; }
  uint32_t GetEncodedSize() const override { return 8; }
  void Encode(uint8_t*) const override {}
  bool AllFieldsAreSet() const override { return true; }
  std::shared_ptr<BInst> Clone() const override { return std::make_shared<TestInst>(*this); }

 private:
  uint32_t opcode_;
};

TEST(SimulatorTest, ConstructionSizesTheStateFromTheConfiguration) {
  const auto simulator = MakeSimulator();
  // ASSERT stops the test here if the outer size is wrong, because the next lines index element 1
  // and would read past the vector.
  ASSERT_EQ(simulator->sram_model.image.size(), 2u);
  EXPECT_EQ(simulator->sram_model.image[1].size(), 4u);
  // Two rows of 4 bytes make 8 bytes per slice, all zero at the start.
  EXPECT_EQ(simulator->sram_model.image[1][3], std::vector<uint8_t>(8, 0));
  ASSERT_EQ(simulator->sram_model.aux_buffers.size(), 2u);
  ASSERT_EQ(simulator->sram_model.aux_buffers[0].size(), 2u);
  // The indices run PE, region, buffer: region 0 must hold two buffers, and region 1, checked
  // below on the other PE, a single one of 16 bytes.
  EXPECT_EQ(simulator->sram_model.aux_buffers[0][0].size(), 2u);
  EXPECT_EQ(simulator->sram_model.aux_buffers[0][0][1], std::vector<uint8_t>(8, 0));
  EXPECT_EQ(simulator->sram_model.aux_buffers[1][1].size(), 1u);
  EXPECT_EQ(simulator->sram_model.aux_buffers[1][1][0].size(), 16u);
  EXPECT_EQ(simulator->registers, std::vector<uint32_t>(12, 0));
  // Compares addresses, not contents: the SRAM model has to point at the configuration held by the
  // simulator, so that both see the same object for as long as the simulator lives.
  EXPECT_EQ(simulator->sram_model.config, &simulator->march_config());
  EXPECT_EQ(simulator->core_index, 1);
  EXPECT_EQ(simulator->run_functional, 1);
  EXPECT_EQ(simulator->resizer_buffer_free, 1);
  // The dump and export selectors start at -1 while the start instruction below starts at 0, so a
  // context that was merely zero-filled would not pass.
  EXPECT_EQ(simulator->run_context.sram_dump_inst, -1);
  EXPECT_EQ(simulator->run_context.snapshot_export_call, -1);
  EXPECT_EQ(simulator->run_context.snapshot_export_inst, -1);
  EXPECT_EQ(simulator->run_context.snapshot_start_inst_for_call, 0);
  // Timing records go with the simulator.
  simulator->tqf_records.push_back(std::make_unique<TQFBase>());
  // Only the first generation fills a resizer buffer.
  EXPECT_DEATH(simulator->FillResizerBuffer(ResizerFillRequest{}), "not implemented: .*fill resizer buffer for DORAQ");
  // A death test runs its statement in a child process, so the simulator of this process is still
  // usable after the death expected just above.
  EXPECT_DEATH(simulator->FillResizerBufferForFunccall(FunccallRunContext{}), "fill resizer buffer for DORAQ");
}

// The base resizer-buffer operations name the march by its display name.
TEST(SimulatorTest, TheResizerBufferIsNotImplementedOnOtherMarches) {
  const struct {
    uint32_t march;
    const char* name;
  } kCases[] = {
      {kMarchV3E, "V31E"}, {kMarchV3S, "DORAQ-K317-03"}, {kMarchQ7, "VELNA"}, {MakeMarchCode("X9 "), "unknown march"}};
  for (const auto& c : kCases) {
    // The simulator takes ownership of the configuration, so every case needs a fresh one.
    // Changing just the march code afterwards shows that the name in the message follows that
    // code.
    auto march = SmallMarch();
    march->march = c.march;
    TestSimulator simulator(std::move(march), 0);
    // The source place is matched as a hexadecimal id and a line number of any value, so that
    // edits which move the reporting line do not break the test.
    const std::string want = std::string("not implemented: file=[0-9a-f]+:[0-9]+: fill resizer buffer for ") + c.name;
    EXPECT_DEATH(simulator.FillResizerBuffer(ResizerFillRequest{}), want) << c.name;
    EXPECT_DEATH(simulator.FillResizerBufferForFunccall(FunccallRunContext{}), want) << c.name;
  }
}

// Runs CheckMemoryRegions over lists that break one rule and over neighbouring lists that just
// satisfy it. An accepted list is checked in this process; a refused one ends the process, so it
// is checked in children.
TEST(SimulatorTest, RegionRules) {
  struct Case {
    const char* name;
    std::vector<MemoryRegion> regions;
    const char* error;  // null: accepted
  };
  // Takes the region by value and returns the changed copy, so it can be used inside the
  // initializer of the table.
  auto flagged = [](MemoryRegion r, uint8_t dump, uint8_t compare, const char* file) {
    r.dump = dump;
    r.compare = compare;
    r.file_name = file;
    return r;
  };
  // The bounds are exact for the 1024-byte memory: 1000 + 25 = 1025 is refused, 1000 + 24 = 1024
  // is accepted. Ends are exclusive, so [0, 16) and [16, 32) touch without overlapping, while a
  // size of 17 shares byte 16. The last case lists the inner region first, so a check that relied
  // on the list being sorted by base would miss the overlap.
  const Case kCases[] = {
      {"permission 0", {Region("a", 0, 16, 0)}, "Invalid memory region permission"},
      {"permission 8", {Region("a", 0, 16, 8)}, "Invalid memory region permission"},
      {"permission 240", {Region("a", 0, 16, 240)}, "Invalid memory region permission"},
      {"permission -1", {Region("a", 0, 16, -1)}, "Invalid memory region permission"},
      {"permission 7", {Region("a", 0, 16, 7)}, nullptr},
      {"writable, dumped and compared",
       {flagged(Region("w", 0, 16, 6), 1, 1, "w.bin")},
       "Should not compare and dump memory region w at the same time, if not read only"},
      {"read-only, dumped and compared", {flagged(Region("r", 0, 16, 5), 1, 1, "r.bin")}, nullptr},
      {"dumped without a file",
       {flagged(Region("d", 0, 16, 4), 1, 0, "")},
       "Should have filename for memory region d if compare or dump"},
      {"compared without a file",
       {flagged(Region("c", 0, 16, 4), 0, 1, "")},
       "Should have filename for memory region c if compare or dump"},
      {"zero size", {Region("z", 0, 0)}, "Zero size memory region"},
      {"past the memory", {Region("p", 1000, 25)}, "Tnx region overflows"},
      {"ending at the memory's end", {Region("e", 1000, 24)}, nullptr},
      {"two empty names", {Region("", 0, 16), Region("", 16, 16)}, "Memory region name conflict"},
      {"touching regions", {Region("a", 0, 16), Region("b", 16, 16)}, nullptr},
      {"overlapping regions", {Region("a", 0, 17), Region("b", 16, 16)}, "Memory region overlaps"},
      {"a region inside another, listed later", {Region("a", 100, 50), Region("b", 0, 400)}, "Memory region overlaps"},
  };
  for (const auto& c : kCases) {
    // A new simulator per case keeps the region list and any state of the check from reaching the
    // next case.
    const auto simulator = MakeSimulator();
    simulator->regions = c.regions;
    if (c.error == nullptr) {
      // Acceptance has no result to compare: the check returns, whereas a refusal would end the
      // whole test program here.
      simulator->CheckMemoryRegions();
      continue;
    }
    // The report names the line of this check, whose text holds the message's start.
    const ReportedPlace place =
        InternalErrorPlace([&] { simulator->CheckMemoryRegions(); }, "hwmodel/memory_region.cpp");
    EXPECT_FALSE(place.source_id.empty()) << c.name;
    const std::string message = c.error;
    // Cuts the message at the first space from index 10 on, for example "Zero size memory" or "Tnx
    // region". The full text cannot be looked for in the source line, since some messages have a
    // region name inserted at run time.
    EXPECT_THAT(place.line_text, HasSubstr(message.substr(0, message.find(' ', 10)))) << c.name;
    // The check runs a second time in a child to compare the complete message, including the
    // inserted region name and the closing line.
    const ChildResult child = RunInChild([&] { simulator->CheckMemoryRegions(); });
    EXPECT_THAT(child.output, HasSubstr(", in <>, internal error: " + message + "\nPlease contact QXDK team"))
        << c.name;
  }
}

// Region ends must be computed in more than 32 bits, which this shows with the largest memory size
// a 32-bit field can hold.
TEST(SimulatorTest, RegionNearTheTopOfTheAddressSpaceDoesNotWrap) {
  const auto simulator = MakeSimulator(0xFFFFFFFFu);
  // The end is 0xFFFFFFF0 + 0x20 = 0x100000010. Cut to 32 bits it would be 0x10 and would seem to
  // lie inside the memory.
  simulator->regions = {Region("top", 0xFFFFFFF0u, 0x20)};
  EXPECT_DEATH(simulator->CheckMemoryRegions(), "internal error: Tnx region overflows");
  // This region ends at 0xFFFFFFF8, below the limit, and must not be reported as overlapping the
  // region at address 0.
  simulator->regions = {Region("top", 0xFFFFFFF0u, 0x8), Region("low", 0, 0x10)};
  simulator->CheckMemoryRegions();
}

// The rule shown by the table: once the list has an inst region, the first region that covers the
// address and can be read or executed decides, and it must be an inst region that holds the whole
// fetch. The lists may overlap, because CheckMemoryRegions is not called here.
TEST(SimulatorTest, InstructionFetchesMustLieInAnInstRegion) {
  struct Case {
    const char* name;
    std::vector<MemoryRegion> regions;
    uint32_t address;
    // Counted in instruction words of 8 bytes, so 32 words cover the 256 bytes of the inst region.
    uint32_t count;
    bool passes;
  };
  const MemoryRegion inst = Region("inst", 256, 256, 5, kInstRegion);
  const MemoryRegion output = Region("out", 0, 256, 7, kOutputRegion);
  const MemoryRegion write_only = Region("w", 512, 512, 2, kOutputRegion);
  // Execute permission alone, without read, is enough for a region to be considered. It covers the
  // same bytes as the write-only region, which is listed before it and has to be skipped.
  const MemoryRegion late_inst = Region("late", 512, 512, 1, kInstRegion);
  // Worked ends: 256 + 33 * 8 = 520 passes the region's end at 512, and two words from 248 start 8
  // bytes before the region. In the last case 0xFFFFFFF8 + 16 exceeds 32 bits; a wrapped end of 8
  // would look as if it were below the region's end.
  const Case kCases[] = {
      {"no inst region", {output}, 0x5000, 1000, true},
      {"32 words fill the inst region", {output, inst}, 256, 32, true},
      {"33 words run past it", {output, inst}, 256, 33, false},
      {"a fetch in an output region", {output, inst}, 0, 4, false},
      {"starting below the inst region", {output, inst}, 248, 2, false},
      {"a region without read or execute is passed over", {write_only, late_inst, inst}, 512, 4, true},
      {"the first readable region decides", {Region("big", 0, 1024, 4, kOutputRegion), inst}, 256, 4, false},
      {"a fetch wrapping past 4 GiB", {Region("top", 0xFFFFFF00u, 0xFF, 5, kInstRegion)}, 0xFFFFFFF8u, 2, false},
  };
  for (const auto& c : kCases) {
    const auto simulator = MakeSimulator();
    simulator->regions = c.regions;
    if (c.passes) {
      simulator->CheckInstAccess(c.address, c.count);
    } else {
      // A refused fetch is a plain exit with code 2 and not an abort. The anchors in the pattern
      // require that the error line is the entire output.
      EXPECT_EXIT(simulator->CheckInstAccess(c.address, c.count), ::testing::ExitedWithCode(2),
                  "^ERROR: Inst access invalid memory region\n$")
          << c.name;
    }
  }
}

// The two takers differ in the opcode they look for: 3 for TakePendingSetFeature, 2 for
// TakePendingSetFeatureAddr. Each needs exactly one match in the list.
TEST(SimulatorTest, PendingSettingsAreTakenOneAtATime) {
  const auto simulator = MakeSimulator();
  const auto feature = std::make_shared<TestInst>(3);
  const auto address = std::make_shared<TestInst>(2);
  const auto other = std::make_shared<TestInst>(5);
  // The unrelated instruction comes first, so a taker that just looked at the front of the list
  // would fail.
  simulator->pending_settings = {other, feature, address};
  EXPECT_EQ(simulator->TakePendingSetFeature(), feature);
  // Taking removes the matched entry and keeps the others in order. The comparison is by pointer,
  // so the very same objects must remain.
  EXPECT_EQ(simulator->pending_settings, (std::vector<std::shared_ptr<const BInst>>{other, address}));
  EXPECT_EQ(simulator->TakePendingSetFeatureAddr(), address);
  EXPECT_EQ(simulator->pending_settings, (std::vector<std::shared_ptr<const BInst>>{other}));

  // Runs one taker on the given list in a child and expects an abort with the exact message;
  // address_form selects which taker.
  const auto die = [](std::vector<std::shared_ptr<const BInst>> pending, bool address_form) {
    const ChildResult child = RunInChild([&] {
      const auto s = MakeSimulator();
      s->pending_settings = pending;
      if (address_form) {
        s->TakePendingSetFeatureAddr();
      } else {
        s->TakePendingSetFeature();
      }
    });
    EXPECT_EQ(child.signal, SIGABRT);
    EXPECT_EQ(child.output, "Instruction error detected\n");
  };
  // Covers both ways to break the exactly-one rule: two matches here, none in the next call. The
  // last call has two matches for the address form, with an instruction of the other form beside
  // them.
  die({feature, std::make_shared<TestInst>(3)}, false);
  die({other}, false);
  die({address, std::make_shared<TestInst>(2), feature}, true);
}

// Builds a mask in the shape of SmallMarch, two PEs by four slices, and marks the listed (PE,
// slice) pairs. The shape matters, since CheckAccessConflicts rejects a mask that does not fit the
// configuration.
SramUsageMask Usage(std::initializer_list<std::pair<int, int>> used) {
  SramUsageMask mask;
  mask.slices.assign(2, std::vector<uint8_t>(4, 0));
  mask.values.assign(2, 0);
  for (const auto& [pe, slice] : used) mask.slices[pe][slice] = 1;
  return mask;
}

TEST(SimulatorTest, OutstandingInstructionsMustNotConflict) {
  struct Case {
    const char* name;
    std::vector<SramUsageMask> first_sram, second_sram;
    // Maps a DDR start address to a length in bytes.
    std::unordered_map<uint32_t, uint32_t> first_ddr, second_ddr;
    bool conflict;
  };
  // In the second case the clash is with the second mask of the other record, so all masks have to
  // be compared. For DDR, 0x100 + 0x10 ends right at 0x110, and one byte more overlaps. The last
  // range ends at 0x100000010; wrapped to 0x10 it would falsely cover the range at 0x8.
  const Case kCases[] = {
      {"different slices", {Usage({{0, 1}})}, {Usage({{0, 2}, {1, 1}})}, {}, {}, false},
      {"a common slice", {Usage({{0, 1}})}, {Usage({{1, 3}}), Usage({{0, 1}})}, {}, {}, true},
      {"touching DDR ranges", {}, {}, {{0x100, 0x10}}, {{0x110, 0x10}}, false},
      {"overlapping DDR ranges", {}, {}, {{0x100, 0x11}, {0x900, 1}}, {{0x110, 0x10}}, true},
      {"a range near the top", {}, {}, {{0xFFFFFFF0u, 0x20}}, {{0x8, 0x8}}, false},
  };
  for (const auto& c : kCases) {
    const auto simulator = MakeSimulator();
    AccessRecord a;
    a.accesses = c.first_sram;
    a.ddr_intervals = c.first_ddr;
    AccessRecord b;
    b.accesses = c.second_sram;
    b.ddr_intervals = c.second_ddr;
    simulator->outstanding.emplace_back(std::make_shared<TestInst>(32), a);
    simulator->outstanding.emplace_back(std::make_shared<TestInst>(34), b);
    if (!c.conflict) {
      simulator->CheckAccessConflicts();
      continue;
    }
    // A conflict aborts, so it runs in a child, where both the signal and the complete output can
    // be compared.
    const ChildResult child = RunInChild([&] { simulator->CheckAccessConflicts(); });
    EXPECT_EQ(child.signal, SIGABRT) << c.name;
    EXPECT_EQ(child.output, "Instruction errors detected\n") << c.name;
  }
  // A usage mask of another shape than the configuration's is an internal error.
  const auto simulator = MakeSimulator();
  AccessRecord a;
  a.accesses = {Usage({{0, 0}})};
  AccessRecord b;
  // This mask has one PE where the configuration has two. Both records use slice 0 of PE 0, yet
  // the shape is reported and not a conflict.
  b.accesses = {SramUsageMask{{{1, 0, 0, 0}}, {0}}};
  simulator->outstanding.emplace_back(std::make_shared<TestInst>(32), a);
  simulator->outstanding.emplace_back(std::make_shared<TestInst>(34), b);
  EXPECT_DEATH(simulator->CheckAccessConflicts(), "internal error: \n");
}

// The output is compared whole, so any further text printed before the abort would fail the test.
TEST(SimulatorTest, FailFunccallAborts) {
  const auto simulator = MakeSimulator();
  const ChildResult child = RunInChild([&] { simulator->FailFunccall(); });
  EXPECT_EQ(child.signal, SIGABRT);
  EXPECT_EQ(child.output, "Funccall error deteced\n");
}

TEST(SimAddressesTest, ClampedPlaneBlockAddress) {
  struct Case {
    const char* name;
    uint64_t plane;
    uint32_t height, width;
    int32_t row, column;
    uint32_t stride;
    bool luma;
    uint64_t want;
  };
  // A multiple of 16, so the rounding of the final address does not disturb the cases that start
  // from it.
  const uint64_t p = 0x10000;
  // Row and column are clamped into the plane first, then the sum of plane, row * stride and
  // column is rounded down to 16. Column 40 becomes 32. In the chroma case, row 120 halves to 60
  // and is clamped to 49, the last row of a half height of 50. With plane p + 4, the sum p + 4 +
  // 100 + 13 = p + 117 becomes p + 112.
  const Case kCases[] = {
      {"null plane", 0, 100, 100, 5, 5, 128, true, 0},
      {"inside the luma plane", p, 100, 100, 3, 40, 128, true, p + 3 * 128 + 32},
      {"negative luma row and column", p, 100, 100, -1, -7, 128, true, p},
      {"luma row past the end", p, 100, 100, 500, 0, 128, true, p + 99 * 128},
      {"chroma row -3 halves to -1, offset 0", p, 100, 100, -3, 0, 128, false, p},
      {"chroma row 7 halves to 3", p, 100, 100, 7, 0, 128, false, p + 3 * 128},
      {"chroma row past the half height", p, 100, 100, 120, 0, 128, false, p + 49 * 128},
      {"column 250 of width 100 is column 99", p, 100, 100, 0, 250, 128, true, p + 96},
      {"the sum is rounded down to 16", p + 4, 100, 100, 1, 13, 100, true, p + 112},
      {"an empty plane stays at its start", p, 0, 0, 9, 9, 128, true, p},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ClampedPlaneBlockAddress(c.plane, c.height, c.width, c.row, c.column, c.stride, c.luma), c.want)
        << c.name;
  }
}

TEST(SimAddressesTest, DdrBase) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  // The text is read as hexadecimal with or without a prefix. Leading blanks are skipped and
  // parsing stops at the first other character, so " 10zz" gives 0x10. Text without digits gives
  // 0, and a value too large for 64 bits saturates at the maximum.
  const Case kCases[] = {
      {nullptr, 0},    {"", 0},   {"80000000", 0x80000000u},   {"0x1000", 0x1000}, {"0X1f", 0x1f},
      {" 10zz", 0x10}, {"zz", 0}, {"100001000", 0x100001000u}, {"-1", UINT64_MAX}, {"fffffffffffffffff", UINT64_MAX},
  };
  // The label needs the null test because streaming a null character pointer is undefined.
  for (const auto& c : kCases) EXPECT_EQ(ParseSimDdrBase(c.text), c.want) << (c.text ? c.text : "(null)");
  setenv("QXDK_SIM_DDR_BASE", "100001000", 1);
  EXPECT_EQ(GetSimDdrBase(), 0x100001000u);
  // The 32-bit form keeps the low half: 0x100001000 becomes 0x1000.
  EXPECT_EQ(GetSimDdrBase32(), 0x1000u);
  // Clears the variable for later tests, and the next line shows that the environment is read
  // again on a later call and not cached.
  unsetenv("QXDK_SIM_DDR_BASE");
  EXPECT_EQ(GetSimDdrBase(), 0u);
}

TEST(ExecuteDebugInfoTest, DefaultsKindNamesAndDescriptors) {
  const qxrt_tnx_execute_debug_info_t info = MakeDefaultExecuteDebugInfo();
  EXPECT_EQ(info.snapshot_export_call, -1);
  EXPECT_EQ(info.snapshot_export_inst, -1);
  EXPECT_EQ(info.output_dir, nullptr);
  EXPECT_EQ(info.regions, nullptr);
  EXPECT_EQ(info.statistics[14], 0u);

  // Indexed by region kind, 0 to 12. Kind 7 has an empty name, and its entry must stay so that the
  // later names keep their index.
  const char* const kNames[] = {"empty_region", "input_regions",  "output_regions",    "intermediate_region",
                                "heap_region",  "ram_region",     "param_region",      "",
                                "pmu_region",   "context_region", "check_done_region", "funccall_region",
                                "inst_region"};
  // The array ends at index 12, so a larger kLargestRegionKind needs a new entry here or the loop
  // reads past the end.
  for (int32_t kind = 0; kind <= kLargestRegionKind; ++kind) EXPECT_STREQ(RegionKindName(kind), kNames[kind]);
  // A kind past the table yields an empty string and not a null pointer; EXPECT_STREQ tells the
  // two apart.
  EXPECT_STREQ(RegionKindName(13), "");

  const RegionDescriptor descriptor{1, 0, 5, kParamRegion, "param", "p.bin", 0x40, 0x80};
  const MemoryRegion region = RegionFromDescriptor(descriptor);
  EXPECT_EQ(region.dump, 1);
  EXPECT_EQ(region.compare, 0);
  // The descriptor has no value for this field, so the conversion has to leave it at 0.
  EXPECT_EQ(region.temporary, 0);
  EXPECT_EQ(region.permission, 5);
  EXPECT_EQ(region.kind, kParamRegion);
  EXPECT_EQ(region.name, "param");
  EXPECT_EQ(region.file_name, "p.bin");
  EXPECT_EQ(region.base, 0x40u);
  EXPECT_EQ(region.size, 0x80u);
  RegionDescriptor unnamed = descriptor;
  // A null name is reported as an internal error with no text.
  unnamed.name = nullptr;
  EXPECT_DEATH(RegionFromDescriptor(unnamed), "internal error: \n");
}

}  // namespace
}  // namespace qxdk

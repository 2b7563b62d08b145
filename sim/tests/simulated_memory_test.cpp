// The process's simulated device memory through the exported driver functions: best-fit placement
// and reuse, physical addresses, kept and fresh bytes, usage, the misuse reports, the calls after
// destruction, and the simulator program's build (guard mode, init pattern, fixed placement).
// Every case runs in a child process, as the memory is made once per process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/base/log.h"
#include "sim/emulated_driver.h"
#include "sim/emulated_memory.h"
#include "testsupport/child_process.h"

namespace qxdk {
namespace {

using ::testing::HasSubstr;

// Turns a host address into its offset from the start of the simulated memory. An allocation that
// returned 0 becomes 0xdead, decimal 57005, which is no multiple of 4096 and so cannot pass for
// the offset of a block in the expected strings.
uint64_t Ion(uint64_t address) {
  return address == 0 ? 0xdead : address - reinterpret_cast<uintptr_t>(ProcessTnxMemory().host_base);
}

// Prints the ion addresses of the blocks `sizes` asks for in turn, after freeing those of
// `free_after` (indexes into the blocks) once all are made, then of one further request.
std::string Placement(uint64_t memory, const std::vector<uint32_t>& sizes, const std::vector<int>& freed,
                      uint32_t request) {
  // Each call gets its own child, so a row of the table starts with an empty memory of its own
  // size. The text comes back through the child's standard output.
  const ChildResult child = RunInChild([&] {
    qxrtSimMemoryInit(memory);
    std::vector<uint64_t> blocks;
    for (const uint32_t size : sizes) {
      // The raw address is kept even when the request failed and gave 0, so that the indexes in
      // `freed` keep matching the positions in `sizes`.
      blocks.push_back(tnx_mem_alloc(size, 0));
      std::printf("%lu ", static_cast<unsigned long>(Ion(blocks.back())));
    }
    // The frees run after the last block is made; a gap freed earlier could be filled by a later
    // entry of `sizes` and the row would test something else.
    for (const int i : freed) tnx_mem_free(blocks[i]);
    std::printf("-> %lu", static_cast<unsigned long>(Ion(tnx_mem_alloc(request, 0))));
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  return child.output;
}

TEST(SimulatedMemoryTest, BestFitPlacement) {
  struct Case {
    const char* name;
    uint64_t memory;
    std::vector<uint32_t> sizes;
    std::vector<int> freed;
    uint32_t request;
    const char* want;  // ion addresses; 0xdead (57005) for a failed request
  };
  // Sizes round up to 4096, so two 1-byte blocks fill 8192 bytes and the third request fails. In
  // the row with two gaps, freeing blocks 1 and 2 opens 8192 bytes at 4096 and freeing block 4
  // opens 4096 bytes at 16384; the request of 4096 goes to the tighter gap at 16384. A freed gap
  // of 4096 cannot hold 8192 bytes, so that request lands behind the last block, at 12288.
  const Case kCases[] = {
      {"1-byte blocks fill an 8 KiB memory", 8192, {1, 1}, {}, 1, "0 4096 -> 57005"},
      {"the gap before the first block", 16384, {4096, 4096, 4096}, {0}, 4096, "0 4096 8192 -> 0"},
      {"a freed middle block", 16384, {4096, 4096, 4096}, {1}, 4096, "0 4096 8192 -> 4096"},
      {"the smaller of two gaps",
       32768,
       {4096, 4096, 4096, 4096, 4096, 4096},
       {1, 2, 4},
       4096,
       "0 4096 8192 12288 16384 20480 -> 16384"},
      {"the lower of two equal gaps",
       32768,
       {4096, 4096, 4096, 4096, 4096, 4096},
       {1, 4},
       4096,
       "0 4096 8192 12288 16384 20480 -> 4096"},
      {"a gap too small is passed over", 32768, {4096, 4096, 4096}, {1}, 8192, "0 4096 8192 -> 12288"},
      {"the gap after the last block is no candidate", 32768, {4096, 8192, 4096}, {2}, 4096, "0 4096 12288 -> 12288"},
      {"a size of 0 gives no block", 8192, {}, {}, 0, "-> 57005"},
      {"2 GiB or more give no block", 8192, {}, {}, 0x80000000u, "-> 57005"},
      {"a request past the memory gives no block and leaves it usable", 8192, {8193}, {}, 8192, "57005 -> 0"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Placement(c.memory, c.sizes, c.freed, c.request), c.want) << c.name;
}

TEST(SimulatedMemoryTest, PhysicalAddressesUsageAndContents) {
  const ChildResult child = RunInChild([] {
    // The child inherits the environment of the test run; a base set there would shift the
    // physical addresses expected below.
    unsetenv("QXDK_SIM_DDR_BASE");
    qxrtSimMemoryInit(65536);
    // 100 bytes take one page at offset 0 and 5000 bytes take two pages from 4096, which gives the
    // expected usage of 4096 + 8192 = 12288.
    const uint64_t first = tnx_mem_alloc(100, 0);
    const uint64_t second = tnx_cpumem_alloc(5000, 1);
    std::printf("usage %lu\n", static_cast<unsigned long>(tnx_get_cur_memory_usage()));
    // The first two arguments are the last requested byte of each block: 99 is 0x63, and 4096 +
    // 4999 = 9095 is 0x2387. One byte further would be rounding, which has no physical address.
    std::printf("phys %lx %lx %lx\n", static_cast<unsigned long>(tnx_mem_phyaddr(first + 99)),
                static_cast<unsigned long>(tnx_mem_phyaddr(second + 4999)),
                static_cast<unsigned long>(tnx_internal_cpumem_phyaddr(second + 1)));
    // The base is set after the memory was made and still counts, so it is looked up at
    // translation time: 0x80000000 + 0x1000 + 8 gives 80001008. Address 0 translates to 0 and does
    // not get the base added.
    setenv("QXDK_SIM_DDR_BASE", "0x80000000", 1);
    std::printf("based %lx %lx\n", static_cast<unsigned long>(tnx_mem_phyaddr(second + 8)),
                static_cast<unsigned long>(qx_tnx_mem_phyaddr(0)));
    // A value without the 0x prefix is read as hexadecimal too: `first` has offset 0, so the
    // result is 0x1000 and not decimal 1000, which would print as 3e8.
    setenv("QXDK_SIM_DDR_BASE", "1000", 1);
    std::printf("hex %lx\n", static_cast<unsigned long>(tnx_mem_phyaddr(first)));
    unsetenv("QXDK_SIM_DDR_BASE");
    // Freed bytes keep their contents; bytes never covered by a block read 0 when first covered.
    uint8_t* base = ProcessTnxMemory().host_base;
    // Offset 12288 is the first byte behind the two blocks. Dirtying that page before a block
    // covers it makes the zeros read from `fresh` prove that the allocation cleared them.
    std::memset(base + 12288, 0x5a, 4096);
    std::memset(reinterpret_cast<void*>(first), 0xab, 100);
    tnx_mem_free(first);
    // The page at 0 is free again and takes this block. Byte 63 lies inside the 100 bytes filled
    // with 0xab, so reading ab shows that reuse does not clear.
    const uint64_t again = tnx_mem_alloc(64, 0x10000);
    // Offsets 0 to 12287 are taken by `again` and `second`, so this block starts at 12288, on the
    // page filled with 0x5a above.
    const uint64_t fresh = tnx_mem_alloc(4096, 0x20001);
    std::printf("again %lu %x fresh %lu %x %x\n", static_cast<unsigned long>(Ion(again)),
                reinterpret_cast<uint8_t*>(again)[63], static_cast<unsigned long>(Ion(fresh)),
                reinterpret_cast<uint8_t*>(fresh)[0], reinterpret_cast<uint8_t*>(fresh)[4095]);
    // Once `second` and `again` are gone, `fresh` alone remains, so usage is 4096. The peak stays
    // at 4096 + 8192 + 4096 = 16384, reached when `fresh` was made. Freeing address 0 has no
    // effect in either function.
    tnx_cpumem_free(second);
    qx_tnx_mem_free(again);
    tnx_mem_free(0);
    tnx_cpumem_free(0);
    std::printf("usage %lu peak %lu\n", static_cast<unsigned long>(tnx_get_cur_memory_usage()),
                static_cast<unsigned long>(TnxPeakMemoryUsage()));
    // A copy between equal addresses of length 0 does not overlap.
    std::printf("copy %d\n", tnx_memcpy(fresh, fresh, 0, 1));
    uint8_t host[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // With direction 0 the source may be ordinary host memory outside the simulated one, here an
    // array on the stack. Byte 7 of the block then reads 8.
    const int32_t copied = qx_tnx_memcpy(fresh, reinterpret_cast<uintptr_t>(host), 8, 0);
    std::printf("copy %d %x\n", copied, reinterpret_cast<uint8_t*>(fresh)[7]);
    // A later size changes nothing.
    std::printf("init %d total %lu\n", qxrtSimMemoryInit(8192),
                static_cast<unsigned long>(ProcessTnxMemory().total_size));
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output,
            "usage 12288\n"
            "phys 63 2387 1001\n"
            "based 80001008 0\n"
            "hex 1000\n"
            "again 0 ab fresh 12288 0 0\n"
            "usage 4096 peak 16384\n"
            "copy 0\n"
            "copy 0 8\n"
            "init 0 total 65536\n");
}

TEST(SimulatedMemoryTest, MisuseEndsTheProcess) {
  struct Case {
    const char* name;
    bool sized;  // the case sets the memory's size itself
    std::function<void()> body;
    const char* message;
  };
  // Each body breaks one rule and keeps the others, so that the expected message cannot come from
  // a different check.
  const Case kCases[] = {
      {"freeing an interior pointer", false, [] { tnx_mem_free(tnx_mem_alloc(64, 0) + 8); },
       " is not a valid tnx_addr_t"},
      {"freeing twice", false,
       [] {
         const uint64_t a = tnx_mem_alloc(64, 0);
         tnx_mem_free(a);
         tnx_mem_free(a);
       },
       " is not a valid tnx_addr_t"},
      {"freeing CPU memory twice", false,
       [] {
         const uint64_t a = tnx_cpumem_alloc(64, 0);
         tnx_cpumem_free(a);
         tnx_cpumem_free(a);
       },
       " cannot be tnx_cpumem_free. Wrong address or already freed?"},
      {"tnx_memcpy direction 2", false,
       [] {
         // The ranges at `a` and `a + 32` are 16 bytes long and disjoint, and neither address is
         // null, which leaves the direction as the sole fault.
         const uint64_t a = tnx_mem_alloc(64, 0);
         tnx_memcpy(a, a + 32, 16, 2);
       },
       "tnx_memcpy direction is illegal."},
      {"tnx_memcpy to null", false, [] { tnx_memcpy(0, tnx_mem_alloc(64, 0), 16, 0); },
       "Dest addr of tnx_memcpy() is nullptr!?"},
      {"tnx_memcpy from null", false, [] { tnx_memcpy(tnx_mem_alloc(64, 0), 0, 16, 1); },
       "source addr of tnx_memcpy() is nullptr!?"},
      {"tnx_memcpy overlap", false,
       [] {
         // The source covers bytes 0 to 8 and the destination begins at byte 8, so the two share
         // one byte. With a length of 8 they would merely touch.
         const uint64_t a = tnx_mem_alloc(64, 0);
         tnx_memcpy(a + 8, a, 9, 0);
       },
       "memory address overlap in tnx_memcpy"},
      {"an unknown allocation flag", false, [] { tnx_mem_alloc(64, 0x2); }, "tnx_mem_alloc flag is illegal."},
      {"cacheable above 1", false, [] { tnx_cpumem_alloc(64, 2); }, "tnx_cpumem_alloc flag is illegal."},
      {"a rounding byte has no physical address", false,
       [] {
         // The block occupies a whole page, but its addresses end with the requested size: offset
         // 63 is the last valid one and 64 already belongs to the rounding.
         const uint64_t a = tnx_mem_alloc(64, 0);
         tnx_mem_phyaddr(a + 64);
       },
       " is not a valid tnx address."},
      {"a DDR base of 4 GiB", false,
       [] {
         // Read as hexadecimal, this is 2 to the power 32, one more than a 32-bit address can
         // hold, so even the block's first byte overflows.
         setenv("QXDK_SIM_DDR_BASE", "100000000", 1);
         tnx_mem_phyaddr(tnx_mem_alloc(64, 0));
       },
       "32-bit address overflow."},
      {"a device address used as a host address", false, [] { tnx_mem_free(0xDAD0000000001000u); },
       " is used as host addr"},
      {"a memory of 4 GiB", true, [] { qxrtSimMemoryInit(uint64_t{1} << 32); }, "Ion memory size must be below 4 GiB"},
      {"a memory size off the 4 KiB grid", true, [] { qxrtSimMemoryInit(5000); },
       "Ion memory size is not aligned to 4K"},
  };
  for (const auto& c : kCases) {
    const ChildResult child = RunInChild([&] {
      // The first call fixes the size for the rest of the process, so the rows that test a bad
      // size must make that first call themselves.
      if (!c.sized) qxrtSimMemoryInit(65536);
      c.body();
    });
    EXPECT_EQ(child.signal, SIGABRT) << c.name << "\n" << child.output;
    EXPECT_THAT(child.output, HasSubstr(", in <>, internal error: ")) << c.name;
    EXPECT_THAT(child.output, HasSubstr(c.message)) << c.name;
  }
}

TEST(SimulatedMemoryTest, FreeingAnInteriorPointerNamesIt) {
  const ChildResult child = RunInChild([] {
    qxrtSimMemoryInit(65536);
    const uint64_t a = tnx_mem_alloc(64, 0);
    std::printf("at %lx\n", static_cast<unsigned long>(a + 8));
    // The child is about to abort, and abort need not write out buffered text. Without this flush
    // the address line could be missing and the parent would have nothing to compare with.
    std::fflush(stdout);
    tnx_mem_free(a + 8);
  });
  // Skips the three characters of "at " and takes the hexadecimal digits up to the line end. For
  // "at 7f08" the newline is at index 7, so 7 - 3 = 4 digits are taken.
  const std::string address = child.output.substr(3, child.output.find('\n') - 3);
  EXPECT_THAT(child.output,
              HasSubstr("internal error: 0x" + address + " is not a valid tnx_addr_t\nPlease contact QXDK team"));
}

// Made before the memory, so destroyed after it: its destructor calls into the destroyed memory.
struct LateCaller {
  ~LateCaller() {
    // With the memory gone, the allocation gives 0, the free of an address that belongs to no
    // block returns instead of aborting, and the translation gives 0.
    const uint64_t a = tnx_mem_alloc(16, 0);
    tnx_mem_free(0x1000);
    std::printf("late alloc %lu phys %lu\n", static_cast<unsigned long>(a),
                static_cast<unsigned long>(tnx_mem_phyaddr(0x1000)));
    std::fflush(stdout);
  }
};

TEST(SimulatedMemoryTest, CallsAfterDestructionAreIgnored) {
  const ChildResult child = RunInChild([] {
    setenv("QXRT_LOG_LEVEL", "1", 1);
    // Statics are destroyed in the reverse order of their construction. This one must therefore
    // exist before the first allocation below creates the memory; moved after it, the destructor
    // would still find a live memory.
    static LateCaller late;
    qxrtSetLogLevel();
    tnx_mem_free(tnx_mem_alloc(16, 0));
    std::fflush(stdout);
    // Runs the destructors of static objects, which this case depends on; std::_Exit would skip
    // them.
    std::exit(0);
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_THAT(child.output, HasSubstr(" in tnx_mem_alloc)tnx_mem_alloc called when simulated TNX memory is already "
                                      "destructed. Ignore\n"));
  EXPECT_THAT(child.output, HasSubstr(" in tnx_vaddr_to_paddr)tnx_vaddr_to_paddr called when simulated TNX memory "
                                      "is already destructed. Ignore\n"));
  EXPECT_THAT(child.output, HasSubstr("late alloc 0 phys 0\n"));
  // The release is silent.
  EXPECT_EQ(CountOccurrences(child.output, "already destructed"), 2) << child.output;
}

TEST(SimulatedMemoryTest, ExitGivesBackAMemoryWithReadOnlyPages) {
  // The runtime makes a loaded packed model's pages read-only; a process that ends with the model
  // still loaded ends normally, its memory given back. The host allocator writes into what it
  // takes back: here the heap fills it (M_PERTURB), the address sanitizer's allocator records the
  // release in the first bytes of every block, the large one of the default size among them.
  struct Case {
    const char* name;
    uint64_t memory;  // 0: the default size
  };
  const Case kCases[] = {{"a small memory", 8192}, {"the default size", 0}};
  for (const Case& c : kCases) {
    const ChildResult child = RunInChild([&] {
      mallopt(M_PERTURB, 0x5a);
      if (c.memory != 0) qxrtSimMemoryInit(c.memory);
      // Two page-sized blocks in a fresh memory lie side by side, so the 8192 bytes protected from
      // `first` cover both. In the small memory that is every byte of it.
      const uint64_t first = tnx_mem_alloc(4096, 0);
      const uint64_t second = tnx_mem_alloc(4096, 0);
      // The codes 3 and 4 tell a failed allocation from a failed mprotect, and _Exit leaves
      // without the release that the case is about.
      if (first == 0 || second == 0) std::_Exit(3);
      if (mprotect(reinterpret_cast<void*>(first), 8192, PROT_READ) != 0) std::_Exit(4);
      std::printf("protected\n");
      // Written out before the exit, so that a fault while the memory is given back still leaves
      // proof that the pages had been protected.
      std::fflush(stdout);
      std::exit(0);
    });
    EXPECT_EQ(child.signal, 0) << c.name << "\n" << child.output;
    EXPECT_EQ(child.exit_code, 0) << c.name << "\n" << child.output;
    EXPECT_EQ(child.output, "protected\n") << c.name;
  }
}

TEST(SimulatedMemoryTest, TraceLinesFollowTheLogLevel) {
  struct Case {
    const char* level;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The four calls below place 100 bytes at offset 0 and 10 bytes at 4096, which are the ion
  // addresses in the expected lines. Level 3 prints no firmware line, level 4 reports the
  // allocations, and level 90 adds the placement, the peak and the frees.
  const Case kCases[] = {
      {"3", {}, {"[FIRMWARE]"}},
      {"4",
       {"[FIRMWARE] (LINE ", " in tnx_mem_alloc)tnx_mem_alloc 100, addr  = 0x", ", ion addr = 0\n",
        " in tnx_cpumem_alloc)tnx_cpumem_alloc 10, addr  = 0x", ", ion addr = 4096\n"},
       {"allocate ion_address", "tnx_mem_free ptr"}},
      {"90",
       {" in tnx_internal_alloc_ion_address)total memory usage reach new peak: 4096\n",
        " in tnx_internal_alloc_ion_address)allocate ion_address: 4096\n", " in tnx_mem_free)tnx_mem_free ptr: ",
        ", ion_address: 0\n", " in tnx_cpumem_free)tnx_cpumem_free ion_address: 4096\n"},
       {}},
  };
  for (const auto& c : kCases) {
    const ChildResult child = RunInChild([&] {
      // The level must be in the environment before qxrtSetLogLevel runs, and both must come
      // before the first memory call, whose trace lines are checked too.
      setenv("QXRT_LOG_LEVEL", c.level, 1);
      qxrtSetLogLevel();
      qxrtSimMemoryInit(65536);
      const uint64_t a = tnx_mem_alloc(100, 0);
      const uint64_t b = tnx_cpumem_alloc(10, 0);
      tnx_mem_free(a);
      tnx_cpumem_free(b);
    });
    EXPECT_EQ(child.exit_code, 0) << c.level << child.output;
    for (const auto& text : c.present) EXPECT_THAT(child.output, HasSubstr(text)) << c.level;
    for (const auto& text : c.absent) EXPECT_THAT(child.output, ::testing::Not(HasSubstr(text))) << c.level;
  }
}

// The simulator program's build, in the helper program linked with it.
ChildResult RunProgramCase(const char* name) {
  return RunInChild([name] {
    const std::string program = std::string(QXDK_TEST_HELPER_DIR) + "/sim_program_memory_cases";
    // On success the helper program replaces the child, so the exit status, signal and output are
    // the helper's own. The line after it runs just when the start failed and then shows up in the
    // output. The cast gives the end marker the pointer type that a variadic call needs.
    execl(program.c_str(), program.c_str(), name, static_cast<char*>(nullptr));
    std::printf("cannot start %s\n", program.c_str());
  });
}

TEST(SimulatedMemoryProgramBuildTest, GuardModeSurroundsEveryBlock) {
  const ChildResult child = RunProgramCase("guard_mode");
  EXPECT_EQ(child.signal, SIGABRT) << child.output;
  EXPECT_THAT(child.output, HasSubstr("WARNING: Cannot fully enable address sanitizer for TNX memory because firware "
                                      "is not compiled with sanitizer. But will allocate extra memory as if sanitizer "
                                      "exists\n"));
  // The first block starts one page in, at 4096, while usage is three pages. The second repeats
  // the pattern: 12288 + 4096 = 16384, with usage at 24576. After one free the unguarded block
  // starts at 0 and adds a single page, 12288 + 4096 = 16384.
  EXPECT_THAT(child.output, HasSubstr("first=4096 usage=12288 second=16384 usage=24576 phys=4096\n"
                                      "after free usage=12288\n"
                                      "unguarded=0 usage=16384\n"));
  // A guard byte behind a block is no address of it.
  EXPECT_THAT(child.output, HasSubstr(" is not a valid tnx address."));

  // With the guard turned off the block is back at offset 0 and costs one page. The output is
  // compared as a whole, so any further line would fail the case.
  const ChildResult disabled = RunProgramCase("guard_mode_disabled");
  EXPECT_EQ(disabled.exit_code, 0) << disabled.output;
  EXPECT_EQ(disabled.output,
            "WARNING: Will not enable tnx asan because QXDK_DISABLE_TNX_ASAN is set to 1\nfirst=0 usage=4096\n");
}

TEST(SimulatedMemoryProgramBuildTest, InitPatternAndFixedPlacement) {
  const ChildResult pattern = RunProgramCase("init_pattern");
  EXPECT_EQ(pattern.exit_code, 0) << pattern.output;
  EXPECT_EQ(pattern.output, "block=1 2 3 2 4 rounding=4\nagain=1 3 used=1\n");

  const ChildResult overflow = RunProgramCase("physical_overflow");
  EXPECT_EQ(overflow.signal, SIGABRT) << overflow.output;
  // These lines come out before the abort, so the translation at ion address 0x80000000 still
  // works and the overflow is raised by a later step.
  EXPECT_THAT(overflow.output, HasSubstr("ion=80000000 phys=80000010\nclash=0\n"));
  EXPECT_THAT(overflow.output,
              HasSubstr(", in <>, internal error: 32-bit address overflow.\nPlease contact QXDK team"));

  const ChildResult below = RunProgramCase("below_ddr_base");
  EXPECT_EQ(below.signal, SIGABRT) << below.output;
  EXPECT_THAT(below.output, HasSubstr("internal error: physical addr is below DDR_BASE\n"));
}

}  // namespace
}  // namespace qxdk

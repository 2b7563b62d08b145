// Reading the MXNet parameter file: the records of every form, and every way a file is refused.
#include "frontend/mxnet/mxnet_params.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "testsupport/mxnet_param_files.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::BuildMxnetParamFile;
using ::testing::ExitedWithCode;
using testing::Float32Record;
using testing::Int32Record;
using testing::Int8Record;
using testing::LittleEndian;
using testing::MxnetParamFile;
using testing::MxnetParamRecord;
using testing::PatchBytes;
using testing::Uint8Record;
using testing::WriteMxnetParamFile;

// Holds the reader's two output lists by value, so a test can compare them after the call. The
// lists run in parallel: names[i] belongs to arrays[i].
struct ReadResult {
  std::vector<std::string> names;
  std::vector<MxnetParamArray> arrays;
};

// The reader takes a path, so the bytes go through a file first. A refused file ends the process
// instead of returning, so this helper suits sound input; the death tests call ReadMxnetParams
// directly.
ReadResult ReadBytes(const std::string& bytes) {
  ReadResult result;
  ReadMxnetParams(WriteMxnetParamFile(bytes), result.names, result.arrays);
  return result;
}

// Copies the four fixed slots whatever ndim is, so a comparison also covers the slots past ndim,
// which are expected to hold 1.
std::vector<uint64_t> Dims(const MxnetParamArray& array) { return {array.dims, array.dims + 4}; }

TEST(MxnetParamsTest, ReadsEveryRecordForm) {
  std::vector<int8_t> block(512);
  // The product wraps into the int8 range, so the data has negative values too: i = 19 gives 133,
  // stored as -123. The 512 values fill the 16 x 32 record.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int8_t>(i * 7);
  // The first record has no dimensions yet carries one value. The int32 record includes -70000 and
  // 2147483647, which a narrower read would not preserve.
  const MxnetParamFile file = BuildMxnetParamFile(
      {Int8Record({}, {-3}), Int8Record({16, 32}, block), Uint8Record({3}, {0, 200, 255}),
       Int32Record({1, 2, 1, 2}, {-70000, 1, 2, 2147483647}), Float32Record({2, 1, 1}, {0.5f, -2.25f})},
      {"arg:scalar", "arg:w", "aux:table", "arg:b", "aux:scale"});
  const ReadResult got = ReadBytes(file.bytes);
  ASSERT_EQ(got.arrays.size(), 5u);
  EXPECT_EQ(got.names, (std::vector<std::string>{"arg:scalar", "arg:w", "aux:table", "arg:b", "aux:scale"}));

  // With ndim 0 the four slots are all 1, and their product matches the single stored value.
  EXPECT_EQ(got.arrays[0].ndim, 0u);
  EXPECT_EQ(Dims(got.arrays[0]), (std::vector<uint64_t>{1, 1, 1, 1}));
  EXPECT_EQ(got.arrays[0].int8_data, std::vector<int8_t>{-3});

  EXPECT_EQ(got.arrays[1].ndim, 2u);
  EXPECT_EQ(Dims(got.arrays[1]), (std::vector<uint64_t>{16, 32, 1, 1}));
  EXPECT_EQ(got.arrays[1].int8_data, block);

  // Type flag 3 must select the unsigned vector: read as int8, 200 and 255 would come out as -56
  // and -1.
  EXPECT_EQ(got.arrays[2].type_flag, 3);
  EXPECT_EQ(got.arrays[2].uint8_data, (std::vector<uint8_t>{0, 200, 255}));
  EXPECT_EQ(got.arrays[3].int32_data, (std::vector<int32_t>{-70000, 1, 2, 2147483647}));
  EXPECT_EQ(Dims(got.arrays[3]), (std::vector<uint64_t>{1, 2, 1, 2}));
  EXPECT_EQ(got.arrays[4].float32_data, (std::vector<float>{0.5f, -2.25f}));
  // Exactly one data vector of each record is filled.
  for (const MxnetParamArray& array : got.arrays) {
    // Each term is a bool that adds as 0 or 1. No record here has zero elements, so an unfilled
    // record gives 0 and a record filled twice gives 2.
    const int filled =
        !array.int8_data.empty() + !array.uint8_data.empty() + !array.int32_data.empty() + !array.float32_data.empty();
    EXPECT_EQ(filled, 1) << array.type_flag;
  }
}

TEST(MxnetParamsTest, NamesHeaderAndTrailingBytes) {
  // The explicit length 12 keeps the zero byte and the four bytes after it; built from the literal
  // alone, the string would stop at "arg:cut". The all-ones last argument must not make the reader
  // refuse the file.
  const MxnetParamFile file =
      BuildMxnetParamFile({Int8Record({1}, {1}), Int8Record({1}, {2}), Int8Record({1}, {3})},
                          {std::string("arg:cut\0tail", 12), "arg:same", "arg:same"}, 0x112, 0xFFFFFFFFFFFFFFFFull);
  // The reader stops after the last name, so bytes left over at the end of the file are not an
  // error.
  const ReadResult got = ReadBytes(file.bytes + "trailing bytes");
  // The zero byte ends the name; the bytes after it still belong to it, so the next names read right.
  EXPECT_EQ(got.names, (std::vector<std::string>{"arg:cut", "arg:same", "arg:same"}));
  ASSERT_EQ(got.arrays.size(), 3u);
  // Two records share the name "arg:same". Both are kept in file order with their own data, so a
  // name is not a unique key in these lists.
  EXPECT_EQ(got.arrays[1].int8_data, std::vector<int8_t>{2});
  EXPECT_EQ(got.arrays[2].int8_data, std::vector<int8_t>{3});
}

TEST(MxnetParamsTest, LargestDimensionIsTaken) {
  // Sits exactly on the limit. The refused cases below try 12245933, which is one past it.
  std::vector<int8_t> values(kMxnetMaxParamDim, 1);
  const ReadResult got = ReadBytes(BuildMxnetParamFile({Int8Record({kMxnetMaxParamDim}, values)}, {"arg:x"}).bytes);
  ASSERT_EQ(got.arrays.size(), 1u);
  EXPECT_EQ(got.arrays[0].dims[0], kMxnetMaxParamDim);
  EXPECT_EQ(got.arrays[0].int8_data.size(), kMxnetMaxParamDim);
}

// One byte patch of a sound file and the line it must end with (a regular expression).
struct PatchCase {
  const char* name;
  size_t offset;
  // Written over the file from offset on, as wide as the field or fields it replaces, so the
  // offsets of later fields stay right.
  std::string bytes;
  std::string want;
};

TEST(MxnetParamsDeathTest, RefusedFiles) {
  const MxnetParamFile base =
      BuildMxnetParamFile({Int8Record({2, 3}, {1, 2, 3, 4, 5, 6}), Int32Record({2}, {7, 8})}, {"arg:w", "aux:s"});
  const size_t r0 = base.record_offsets[0];
  const size_t r1 = base.record_offsets[1];
  // A record starts with a 4-byte magic and a 4-byte ndim, then 8 bytes for each dimension. Array
  // 0 has two dimensions, so its device type lies 8 + 16 = 24 bytes in, with the device id 4 bytes
  // later.
  const size_t device0 = r0 + 8 + 2 * 8;
  const std::string bad = "^incompatible MXNet or corrupted json/param: ";
  const std::string valid = ", is this a valid MXNet param file\\?\n";
  // The name count case expects the mismatch report and not an end-of-file report, so the count
  // must be compared with the 2 arrays before a third name is read. In the last case both
  // dimensions pass the limit and their product, about 1.5e14, fits in 64 bits, so it is the
  // missing data that stops the reader.
  const std::vector<PatchCase> cases = {
      {"list magic", 0, LittleEndian(0x113, 8), bad + "bad magic number 275" + valid},
      {"array magic", r1, LittleEndian(7, 4), bad + "bad NDArray magic number 7" + valid},
      {"ndim 5", r0 + 4, LittleEndian(5, 4), bad + "bad dimension 5" + valid},
      {"dimension past the limit", r0 + 8, LittleEndian(12245933, 8),
       bad + "bad data dimension\\[0\\]=12245933" + valid},
      {"dimension 0", r0 + 16, LittleEndian(0, 8), bad + "bad data dimension\\[1\\]=0" + valid},
      {"device type", device0, LittleEndian(2, 4), bad + "bad device type 2 or device id 0" + valid},
      {"device id", device0 + 4, LittleEndian(1, 4), bad + "bad device type 1 or device id 1" + valid},
      {"name count", base.name_count_offset, LittleEndian(3, 8),
       bad + "2 params but 3names, is this a valid MXNet param file\\?\n"},
      // The mends: counts and lengths that could size a container past the file.
      {"name length 2^64-1", base.name_offsets[1], LittleEndian(~uint64_t{0}, 8),
       "^ERROR: Fail to handle file .* Unexpected EOF\n"},
      {"element count past the file", r0 + 8, LittleEndian(12245932, 8) + LittleEndian(12245932, 8),
       "^ERROR: Fail to handle file .* Unexpected EOF\n"},
  };
  for (const PatchCase& c : cases) {
    const std::string path = WriteMxnetParamFile(PatchBytes(base.bytes, c.offset, c.bytes));
    std::vector<std::string> names;
    std::vector<MxnetParamArray> arrays;
    // The call runs in a child process, whose exit status and stderr are checked. The process that
    // runs the loop survives, so the next case can follow.
    EXPECT_EXIT(ReadMxnetParams(path, names, arrays), ExitedWithCode(2), c.want) << c.name;
  }
}

TEST(MxnetParamsDeathTest, ShortFilesEndInTheStreamReport) {
  const MxnetParamFile base =
      BuildMxnetParamFile({Int8Record({2, 3}, {1, 2, 3, 4, 5, 6}), Int32Record({2}, {7, 8})}, {"arg:w", "aux:s"});
  struct Case {
    const char* name;
    size_t length;
  };
  // The cuts fall inside different fields. In array 1, 8 + 8 + 12 bytes of magic, ndim, one
  // dimension, device and type precede the data, so 3 of its 8 data bytes remain. The last cut
  // leaves the 8-byte length of the second name and one of its characters.
  const Case cases[] = {
      {"empty file", 0},
      {"inside the header", 10},
      {"inside array 0", base.record_offsets[0] + 6},
      {"inside the data of array 1", base.record_offsets[1] + 8 + 8 + 12 + 3},
      {"inside the names", base.name_offsets[1] + 9},
  };
  for (const Case& c : cases) {
    const std::string path = WriteMxnetParamFile(base.bytes.substr(0, c.length));
    std::vector<std::string> names;
    std::vector<MxnetParamArray> arrays;
    EXPECT_EXIT(ReadMxnetParams(path, names, arrays), ExitedWithCode(2),
                "^ERROR: Fail to handle file " + testsupport::RegexEscape(path) + " Unexpected EOF\n")
        << c.name;
  }
}

TEST(MxnetParamsDeathTest, OpenFailureAndListsThatDiffer) {
  std::vector<std::string> names;
  std::vector<MxnetParamArray> arrays;
  EXPECT_EXIT(ReadMxnetParams("/nonexistent/x.params", names, arrays), ExitedWithCode(2),
              "^ERROR: Fail to open /nonexistent/x.params No such file or directory\n");
  const std::string path = WriteMxnetParamFile(BuildMxnetParamFile({}, {}).bytes);
  // A name already in the caller's list is counted against the arrays, so even a sound empty file
  // is refused. Callers must pass lists that match in length.
  names.push_back("arg:extra");
  EXPECT_EXIT(
      ReadMxnetParams(path, names, arrays), ExitedWithCode(2),
      "^incompatible MXNet or corrupted json/param: 0 params but 1names, is this a valid MXNet param file\\?\n");
}

TEST(MxnetParamsDeathTest, OtherElementTypesAreNotImplemented) {
  MxnetParamRecord float16 = Int8Record({2}, {0, 0});
  // Four bytes for two elements keep the record consistent with a 2-byte type, so the type flag is
  // the one thing the reader can object to.
  float16.type_flag = 2;
  float16.data = std::string(4, '\0');
  const std::string path = WriteMxnetParamFile(BuildMxnetParamFile({float16}, {"arg:h"}).bytes);
  std::vector<std::string> names;
  std::vector<MxnetParamArray> arrays;
  EXPECT_DEATH(ReadMxnetParams(path, names, arrays), "not implemented: .*: data type 2 in mxnet param\\.");
}

// The limit covers the whole process and is not lifted again, so call this inside a death test,
// where it ends with the child. The attribute is needed because the only caller is compiled out
// under the address sanitizer.
[[maybe_unused]] void ReadUnderSmallAddressSpace(const std::string& path) {
  const rlimit limit{256u << 20, 256u << 20};
  // 256u << 20 is 256 MiB, far below what the patched counts would ask for.
  setrlimit(RLIMIT_AS, &limit);
  std::vector<std::string> names;
  std::vector<MxnetParamArray> arrays;
  ReadMxnetParams(path, names, arrays);
}

// Under a small address space, a count or length taken on trust would fail to allocate (or
// overrun a buffer) instead of reaching its report.
TEST(MxnetParamsDeathTest, CorruptCountsUnderSmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
  const MxnetParamFile base = BuildMxnetParamFile({Int8Record({2}, {1, 2})}, {"arg:w"});
  // Sound records up to the 200th byte, so the reader walks several of them before the bytes end.
  std::vector<MxnetParamRecord> records(6, Int8Record({2}, {1, 2}));
  // Each record takes 8 + 8 + 12 + 2 = 30 bytes after a 24-byte header, so 200 bytes hold five
  // whole records and the start of the sixth.
  std::string many_arrays = BuildMxnetParamFile(records, std::vector<std::string>(6, "arg:w")).bytes.substr(0, 200);
  // The array count is the 8-byte field at offset 16. Reserving space for 2^40 arrays up front
  // would fail before the reader reached the end of the bytes.
  many_arrays = PatchBytes(many_arrays, 16, LittleEndian(uint64_t{1} << 40, 8));
  const std::string long_name = PatchBytes(base.bytes, base.name_offsets[0], LittleEndian(~uint64_t{0}, 8));
  // Each dimension is within the limit, but the product of the first three, about 1.8e21, already
  // exceeds 64 bits. The record carries no data, so the overflow has to be reported before any
  // data is read.
  const std::string overflow = PatchBytes(
      BuildMxnetParamFile({Int8Record({12245932, 12245932, 12245932, 12245932}, {})}, {"arg:big"}).bytes, 0, "");
  const std::string eof = "^ERROR: Fail to handle file .* Unexpected EOF\n";
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"2^40 arrays in 200 bytes", many_arrays, eof},
      {"name length 2^64-1", long_name, eof},
      {"element count past 64 bits", overflow,
       "^incompatible MXNet or corrupted json/param: array 0 element count overflows, is this a valid MXNet param "
       "file\\?\n"},
  };
  for (const auto& c : cases) {
    const std::string path = WriteMxnetParamFile(c.bytes);
    EXPECT_EXIT(ReadUnderSmallAddressSpace(path), ExitedWithCode(2), c.want) << c.name;
  }
#endif
}

}  // namespace
}  // namespace qxdk

// The image reader: the file sizes it accepts for gray and NV12 images with and without a stride,
// the device layout it produces (batches, re-striding of rows), and its refusals with their log
// lines and status traces.
#include "tools/common/image_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/base/tnx_driver.h"
#include "testsupport/scoped_temp_dir.h"

namespace qxdk {
namespace {

struct Image {
  uint32_t frames = 1;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t stride = 0;
  bool stride_given = false;
  bool longer = false;
  bool nv12 = false;
};

struct ReadResult {
  int32_t status = -1;
  std::string log;  // what the reader wrote on the error stream
  std::string y;    // the device Y buffer, stride x frames x height bytes
  std::string uv;   // the device UV buffer, frames x ceil(height / 2) x even(stride) bytes
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251 + 1);
  return bytes;
}

class ImageInputTest : public ::testing::Test {
 protected:
  // Reads `file` (written first unless null) as `image`; frees what the reader allocated.
  ReadResult Read(const Image& image, const std::string* file) {
    const std::string path = dir_.File("image.bin");
    if (file != nullptr) WriteTestFile(path, *file);
    ReadResult r;
    uint64_t y = 0;
    uint64_t uv = 7;
    testing::internal::CaptureStderr();
    r.status = qxrtToolReadGrayOrNV12ToTnx(path.c_str(), image.frames, image.height, image.width, image.stride,
                                           image.stride_given, image.longer, image.nv12, &y, &uv);
    r.log = testing::internal::GetCapturedStderr();
    if (r.status == 0) {
      const size_t y_size = size_t{image.stride} * image.frames * image.height;
      r.y.assign(reinterpret_cast<const char*>(y), y_size);
      tnx_mem_free(y);
      if (image.nv12) {
        const size_t uv_size = size_t{image.frames} * ((image.height + 1) / 2) * ((image.stride + 1) & ~1u);
        r.uv.assign(reinterpret_cast<const char*>(uv), uv_size);
        tnx_mem_free(uv);
      } else {
        EXPECT_EQ(uv, 0u) << "a gray image has no UV plane";
      }
    }
    return r;
  }

  ScopedTempDir dir_;
};

// Rows of `width` bytes taken from `source` at a pitch of `from`, compared with the rows of
// `device` at a pitch of `to`.
void ExpectRows(const std::string& device, size_t to, const std::string& source, size_t from, size_t width, size_t rows,
                const char* what) {
  ASSERT_GE(device.size(), (rows - 1) * to + width) << what;
  for (size_t r = 0; r < rows; ++r) {
    EXPECT_EQ(device.substr(r * to, width), source.substr(r * from, width)) << what << " row " << r;
  }
}

TEST_F(ImageInputTest, NV12WithStrideIsExactlyItsSize) {
  // 4 x 2 with stride 4: eight bytes of Y and four of UV; NV12 versus gray follows the caller.
  const Image image{1, 2, 4, 4, true, false, true};
  const std::string file = Pattern(12);
  const ReadResult ok = Read(image, &file);
  ASSERT_EQ(ok.status, 0) << ok.log;
  EXPECT_EQ(ok.y, file.substr(0, 8));
  EXPECT_EQ(ok.uv, file.substr(8, 4));
  const std::string short_file = Pattern(8);
  const ReadResult refused = Read(image, &short_file);
  EXPECT_EQ(refused.status, 44);
  EXPECT_NE(refused.log.find(" in qxrtToolReadGrayOrNV12ToTnx from file="), std::string::npos) << refused.log;
  EXPECT_NE(refused.log.find(") Expect the file size of the image with stride to be 12 for NV12 image, but 8\n"
                             "qxrtErrorInvalidConfig\nfile="),
            std::string::npos)
      << refused.log;
}

TEST_F(ImageInputTest, DeviceLayouts) {
  const struct Case {
    const char* name;
    Image image;
    size_t file_size;
  } kCases[] = {
      {"odd sizes without stride", {1, 5, 7, 7, false, false, true}, 5 * 7 + 8 * 3},
      {"width equal to stride", {1, 3, 8, 8, false, false, false}, 24},
      {"re-strided to 128", {2, 3, 100, 128, false, false, true}, 2 * (3 * 100 + 100 * 2)},
      {"gray re-strided", {1, 2, 5, 6, false, false, false}, 10},
      {"batch of two with stride", {2, 3, 6, 8, true, false, true}, 2 * (3 * 8 + 8 * 2)},
      {"odd stride with stride", {1, 3, 5, 7, true, false, true}, 3 * 7 + 8 * 2},
  };
  for (const Case& c : kCases) {
    const Image& im = c.image;
    const std::string file = Pattern(c.file_size);
    const ReadResult r = Read(im, &file);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.log;
    const size_t row = im.stride_given ? im.stride : im.width;
    const size_t uv_row = (row + 1) & ~size_t{1};
    const size_t half = (im.height + 1) / 2;
    const size_t frame = c.file_size / im.frames;
    const size_t device_uv_row = (im.stride + 1) & ~size_t{1};
    for (size_t b = 0; b < im.frames; ++b) {
      const std::string in = file.substr(b * frame, frame);
      // Image b's Y plane starts at b x H x S, its UV plane at b x ceil(H/2) x even(S).
      ExpectRows(r.y.substr(b * im.height * im.stride), im.stride, in, row, im.width, im.height, c.name);
      if (im.nv12) {
        ExpectRows(r.uv.substr(b * half * device_uv_row), device_uv_row, in.substr(im.height * row), uv_row,
                   (im.width + 1) & ~size_t{1}, half, c.name);
      }
    }
  }
}

TEST_F(ImageInputTest, LongerFiles) {
  // Accepted only past the NV12 amount; the extra bytes of each frame never reach the device.
  const Image image{2, 2, 4, 4, true, true, true};
  const std::string file = Pattern(2 * 20);
  const ReadResult r = Read(image, &file);
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(r.y, file.substr(0, 8) + file.substr(20, 8));
  EXPECT_EQ(r.uv, file.substr(8, 4) + file.substr(28, 4));
  const Image gray{1, 2, 4, 4, true, true, false};
  const std::string between = Pattern(10);  // more than gray's 8, not more than NV12's 12
  EXPECT_EQ(Read(gray, &between).status, 44);
  const std::string longer = Pattern(13);
  EXPECT_EQ(Read(gray, &longer).status, 0);
}

TEST_F(ImageInputTest, Refusals) {
  const std::string gray6 = Pattern(6);
  const struct Case {
    const char* name;
    Image image;
    const std::string* file;  // null: no file at all
    int32_t status;
    std::string message;  // the log line's message, "" for none
    const char* trace;    // the status name opening the trace
  } kCases[] = {
      {"width above stride",
       {1, 2, 5, 4, false, false, false},
       nullptr,
       44,
       "Image width should be less or equal to stride, but 5 and 4\n",
       "qxrtErrorInvalidConfig"},
      {"zero height",
       {1, 0, 4, 4, false, false, false},
       nullptr,
       44,
       "Image height should be positive, but 0\n",
       "qxrtErrorInvalidConfig"},
      {"zero width",
       {1, 2, 0, 4, false, false, false},
       nullptr,
       44,
       "Image width should be positive, but 0\n",
       "qxrtErrorInvalidConfig"},
      {"zero batch",
       {0, 2, 4, 4, false, false, false},
       nullptr,
       44,
       "Image batch size should be positive, but 0\n",
       "qxrtErrorInvalidConfig"},
      {"no file", {1, 2, 4, 4, false, false, false}, nullptr, 1, "", "qxrtErrorCannotOpenFile"},
      {"gray without stride",
       {1, 2, 4, 8, false, false, false},
       &gray6,
       44,
       "Expect the file size of the image without stride to be 8 for gray image, but 6\n",
       "qxrtErrorInvalidConfig"},
      {"gray with stride",
       {1, 2, 4, 8, true, false, false},
       &gray6,
       44,
       "Expect the file size of the image with stride to be 16 for gray image, but 6\n",
       "qxrtErrorInvalidConfig"},
      {"NV12 without stride",
       {1, 2, 4, 8, false, false, true},
       &gray6,
       44,
       "Expect the file size of the image without stride to be 12 for NV12 image, but 6\n",
       "qxrtErrorInvalidConfig"},
      // Sizes past 32 bits are refused, not wrapped to a small buffer the copies would overrun.
      {"past 32 bits",
       {65536, 256, 256, 256, false, false, false},
       &gray6,
       44,
       "Image of 256 x 256 with stride 256 and batch size 65536 does not fit in device memory\n",
       "qxrtErrorInvalidConfig"},
  };
  for (const Case& c : kCases) {
    std::remove(dir_.File("image.bin").c_str());
    const ReadResult r = Read(c.image, c.file);
    EXPECT_EQ(r.status, c.status) << c.name;
    const std::string trace = std::string(c.trace) + "\nfile=";
    if (c.message.empty()) {
      EXPECT_EQ(r.log.substr(0, trace.size()), trace) << c.name << "\n" << r.log;
    } else {
      EXPECT_NE(r.log.find(") " + c.message + trace), std::string::npos) << c.name << "\n" << r.log;
    }
    // The trace's last two lines: the source tag and a line number.
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), c.message.empty() ? 3 : 4) << c.name;
  }
}

}  // namespace
}  // namespace qxdk

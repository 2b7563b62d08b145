// qxdk-layout-convert: converts a tensor file, or a gray or NV12 image, from one data layout of the
// runtime to another, cropping or zero-padding it to a new shape, adding a bias to every element
// and swapping the byte order of its elements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/t4.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

/// Ends a tool's run with `status` after the tool has written its own message; the main body
/// catches it and returns the status.
struct ToolExit {
  int status;
};

/// The layout a name designates: the exact match (case-insensitive), else the only layout whose
/// name ends with it. No candidate or an ambiguous name writes its listing to standard output and
/// ends the run with status 2 (ToolExit).
const qxrt_layout_info_t& ResolveLayoutName(const std::string& name);

/// The alignment unit of a layout: its block, W doubled for the space-to-depth layouts and the
/// PE direction times the PE count.
T4<uint32_t> LayoutBlock(const qxrt_layout_info_t& layout);

/// The typical layouts and their blocks, on standard output.
void PrintTypicalLayouts();

/// Four signed 64-bit numbers separated by single characters, accepted only in the form
/// "NxHxWxC" that formats them back.
struct Dims64 {
  int64_t n = 0, h = 0, w = 0, c = 0;
};
Dims64 ParseDims(const std::string& text);

/// Bytes whose storage is not filled when it is made: every conversion step writes the whole of
/// the buffer it makes, so a fill first would only cost time on large tensors.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

/// The checked values of one run.
struct LayoutConvertJob {
  T4<uint32_t> src_dims;
  T4<uint32_t> dst_dims;
  uint32_t src_layout = 0;
  uint32_t dst_layout = 0;
  uint32_t element_type = 1;
  uint32_t element_bytes = 1;
  bool convert_endian = false;
  int64_t bias = 0;
  ByteBuffer data;
  std::string dst_path;
};

/// The staged tensor of `job` after bias, conversion to the native layout, padding, cropping and
/// conversion to the destination layout: count(dst_dims) x element bytes. A runtime call that
/// fails ends the run with status 2 (the runtime reports the cause).
ByteBuffer ConvertLayoutData(LayoutConvertJob& job);

/// ConvertLayoutData, then the destination file.
void ConvertLayoutJob(LayoutConvertJob& job);

/// The main body of qxdk-layout-convert.
int RunLayoutConvertTool(int argc, char** argv);

}  // namespace qxdk

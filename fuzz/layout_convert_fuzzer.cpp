// Fuzz target: the qxdk-layout-convert command line and its source file. The input is the source
// file's bytes up to the first NUL, then the argument list, arguments separated by NUL bytes; the
// source is written as "src.bin" in the scratch directory. Arguments that name a path outside
// the scratch directory, or dimensions of more than 2^22 elements, are not tried.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/report.h"
#include "fuzz/fuzz_support.h"
#include "tools/layout_convert/layout_convert.h"

namespace {

// The product of the numbers in a word, saturated.
double NumberProduct(const char* word) {
  double product = 1;
  for (const char* p = word; *p != '\0';) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    double value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) value = value * 10 + (*p++ - '0');
    product *= value;
  }
  return product;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxdk::fuzz::PrepareFuzzProcess();
  std::size_t split = 0;
  while (split < size && data[split] != 0) ++split;
  qxdk::fuzz::WriteScratchFile("src.bin", data, split);
  const std::size_t rest = split < size ? split + 1 : size;
  qxdk::fuzz::FuzzArguments arguments("qxdk-layout-convert", data + rest, size - rest);
  for (int i = 1; i < arguments.argc(); ++i) {
    const std::string word = arguments.argv()[i];
    if (word.find('/') != std::string::npos || word.find("..") != std::string::npos) return 0;
    if (NumberProduct(word.c_str()) > double(1 << 22)) return 0;
  }
  try {
    const int status = qxdk::RunLayoutConvertTool(arguments.argc(), arguments.argv());
    if (status != 0 && status != 2) std::abort();
  } catch (const qxdk::UserError& error) {
    if (error.status() != 2) std::abort();
  }
  return 0;
}

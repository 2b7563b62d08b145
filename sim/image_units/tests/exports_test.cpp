// The exported functions as a shared library carries them: found by name with dlopen and dlsym,
// unmangled, and callable through the plain C types of the public header.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "sim/image_units/qxsim.h"

namespace {

TEST(ImageUnitExportsTest, EveryExportIsFoundByName) {
  void* library = dlopen(QXSIM_EXPORTS_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"qxsimPyramidInit", "qxsimPyramidSetInput", "qxsimPyramidProcess", "qxsimPyramidGetResult",
                           "qxsimPyramidRelease", "qxsimPyramidInitVorlek", "qxsimPyramidGetResultVorlek"}) {
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  auto bytes = reinterpret_cast<size_t (*)()>(dlsym(library, "qxsimProbeRecordBytes"));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes(), 32u + 24 + 360 + 120 + 960 + 676 + 544);
  auto init = reinterpret_cast<decltype(&qxsimPyramidInit)>(dlsym(library, "qxsimPyramidInit"));
  qxsim_handle_t handle = nullptr;
  EXPECT_EQ(init(&handle, 0, {}, {}, {}), 51);
  EXPECT_EQ(handle, nullptr);
  dlclose(library);
}

}  // namespace

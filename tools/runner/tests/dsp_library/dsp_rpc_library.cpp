// A DSP remote-call library for the loader's tests: the three functions, or without
// qxDSPReleaseTask when built with QXDK_TEST_DSP_WITHOUT_RELEASE.
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) int32_t qxDSPRpc(void** task, void*, void*, const void*) {
  *task = reinterpret_cast<void*>(uintptr_t{0x5150});
  return 0;
}

__attribute__((visibility("default"))) int32_t qxDSPWaitTaskDone(void*, int32_t timeout) { return timeout; }

#ifndef QXDK_TEST_DSP_WITHOUT_RELEASE
__attribute__((visibility("default"))) int32_t qxDSPReleaseTask(void*) { return 0; }
#endif

}  // extern "C"

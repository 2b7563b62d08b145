// The source tag of the runtime module being compiled: "file=" and 40 hexadecimal digits.
#pragma once

// The one definition of a module's source identifier: the compiler's reports use it too
// (QXDK_SOURCE_ID). The build passes QXDK_SOURCE_HASH to every module, and a module built
// outside it gets zeros.
#define QXRT_STRINGIFY_IMPL(x) #x
#define QXRT_STRINGIFY(x) QXRT_STRINGIFY_IMPL(x)

#ifdef QXDK_SOURCE_HASH
#define QXRT_SOURCE_TAG "file=" QXRT_STRINGIFY(QXDK_SOURCE_HASH)
#else
#define QXRT_SOURCE_TAG "file=0000000000000000000000000000000000000000"
#endif

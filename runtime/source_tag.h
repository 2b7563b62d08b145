// The source tag of the runtime module being compiled: "file=" and 40 hexadecimal digits.
#pragma once

// The runtime includes no header of the other folders, so it spells the tag itself; the build
// passes QXDK_SOURCE_HASH to every module, and a module built outside it gets zeros.
#define QXRT_STRINGIFY_IMPL(x) #x
#define QXRT_STRINGIFY(x) QXRT_STRINGIFY_IMPL(x)

#ifdef QXDK_SOURCE_HASH
#define QXRT_SOURCE_TAG "file=" QXRT_STRINGIFY(QXDK_SOURCE_HASH)
#else
#define QXRT_SOURCE_TAG "file=0000000000000000000000000000000000000000"
#endif

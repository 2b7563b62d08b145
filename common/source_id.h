// The source identifier of the module being compiled: "file=" and 40 hexadecimal digits.
#pragma once

#define QXDK_STRINGIFY_IMPL(x) #x
#define QXDK_STRINGIFY(x) QXDK_STRINGIFY_IMPL(x)

// The build passes QXDK_SOURCE_HASH to every module; a module built outside it gets zeros.
#ifdef QXDK_SOURCE_HASH
#define QXDK_SOURCE_ID "file=" QXDK_STRINGIFY(QXDK_SOURCE_HASH)
#else
#define QXDK_SOURCE_ID "file=0000000000000000000000000000000000000000"
#endif

// Facts about this build that the version text reports, fixed when the build is configured.
#pragma once

namespace qxdk {

/// Name of the build configuration, e.g. "qxdkrelassert".
const char* BuildTypeName();
/// First 7 hexadecimal digits of the source revision.
const char* SourceRevisionShort();
/// The full 40-hexadecimal-digit source revision (zeros outside a git checkout).
const char* SourceRevision();
/// The release type, e.g. "development".
const char* ReleaseType();

}  // namespace qxdk

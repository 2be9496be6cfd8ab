// The build's identity. The values are defined in generated/build_info.cpp,
// which every build rewrites when the commit or SOURCE_DATE_EPOCH moved
// (cmake/StampBuildInfo.cmake), so only that file recompiles and only the
// executable relinks; nothing that includes this header rebuilds.
#pragma once

extern const char kVersion[];
extern const char kRevision[];

#if defined(__clang__)
inline constexpr const char* kToolchainVersion = "clang " __clang_version__;
#elif defined(__GNUC__)
inline constexpr const char* kToolchainVersion = "gcc " __VERSION__;
#else
inline constexpr const char* kToolchainVersion = "unknown";
#endif

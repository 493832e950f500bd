/*
 * Compile-time strings identifying this build: a version and three dash-prefixed suffixes.
 */
#pragma once

namespace buildstamp {
inline constexpr char kVersion[] = "v1.11.1";
inline constexpr char kBranchName[] = "-release";
inline constexpr char kBuildNum[] = "-b7";
inline constexpr char kCommitInfo[] = "-va06z55i-4";
} // namespace buildstamp

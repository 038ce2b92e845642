// The integer results of the exports, named once for the code that
// returns them and the tests that check them.
#pragma once

namespace crateling {

inline constexpr int kOk = 0;

// GzipFile.
inline constexpr int kGzipNoSource = -1;
inline constexpr int kGzipTargetFailed = -2;
inline constexpr int kGzipNoMemory = -3;
inline constexpr int kGzipSourceUnreadable = -4;

// UnGzipFile.
inline constexpr int kUnGzipNoSource = -1;  // missing, or cannot be read
inline constexpr int kUnGzipTargetFailed = -2;
inline constexpr int kUnGzipNoMemory = -3;
inline constexpr int kUnGzipNotGzip = -5;
inline constexpr int kUnGzipDamaged = -6;

// CreateTarFile and CreateTarArchive.
inline constexpr int kTarNoList = -1;
inline constexpr int kTarNoPath = -2;
inline constexpr int kTarMissingEntry = -3;  // no such path, or empty entry
inline constexpr int kTarWriteFailed = -4;
inline constexpr int kTarPathTooLong = -5;
inline constexpr int kTarFileTooLarge = -6;
inline constexpr int kTarBadName = -7;  // CreateTarArchive only

}  // namespace crateling

// The information codes: one integer result per conversion, 0 for success, with the
// message the report shows for each.
#pragma once

namespace info {
inline constexpr int kSuccess = 0;
inline constexpr int kLockFailed = 4;
inline constexpr int kOutOfMemory = 21;
inline constexpr int kCancelled = 23;
inline constexpr int kReadSectorFailed = 33;
inline constexpr int kWriteSectorFailed = 34;
inline constexpr int kOpenVolumeFailed = 35;
inline constexpr int kTotalClustersOutOfRange = 104;
inline constexpr int kWriteReservedFailed = 105;
inline constexpr int kBootParamsInvalid = 110;
inline constexpr int kInitMftFailed = 208;
inline constexpr int kInitMftBitmapFailed = 209;
inline constexpr int kReadRecordFailed = 210;
inline constexpr int kDataRunFailed = 211;
inline constexpr int kBadClusterInfoFailed = 213;
inline constexpr int kTooFragmented = 215;
inline constexpr int kInitRecordFailed = 216;
inline constexpr int kInvalidFileSystem = 218;
inline constexpr int kUnsupportedFeature = 220;
inline constexpr int kUnknownError = 300;
inline constexpr int kNoSpaceForFat = 301;
inline constexpr int kRootDirectoryFailed = 302;
}  // namespace info

// The message of a code as the report shows it; "未知错误." for codes not in the table.
const char16_t* InfoCodeMessage(int code);

// The information codes: one integer result per conversion, 0 for success, with the
// message the report shows for each.
#pragma once

// Every code the report knows has a name, also those that no step of this engine
// sets (the conversion to NTFS is the system converter's).
namespace info {
inline constexpr int kSuccess = 0;
inline constexpr int kLockFailed = 4;
inline constexpr int kOutOfMemory = 21;
inline constexpr int kOpenDiskFailed = 22;
inline constexpr int kCancelled = 23;
inline constexpr int kInvalidFileSystemType = 25;
inline constexpr int kToNtfsFailed = 26;
inline constexpr int kToNtfsLockFailed = 27;
inline constexpr int kFatVolumeDamaged = 28;
inline constexpr int kToNtfsNoSpace = 29;
inline constexpr int kToNtfsUnknownError = 30;
inline constexpr int kInvalidParameter = 32;
inline constexpr int kReadSectorFailed = 33;
inline constexpr int kWriteSectorFailed = 34;
inline constexpr int kOpenVolumeFailed = 35;
inline constexpr int kBadSectorsInFat = 101;
inline constexpr int kBadSectorsInBoot = 102;
inline constexpr int kTotalSectorsOutOfRange = 103;
inline constexpr int kTotalClustersOutOfRange = 104;
inline constexpr int kWriteReservedFailed = 105;
inline constexpr int kWriteFat1Failed = 106;
inline constexpr int kWriteFat2Failed = 107;
inline constexpr int kWriteFatRootFailed = 108;
inline constexpr int kTooManyBadClusters = 109;
inline constexpr int kBootParamsInvalid = 110;
inline constexpr int kNoDiskSpace = 201;
inline constexpr int kTooManyNtfsBadClusters = 202;
inline constexpr int kWriteBootFailed = 203;
inline constexpr int kWriteMftFailed = 204;
inline constexpr int kWriteRootFailed = 205;
inline constexpr int kWriteBitmapFailed = 206;
inline constexpr int kWriteIndexFailed = 207;
inline constexpr int kInitMftFailed = 208;
inline constexpr int kInitMftBitmapFailed = 209;
inline constexpr int kReadRecordFailed = 210;
inline constexpr int kDataRunFailed = 211;
inline constexpr int kMoreSpaceNeeded = 212;
inline constexpr int kBadClusterInfoFailed = 213;
inline constexpr int kNoReservedSpace = 214;
inline constexpr int kTooFragmented = 215;
inline constexpr int kInitRecordFailed = 216;
inline constexpr int kReadWriteRecordFailed = 217;
inline constexpr int kInvalidFileSystem = 218;
inline constexpr int kUnsupportedFeature = 220;
// Windows did not close the volume: what the conversion would read is not all there
// is. Each tells the user what to do in Windows first; none is damage for chkdsk alone.
inline constexpr int kVolumeDirty = 230;
inline constexpr int kVolumeHibernated = 231;
inline constexpr int kLogFilePending = 232;
inline constexpr int kUnknownError = 300;
inline constexpr int kNoSpaceForFat = 301;
inline constexpr int kRootDirectoryFailed = 302;

// The refusals of a volume that Windows did not shut down cleanly.
inline constexpr bool IsUncleanShutdown(int code) {
  return code == kVolumeDirty || code == kVolumeHibernated || code == kLogFilePending;
}
}  // namespace info

// The message of a code as the report shows it; "未知错误." for codes not in the table.
const char16_t* InfoCodeMessage(int code);

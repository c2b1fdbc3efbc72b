// The process-wide log: one file per program run in the "log" folder beside the
// program, a header and a system information block, then one line per report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

class ILogFile {
 public:
  virtual void Release() = 0;  // does nothing: the log lives until process exit
  virtual void Close() = 0;
  // Formats one line printf-style and appends it; returns the result of the write.
  virtual int Log(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      = 0;

 protected:
  ~ILogFile() = default;
};

// The process-wide log.
ILogFile* GetLogFile();

// Folder for the log files instead of "log" beside the program (the command line's
// --log-dir). An empty path restores the default. The next line opens a new file there.
void SetLogFolderOverride(const std::u16string& folder);

namespace {

// The position of a report: the base name of the reporting source file and the line,
// "ntfsresize.cpp(120)". Each translation unit has its own buffer; a later call in the
// same unit and thread overwrites it. A path without a separator yields null. It is
// evaluated before the log reads the last error, so it keeps that error (the C
// library's formatting may set it on Windows).
[[maybe_unused]] inline const char* SourcePos(const char* path, int line) {
  static thread_local char buffer[128];
  const std::uint32_t error = plat::GetLastError();
  struct Restore {
    std::uint32_t error;
    ~Restore() { plat::SetLastError(error); }
  } restore{error};
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  const char* sep = slash > backslash ? slash : backslash;
  if (sep == nullptr) return nullptr;
  std::snprintf(buffer, sizeof buffer, "%s(%d)", sep + 1, line);
  return buffer;
}

}  // namespace

// The position of the line it stands on.
#define SRCPOS SourcePos(__FILE__, __LINE__)

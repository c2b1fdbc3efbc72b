// The process-wide log: one new file per program run, a header and a system
// information block, then one line per report, each also sent to the debugger.
#include "engine/core/log.h"

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/text.h"
#include "platform/platform.h"

namespace {

// A formatted message and a whole line (prefix, message, line break) each hold at
// most this many bytes.
constexpr std::size_t kLineBytes = 1023;

// Printf-style formatting into a std::string, unbounded.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<std::size_t>(needed));
}

std::string Format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

// The longest prefix of text[0, length) of at most `limit` bytes that does not end
// inside a UTF-8 sequence, so that a cut message stays readable text.
std::size_t Utf8CutLength(const char* text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  std::size_t lead = limit;
  // Back over at most three continuation bytes to the byte that starts the sequence
  // the cut falls into.
  for (int back = 0; back < 3 && lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80; ++back)
    --lead;
  if ((static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) return limit;  // not UTF-8: cut anywhere
  return lead;
}

// Reports of the program's own source files carry their position, "name.cpp(120)";
// the sector I/O helpers report with their header's bare name and do not match.
bool HasSourcePosition(const std::string& message) {
  static constexpr const char* kExtensions[] = {".cpp(", ".cc(", ".c(", ".h("};
  for (const char* extension : kExtensions) {
    if (message.find(extension) != std::string::npos) return true;
  }
  return false;
}

std::string SystemInformationBlock() {
  plat::SystemFacts facts;
  if (!plat::ReadSystemFacts(facts)) return {};
  const plat::LocalTime now = plat::GetLocalTime();
  std::string block = "====================== System Information ======================\r\n";
  block += Format("Module Path: %s\r\n", Utf16ToUtf8(plat::ModulePath()).c_str());
  block += Format("Product Name: %s\r\n", facts.product_name.c_str());
  block += Format("Service Package: %s\r\n", facts.service_package.c_str());
  block += Format("OS Version: %s\r\n", facts.os_version.c_str());
  block += Format("Total Memory: %d MB", static_cast<int>(facts.total_memory >> 20));
  block += Format("%s\r\n", "");
  block += Format("Available Memory: %d MB", static_cast<int>(facts.available_memory >> 20));
  block += Format("%s\r\n", "");
  block += Format("System Root: %s\r\n", facts.system_root.c_str());
  block += Format("Processor Architecture: %s\r\n", facts.processor_architecture.c_str());
  block += Format("Processor Number: %s\r\n", facts.processor_count.c_str());
  const std::string time =
      Format("%d-%d-%d %d:%d:%d", now.year, now.month, now.day, now.hour, now.minute, now.second);
  block += Format("Current Time: %s\r\n", time.c_str());
  block += "================================================================\r\n\r\n";
  return block;
}

class CLogFile final : public ILogFile {
 public:
  void Release() override {}

  void Close() override {
    std::lock_guard<std::mutex> lock(m_Lock);
    CloseLocked();
  }

  int Log(const char* format, ...) override {
    // First, before any call can change it: the error of the failure being reported.
    const std::uint32_t last_error = plat::GetLastError();

    va_list args;
    va_start(args, format);
    const std::string formatted = FormatV(format, args);
    va_end(args);
    const std::string line = BuildLine(formatted, last_error);

    // One lock for the whole line: two threads must neither both open a file nor
    // interleave their seek-and-write.
    std::lock_guard<std::mutex> lock(m_Lock);
    const int written = WriteLine(line);
    // The caller may still consult the error of the failure it reported.
    plat::SetLastError(last_error);
    return written;
  }

  void SetFolderOverride(const std::u16string& folder) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_FolderOverride = folder;
    // The file open now may lie elsewhere: the next line opens one in this folder.
    CloseLocked();
  }

 private:
  void CloseLocked() {
    if (!plat::IsOpen(m_Handle)) return;
    plat::FlushFileBuffers(m_Handle);
    plat::CloseHandle(m_Handle);
    // A closed handle's value may name another object later; forgetting it makes the
    // next line open a new log file instead of writing into whatever got that value.
    m_Handle = plat::kInvalidHandle;
  }

  // The message is held to kLineBytes, and so is the line with its error-code prefix
  // and line break; a cut never splits a UTF-8 sequence and the line still ends with
  // its line break.
  static std::string BuildLine(const std::string& formatted, std::uint32_t last_error) {
    const std::size_t message_length = Utf8CutLength(formatted.data(), formatted.size(), kLineBytes);
    const std::string prefix = HasSourcePosition(formatted.substr(0, message_length))
                                   ? Format("[%-8d]", static_cast<int>(last_error))
                                   : std::string();
    const std::size_t room = kLineBytes - prefix.size() - 2;
    const std::size_t kept = Utf8CutLength(formatted.data(), message_length, room);
    return prefix + formatted.substr(0, kept) + "\r\n";
  }

  int WriteLine(const std::string& line) {
    plat::OutputDebugString(line.c_str());
    if (!plat::IsOpen(m_Handle)) Open();
    if (!plat::IsOpen(m_Handle)) return 0;
    std::int32_t high = 0;
    plat::SetFilePointer(m_Handle, 0, &high, plat::kFileEnd);
    return Write(line) ? 1 : 0;
  }

  std::u16string LogFolder() const {
    if (!m_FolderOverride.empty()) {
      plat::CreateDirectory(m_FolderOverride);
      return m_FolderOverride;
    }
    std::u16string beside_program = plat::JoinPath(plat::ProgramFolder(), u"log");
    if (plat::CreateDirectory(beside_program)) return beside_program;
    std::u16string fallback = plat::FallbackLogFolder();
    if (!fallback.empty()) plat::CreateDirectory(fallback);
    return fallback;
  }

  // Each run writes a new file: the first index whose file does not exist yet, so
  // the logs of earlier runs stay untouched.
  void Open() {
    const std::u16string folder = LogFolder();
    if (folder.empty()) return;
    std::u16string name;
    for (std::uint32_t index = 0; index < 0xFFFFFFFFu; ++index) {
      name = plat::JoinPath(folder, Utf8ToUtf16(Format("kvt%u.log", static_cast<unsigned>(index))));
      // Opened to read: a look at an old log writes nothing and so flushes nothing.
      const plat::Handle existing = plat::CreateFile(
          name, plat::kGenericRead, plat::kShareRead | plat::kShareWrite, plat::kOpenExisting);
      if (!plat::IsOpen(existing)) break;
      plat::CloseHandle(existing);
    }
    m_Handle = plat::CreateFile(name, plat::kGenericRead | plat::kGenericWrite,
                                plat::kShareRead | plat::kShareWrite, plat::kCreateAlways);
    if (!plat::IsOpen(m_Handle)) {
      m_Handle = plat::kInvalidHandle;
      return;
    }
    Write("Quillon log is as follows:\r\n\r\n");
    const std::string block = SystemInformationBlock();
    if (!block.empty()) Write(block);
  }

  bool Write(const std::string& text) {
    std::uint32_t written = 0;
    return plat::WriteFile(m_Handle, text.data(), static_cast<std::uint32_t>(text.size()), &written);
  }

  // Serialises the callers, so that the lazy opening of the file cannot race.
  std::mutex m_Lock;
  plat::Handle m_Handle = plat::kInvalidHandle;
  std::u16string m_FolderOverride;
};

// Constructed on first use; its destructor leaves the open file to the system,
// which closes it at process exit.
CLogFile& Instance() {
  static CLogFile log;
  return log;
}

}  // namespace

ILogFile* GetLogFile() {
  return &Instance();
}

void SetLogFolderOverride(const std::u16string& folder) {
  Instance().SetFolderOverride(folder);
}

// The console services of the command line on Windows: terminal detection, line input
// with a time limit, Ctrl-C through the console's control handler, and output that
// shows every character on a console whatever its code page.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <streambuf>
#include <thread>

#include "platform/win32/win32.h"

#include <shellapi.h>

namespace plat {

namespace {

HANDLE StreamHandle(StdStream stream) {
  switch (stream) {
    case StdStream::kInput:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case StdStream::kOutput:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case StdStream::kError:
      return ::GetStdHandle(STD_ERROR_HANDLE);
  }
  return INVALID_HANDLE_VALUE;
}

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// ---------------------------------------------------------------------------
// Input: one reader thread, so that a wait can end after its time limit
// ---------------------------------------------------------------------------

class InputLines {
 public:
  // 1 with a line, 0 at the time limit or after an interruption, -1 at the end.
  int Take(std::string& line, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
      started_ = true;
      std::thread([this] { ReadAll(); }).detach();
    }
    const std::uint64_t interrupts = interrupts_;
    auto ready = [&] { return !lines_.empty() || ended_ || interrupts_ != interrupts; };
    if (timeout_ms < 0) {
      changed_.wait(lock, ready);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
      return 0;
    }
    if (!lines_.empty()) {
      line = std::move(lines_.front());
      lines_.pop_front();
      return 1;
    }
    return ended_ ? -1 : 0;
  }

  void Interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++interrupts_;
    changed_.notify_all();
  }

 private:
  void ReadAll() {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    const bool console = IsConsole(in);
    std::string pending;
    for (;;) {
      std::string chunk;
      if (console) {
        // Console input comes as UTF-16 whatever the console's code page.
        wchar_t buffer[256];
        DWORD got = 0;
        if (!::ReadConsoleW(in, buffer, 256, &got, nullptr)) {
          // Ctrl-C aborts a console read; the console is still there.
          if (::GetLastError() == ERROR_OPERATION_ABORTED) continue;
          break;
        }
        chunk = win32::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), got));
        // Ctrl-Z at the start of a line ends console input.
        if (got > 0 && buffer[0] == 0x1A) break;
      } else {
        char buffer[256];
        DWORD got = 0;
        if (!::ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        chunk.assign(buffer, got);
      }
      pending += chunk;
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pending.erase(0, end + 1);
        Add(std::move(line));
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The end of the input ends a last line that has no line break.
    if (!pending.empty()) lines_.push_back(std::move(pending));
    ended_ = true;
    changed_.notify_all();
  }

  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::uint64_t interrupts_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

InputLines& Input() {
  static InputLines* input = new InputLines();  // the reader thread outlives main
  return *input;
}

// ---------------------------------------------------------------------------
// Ctrl-C
// ---------------------------------------------------------------------------

std::atomic<void (*)()> g_interrupt_handler{nullptr};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  void (*handler)() = g_interrupt_handler.load();
  if (handler == nullptr) return FALSE;
  handler();
  Input().Interrupt();
  return TRUE;
}

// ---------------------------------------------------------------------------
// Output: UTF-8 text to a console through WriteConsoleW
// ---------------------------------------------------------------------------

class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    pending_ += static_cast<char>(c);
    if (c == '\n' || pending_.size() >= 4096) Write();
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    if (pending_.find('\n') != std::string::npos || pending_.size() >= 4096) Write();
    return n;
  }

  int sync() override {
    Write();
    return 0;
  }

 private:
  // Writes what ends on a whole UTF-8 character; a sequence cut by the buffer waits
  // for its remaining bytes.
  void Write() {
    std::size_t end = pending_.size();
    std::size_t back = 0;
    while (back < 3 && back < end && (static_cast<unsigned char>(pending_[end - 1 - back]) & 0xC0) == 0x80)
      ++back;
    if (back < end) {
      const auto lead = static_cast<unsigned char>(pending_[end - 1 - back]);
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (length > back + 1) end -= back + 1;
    }
    const std::u16string wide = win32::Utf8ToUtf16(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end);
    const auto* units = reinterpret_cast<const wchar_t*>(wide.data());
    for (std::size_t done = 0; done < wide.size();) {
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      if (!::WriteConsoleW(console_, units + done, chunk, &written, nullptr) || written == 0) break;
      done += written;
    }
  }

  HANDLE console_;
  std::string pending_;
};

}  // namespace

bool IsTerminal(StdStream stream) {
  return IsConsole(StreamHandle(stream));
}

int ReadInputLine(std::string& line, int timeout_ms) {
  return Input().Take(line, timeout_ms);
}

void SetInterruptHandler(void (*handler)()) {
  g_interrupt_handler = handler;
  ::SetConsoleCtrlHandler(OnConsoleControl, handler != nullptr ? TRUE : FALSE);
}

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {};
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) {
    const std::u16string text(reinterpret_cast<const char16_t*>(wide[i]));
    arguments.push_back(win32::Utf16ToUtf8(text));
  }
  ::LocalFree(wide);
  return arguments;
}

void PrepareConsole() {
  // Redirected output stays the program's UTF-8 bytes; a console is given UTF-16.
  static ConsoleBuffer* output = nullptr;
  static ConsoleBuffer* error = nullptr;
  if (output == nullptr && IsTerminal(StdStream::kOutput)) {
    output = new ConsoleBuffer(StreamHandle(StdStream::kOutput));
    std::cout.flush();
    std::cout.rdbuf(output);
  }
  if (error == nullptr && IsTerminal(StdStream::kError)) {
    error = new ConsoleBuffer(StreamHandle(StdStream::kError));
    std::cerr.flush();
    std::cerr.rdbuf(error);
    std::cerr.setf(std::ios::unitbuf);
  }
}

}  // namespace plat

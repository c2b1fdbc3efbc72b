// The console services of the command line on POSIX: terminal detection and line
// input with a time limit, so that a question can be abandoned when its reason is gone.
#include "platform/platform.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace plat {

namespace {

// Bytes read past the end of the line returned last: a pipe may deliver several
// lines in one read.
std::string& PendingInput() {
  static std::string pending;
  return pending;
}

bool TakeLine(std::string& line) {
  std::string& pending = PendingInput();
  const auto end = pending.find('\n');
  if (end == std::string::npos) return false;
  line.assign(pending, 0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pending.erase(0, end + 1);
  return true;
}

std::atomic<void (*)()> g_interrupt_handler{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

extern "C" void OnInterruptSignal(int) {
  if (void (*handler)() = g_interrupt_handler.load(); handler != nullptr) handler();
  // Some C libraries reset the handler when it runs; Ctrl-C must never end the
  // conversion, so it is put back at once.
  std::signal(SIGINT, OnInterruptSignal);
}

}  // namespace

void PrepareConsole() {}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void SetInterruptHandler(void (*handler)()) {
  g_interrupt_handler = handler;
  std::signal(SIGINT, handler != nullptr ? OnInterruptSignal : SIG_DFL);
}

bool IsTerminal(StdStream stream) {
  switch (stream) {
    case StdStream::kInput: return ::isatty(STDIN_FILENO) == 1;
    case StdStream::kOutput: return ::isatty(STDOUT_FILENO) == 1;
    case StdStream::kError: return ::isatty(STDERR_FILENO) == 1;
  }
  return false;
}

int ReadInputLine(std::string& line, int timeout_ms) {
  for (;;) {
    if (TakeLine(line)) return 1;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    // EINTR is how a Ctrl-C reaches a waiting question: the caller looks at its flag.
    if (ready <= 0) return ready < 0 && errno != EINTR ? -1 : 0;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return 0;
      return -1;
    }
    if (n == 0) {
      // The end of the input ends a last line that has no line break.
      std::string& pending = PendingInput();
      if (pending.empty()) return -1;
      line.swap(pending);
      pending.clear();
      return 1;
    }
    PendingInput().append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace plat

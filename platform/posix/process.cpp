// Child processes and anonymous pipes on POSIX: CreatePipe as a pair of connected
// stream sockets (so that a write to a pipe nobody reads fails instead of raising
// SIGPIPE), CreateProcess through posix_spawn with the pipes as the child's standard
// streams, and the process handle's exit code, wait and termination; volume labels
// are not written here.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/posix/posix.h"

extern char** environ;

namespace plat {

namespace posix {

// The state of one child, shared by every handle of it.
struct ChildProcess {
  std::mutex mutex;
  pid_t pid = 0;
  bool ended = false;
  std::uint32_t exit_code = kStillActive;
  // Set by TerminateProcess: the exit code the child then ends with.
  bool terminated = false;
  std::uint32_t terminate_code = 0;

  ~ChildProcess() {
    // A child whose handle is gone is still reaped once it has ended.
    if (!ended && pid > 0) ::waitpid(pid, nullptr, WNOHANG);
  }

  // Collects the child's status if it has ended; the mutex is held.
  void Poll() {
    if (ended) return;
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != pid) return;
    ended = true;
    if (terminated) {
      exit_code = terminate_code;
    } else if (WIFEXITED(status)) {
      exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else {
      // Killed by a signal: the shell's convention, a code no program exits with by
      // itself here.
      exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }
  }
};

namespace {

std::shared_ptr<ChildProcess> LookupChild(Handle h) {
  const std::shared_ptr<OpenObject> object = LookupHandle(h);
  if (object == nullptr) return nullptr;
  if (object->child == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return object->child;
}

// The words of a command line as the C runtime of Windows splits them: blanks
// separate words, double quotes group, 2n backslashes before a quote are n
// backslashes and a quote that groups, 2n+1 are n and a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  std::size_t backslashes = 0;
  for (const char c : line) {
    if (c == '\\') {
      ++backslashes;
      in_word = true;
      continue;
    }
    if (c == '"') {
      word.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        word += '"';
      } else {
        quoted = !quoted;
      }
      backslashes = 0;
      in_word = true;
      continue;
    }
    word.append(backslashes, '\\');
    backslashes = 0;
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    word += c;
    in_word = true;
  }
  word.append(backslashes, '\\');
  if (in_word) words.push_back(word);
  return words;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Where CreateProcess finds a program named without a folder: the program's own
// folder, the current folder, then each folder of PATH.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  std::vector<std::string> folders;
  folders.push_back(Utf16ToUtf8(ProgramFolder()));
  folders.emplace_back(".");
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string rest = path;
    for (std::size_t at = 0; at <= rest.size();) {
      const std::size_t end = std::min(rest.find(':', at), rest.size());
      if (end > at) folders.push_back(rest.substr(at, end - at));
      at = end + 1;
    }
  }
  for (const std::string& folder : folders) {
    std::string candidate = folder;
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::string();
}

int PipeFd(Handle h) {
  const std::shared_ptr<OpenObject> object = LookupHandle(h);
  if (object == nullptr || !object->is_pipe) return -1;
  return object->fd;
}

}  // namespace

bool ReadPipe(const OpenObject& object, void* buffer, std::uint32_t bytes, std::uint32_t& done) {
  done = 0;
  if (bytes == 0) return true;
  for (;;) {
    const ssize_t n = ::recv(object.fd, buffer, bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    if (n == 0) {
      // Every writer has gone.
      SetLastError(kErrorBrokenPipe);
      return false;
    }
    done = static_cast<std::uint32_t>(n);
    return true;
  }
}

bool WritePipe(const OpenObject& object, const void* buffer, std::uint32_t bytes, std::uint32_t& done) {
  done = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (done < bytes) {
    const ssize_t n = ::send(object.fd, in + done, bytes - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EPIPE || errno == ECONNRESET) {
        SetLastError(kErrorNoData);
      } else {
        SetLastErrorFromErrno(errno);
      }
      return false;
    }
    done += static_cast<std::uint32_t>(n);
  }
  return true;
}

}  // namespace posix

bool CreatePipe(Handle* read, Handle* write) {
  if (read == nullptr || write == nullptr) {
    SetLastError(posix::kErrorInvalidParameter);
    return false;
  }
  *read = kNullHandle;
  *write = kNullHandle;
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  // One direction only, as a pipe: the read end never writes, the write end never reads.
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  std::shared_ptr<posix::OpenObject> reader = posix::NewObject();
  reader->fd = fds[0];
  reader->is_pipe = true;
  std::shared_ptr<posix::OpenObject> writer = posix::NewObject();
  writer->fd = fds[1];
  writer->is_pipe = true;
  writer->writable = true;
  *read = posix::AddHandle(std::move(reader));
  *write = posix::AddHandle(std::move(writer));
  return true;
}

bool SetHandleInheritable(Handle h, bool /*inheritable*/) {
  // Every descriptor of the layer is close-on-exec: a child gets its three standard
  // streams and nothing else, which is what clearing the flag asks for.
  return posix::LookupHandle(h) != nullptr;
}

bool CreateProcess(const std::u16string& command_line, Handle std_input, Handle std_output, Handle std_error,
                   Handle* process) {
  if (process == nullptr) {
    SetLastError(posix::kErrorInvalidParameter);
    return false;
  }
  *process = kNullHandle;
  const std::vector<std::string> words = posix::SplitCommandLine(posix::Utf16ToUtf8(command_line));
  if (words.empty()) {
    SetLastError(posix::kErrorInvalidParameter);
    return false;
  }
  const std::string program = posix::FindProgram(words[0]);
  if (program.empty()) {
    SetLastError(posix::kErrorFileNotFound);
    return false;
  }
  const int in_fd = posix::PipeFd(std_input);
  const int out_fd = posix::PipeFd(std_output);
  const int err_fd = posix::PipeFd(std_error);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
    SetLastError(posix::kErrorInvalidHandle);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  // The child starts with the default action for SIGPIPE whatever this process set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::vector<std::string> args = words;
  argv.reserve(args.size() + 1);
  for (std::string& word : args) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (err != 0) {
    posix::SetLastErrorFromErrno(err);
    return false;
  }
  std::shared_ptr<posix::OpenObject> object = posix::NewObject();
  object->child = std::make_shared<posix::ChildProcess>();
  object->child->pid = pid;
  *process = posix::AddHandle(std::move(object));
  return true;
}

bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code) {
  const std::shared_ptr<posix::ChildProcess> child = posix::LookupChild(process);
  if (child == nullptr || exit_code == nullptr) return false;
  std::lock_guard<std::mutex> guard(child->mutex);
  child->Poll();
  *exit_code = child->exit_code;
  return true;
}

bool TerminateProcess(Handle process, std::uint32_t exit_code) {
  const std::shared_ptr<posix::ChildProcess> child = posix::LookupChild(process);
  if (child == nullptr) return false;
  std::lock_guard<std::mutex> guard(child->mutex);
  child->Poll();
  if (child->ended) {
    SetLastError(posix::kErrorAccessDenied);
    return false;
  }
  child->terminated = true;
  child->terminate_code = exit_code;
  if (::kill(child->pid, SIGKILL) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool SetVolumeLabel(const std::u16string& /*root*/, const std::u16string& /*label*/) {
  // Labels are the file system tools' business here (fatlabel, ntfslabel).
  SetLastError(posix::kErrorNotSupported);
  return false;
}

std::uint32_t WaitForProcess(Handle process, std::uint32_t timeout_ms) {
  const std::shared_ptr<posix::ChildProcess> child = posix::LookupChild(process);
  if (child == nullptr) return kWaitFailed;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(child->mutex);
      child->Poll();
      if (child->ended) return kWaitObject0;
    }
    if (timeout_ms != kInfinite &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout_ms)) {
      return kWaitTimeout;
    }
    // waitpid cannot wait with a limit; a few milliseconds is far below what a user
    // or a test notices.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace plat

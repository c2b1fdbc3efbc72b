// Child processes and anonymous pipes on Windows: CreatePipe, SetHandleInformation,
// CreateProcessW with redirected standard streams and a hidden window, and the
// process handle's exit code, wait and termination.
#include <vector>

#include "platform/win32/win32.h"

namespace plat {

bool CreatePipe(Handle* read, Handle* write) {
  if (read == nullptr || write == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
  *read = win32::FromNative(r);
  *write = win32::FromNative(w);
  return true;
}

bool SetHandleInheritable(Handle h, bool inheritable) {
  return ::SetHandleInformation(win32::ToNative(h), HANDLE_FLAG_INHERIT,
                                inheritable ? HANDLE_FLAG_INHERIT : 0) != 0;
}

bool CreateProcess(const std::u16string& command_line, Handle std_input, Handle std_output, Handle std_error,
                   Handle* process) {
  if (process == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *process = kNullHandle;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = win32::ToNative(std_input);
  startup.hStdOutput = win32::ToNative(std_output);
  startup.hStdError = win32::ToNative(std_error);
  // CreateProcessW may write into the command line, so it gets a copy of its own.
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  *process = win32::FromNative(info.hProcess);
  return true;
}

bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code) {
  if (exit_code == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(win32::ToNative(process), &code)) return false;
  *exit_code = code;
  return true;
}

bool TerminateProcess(Handle process, std::uint32_t exit_code) {
  return ::TerminateProcess(win32::ToNative(process), exit_code) != 0;
}

bool SetVolumeLabel(const std::u16string& root, const std::u16string& label) {
  // A null label removes the volume's label.
  return ::SetVolumeLabelW(win32::Wide(root), label.empty() ? nullptr : win32::Wide(label)) != 0;
}

std::uint32_t WaitForProcess(Handle process, std::uint32_t timeout_ms) {
  return ::WaitForSingleObject(win32::ToNative(process), timeout_ms);
}

}  // namespace plat

// The application: the start-up checks (code page, second instance, administrator
// rights, display scale), then the wizard, run modally until it closes.
#pragma once

#include <cstdint>
#include <string>

namespace wiz {

class CMainDlg;
class IServices;

// What start-up needs of the toolkit: a message box with no owner, the display's
// scale, and the wizard's frame window run modally.
class IAppHost {
 public:
  virtual void ShowMessage(const std::u16string& text) = 0;
  // The screen's horizontal logical pixels per inch.
  virtual int LogicalDpiX() = 0;
  // Creates the frame's window (template IDD_WIZARD), binds it to the dialog and
  // runs it modally; returns when it closes.
  virtual void RunWizard(CMainDlg& dialog) = 0;

 protected:
  ~IAppHost() = default;
};

class CMainApp {
 public:
  CMainApp(IServices& services, IAppHost& host) : services_(services), host_(host) {}

  // The start-up sequence; always false, so that the process ends when it returns.
  bool InitInstance();
  // Lets the instance mutex go when this process created it.
  int ExitInstance();

  // 1 when the ANSI code page is 936 or 950, or "cn.txt" lies beside the program.
  int IsLocaleSupported();
  // 1 when the display is above 100 DPI.
  int IsHighDpi();

 private:
  IServices& services_;
  IAppHost& host_;
  bool owns_mutex_ = false;
};

}  // namespace wiz

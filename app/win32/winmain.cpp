// Quillon.exe: the wizard's start-up on Windows. Registers the controls the dialog
// templates use, then runs the application's start-up sequence and the wizard.
#include "app/MainApp.h"
#include "app/Services.h"
#include "app/win32/htmltext.h"
#include "app/win32/views.h"
#include "app/win32/window.h"

int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*command_line*/, int /*show*/) {
  // Every common-control class, and the rich-edit control version 2 of the summaries.
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
  ::LoadLibraryW(L"riched20.dll");
  gui::RegisterHtmlText();

  gui::CWinAppHost host;
  wiz::CMainApp app(wiz::PlatformServices(), host);
  app.InitInstance();
  return app.ExitInstance();
}

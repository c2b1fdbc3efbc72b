// The confirmation page and the checks before the conversion starts.
#include "app/ConfirmConversionDlg.h"

#include "app/Services.h"
#include "app/Strings.h"
#include "app/WizState.h"
#include "app/res/resource.h"
#include "engine/core/log.h"

namespace wiz {

namespace {

char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool PagingFilesNameDrive(const std::string& value, char16_t letter) {
  // The strings of the multi-string value run together with spaces between them, so
  // "X:" is found inside any entry; "?:\pagefile.sys" (system managed) names no drive.
  std::string text = value;
  for (char& c : text) c = c == '\0' ? ' ' : ToUpper(c);
  const char pattern[] = {ToUpper(static_cast<char>(letter)), ':', '\0'};
  return text.find(pattern) != std::string::npos;
}

bool IsNoLockMode(IServices& services) {
  return services.GetWindowsMajorVersion() < 6 && services.MarkerFileExists(u"nolock.txt");
}

CConfirmConversionDlg::CConfirmConversionDlg(WizardState& state, IServices& services)
    : CWizPage(IDD_CONFIRM_CONVERSION, state, services) {}

void CConfirmConversionDlg::OnInitDialog() {
  SetTitle(String(IDS_CONFIRM_TITLE));
  SetSubtitle(String(IDS_CONFIRM_SUBTITLE));
  View()->SetText(IDC_CONFIRM_START_TEXT, String(IDS_CONFIRM_START));
  View()->SetText(IDC_CONFIRM_CHKDSK_NOTE, String(IDS_CHKDSK_NOTE));
}

void CConfirmConversionDlg::OnSetActive() {
  FrameView()->SetText(IDC_WIZ_NEXT, u"(&P)执行");
  const SelectedNtfsVolume& volume = State().ntfs;
  View()->SetText(
      IDC_CONFIRM_SUMMARY,
      FormatText(
          u"转换NTFS到FAT32\n\n\t盘符: %c\n\t卷标: %s\n\t大小: %s\n\n程序已准备就绪转换%c:分区到FAT32.",
          {volume.letter, volume.label, volume.size_text, volume.letter}));
}

int CConfirmConversionDlg::OnWizardBack() {
  FrameView()->SetText(IDC_WIZ_NEXT, u"(&N)下一步");
  return 0;
}

int CConfirmConversionDlg::OnWizardNext() {
  const char16_t letter = State().ntfs.letter;
  // 1. The user's word first.
  if (View()->ShowMessage(String(IDS_CONVERT_QUESTION), u"", kMbYesNo | kMbIconQuestion) != kIdYes) return -1;
  // 2. Without the lock there is nothing to test.
  if (IsNoLockMode(Services())) return 0;
  // 3. The system keeps a paging file open for its whole life: no lock until it moves.
  if (IsPageFileVolume(letter) != 0) {
    GetLogFile()->Log("%s: PageFile error, %c:", SRCPOS, static_cast<int>(letter));
    View()->ShowMessage(FormatText(String(IDS_PAGE_FILE_ON_VOLUME), {letter, letter}), u"",
                        kMbOk | kMbIconWarning);
    return -1;
  }
  // 4. A lock taken and let go again: the conversion will get it too.
  if (Services().TryLockVolume(letter)) return 0;
  // 5. Programs hold the volume open: offer to force them off.
  if (View()->ShowMessage(String(IDS_VOLUME_IN_USE), u"", kMbYesNo | kMbIconQuestion) != kIdYes) return -1;
  if (!Services().DismountVolume(letter)) {
    GetLogFile()->Log("%s: Failed to dismount volume (%c:).", SRCPOS, static_cast<int>(letter));
    View()->ShowMessage(String(IDS_DISMOUNT_FAILED), u"", kMbOk | kMbIconWarning);
  }
  // The conversion's own lock decides from here.
  return 0;
}

int CConfirmConversionDlg::GetNextPageId() {
  return IDD_EXECUTE_CONVERSION;
}
int CConfirmConversionDlg::GetBackPageId() {
  return IDD_LIST_NTFS_PARTITION;
}

int CConfirmConversionDlg::IsPageFileVolume(char16_t letter) {
  std::string value;
  if (!Services().ReadPagingFileValue("PagingFiles", &value)) {
    GetLogFile()->Log("%s: Failed to RegQueryMultipleValuesA in IsPageFileVolume.", SRCPOS);
    return 0;
  }
  if (PagingFilesNameDrive(value, letter)) return 1;
  if (Services().GetWindowsMajorVersion() > 5) {
    if (!Services().ReadPagingFileValue("ExistingPageFiles", &value)) {
      GetLogFile()->Log("%s: Failed to RegQueryMultipleValuesA in IsPageFileVolume.", SRCPOS);
      return 0;
    }
    if (PagingFilesNameDrive(value, letter)) return 1;
  }
  return 0;
}

}  // namespace wiz

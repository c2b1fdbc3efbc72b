// The analysis result page: the findings, what to do with them, and the way on.
#include "app/AnalyseResultDlg.h"

#include "app/AnalysePartitionDlg.h"
#include "app/DecryptAndDecompressDlg.h"
#include "app/Strings.h"
#include "app/WizState.h"
#include "app/res/resource.h"

namespace wiz {

CAnalyseResultDlg::CAnalyseResultDlg(WizardState& state, IServices& services)
    : CWizPage(IDD_ANALYSE_RESULT, state, services) {}

void CAnalyseResultDlg::OnInitDialog() {
  SetTitle(String(IDS_RESULT_TITLE));
  SetSubtitle(String(IDS_RESULT_SUBTITLE));
  View()->SetText(IDC_RESULT_TEXT, String(IDS_RESULT_TEXT));
  View()->ListSetColumns(IDC_RESULT_LIST, {{u"File Path", 465}});
}

void CAnalyseResultDlg::OnSetActive() {
  Refresh();
}

void CAnalyseResultDlg::Refresh() {
  const AnalysisResult& result = State().analysis;
  // 1. Only the buttons that have files to work on.
  View()->Show(IDC_RESULT_DECOMPRESS, !result.Compressed().empty());
  View()->Show(IDC_RESULT_DECRYPT, !result.Encrypted().empty());
  View()->Show(IDC_RESULT_LARGE_HELP, !result.Large().empty());
  // 2. Every finding, list by list; a large compressed file is in two of them.
  View()->ListClear(IDC_RESULT_LIST);
  for (const auto& path : result.Compressed())
    View()->ListAddRow(IDC_RESULT_LIST, {path}, kImageCompressed, 0);
  for (const auto& path : result.Encrypted()) View()->ListAddRow(IDC_RESULT_LIST, {path}, kImageEncrypted, 0);
  for (const auto& path : result.Large()) View()->ListAddRow(IDC_RESULT_LIST, {path}, kImageLarge, 0);
  // 3. What becomes of them otherwise.
  if (!result.IsEmpty()) View()->ShowMessage(String(IDS_RESULT_WARNING), u"", kMbOk | kMbIconWarning);
}

bool CAnalyseResultDlg::Rescan() {
  CAnalysePartitionDlg scan(Services(), State().analysis, State().ntfs.letter);
  return View()->RunDialog(scan) == kIdOk;
}

void CAnalyseResultDlg::HandleFiles(bool decrypt) {
  {
    CDecryptAndDecompressDlg work(Services(), State().analysis,
                                  decrypt ? DecryptMode::kDecrypt : DecryptMode::kDecompress);
    View()->RunDialog(work);
  }
  // Whatever the dialog says, the volume tells what is left.
  Rescan();
  Refresh();
  if (State().analysis.IsEmpty() && Frame() != nullptr) Frame()->Next();
}

void CAnalyseResultDlg::OnCommand(int control) {
  switch (control) {
    case IDC_RESULT_DECOMPRESS:
      HandleFiles(false);
      break;
    case IDC_RESULT_DECRYPT:
      HandleFiles(true);
      break;
    case IDC_RESULT_LARGE_HELP:
      View()->ShowMessage(String(IDS_LARGE_FILES_HELP), u"", kMbOk | kMbIconInformation);
      break;
    default:
      break;
  }
}

int CAnalyseResultDlg::OnWizardNext() {
  // 1. Nothing left (the user dealt with the files by other means): make sure.
  if (State().analysis.IsEmpty()) Rescan();
  // 2. Nothing left: on.
  if (State().analysis.IsEmpty()) return 0;
  // 3. The user chose to lose them, and says so twice.
  if (View()->GetCheck(IDC_RESULT_IGNORE)) {
    return View()->ShowMessage(String(IDS_IGNORE_QUESTION), u"", kMbYesNo | kMbIconWarning) == kIdNo ? -1 : 0;
  }
  // 4. Otherwise they must be handled first.
  View()->ShowMessage(String(IDS_HANDLE_FILES_FIRST), u"", kMbOk | kMbIconWarning);
  return -1;
}

int CAnalyseResultDlg::GetNextPageId() {
  return IDD_CONFIRM_CONVERSION;
}
int CAnalyseResultDlg::GetBackPageId() {
  return IDD_LIST_NTFS_PARTITION;
}

}  // namespace wiz

// The pages of the FAT-to-NTFS direction: the FAT partition list (148), the
// confirmation (149) and the execution through the system's converter (150), and the
// volume they share.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/VolumeList.h"
#include "app/WizDialog.h"
#include "app/cnvfat.h"

namespace wiz {

// The volume chosen on the list page, read by the confirmation and execution pages.
struct SelectedFatVolume {
  char16_t letter = 0;
  std::u16string label;
  std::u16string size_text;
};

// One listed volume.
struct FatPartitionRecord {
  int index = 0;
  char16_t letter = 0;
  std::u16string label;
  std::u16string size_text;
  std::u16string free_text;
  std::u16string file_system;
};

// The names the system gives a FAT volume: "FAT" (FAT12 and FAT16 on Windows),
// "FAT12", "FAT16" and "FAT32"; exFAT, NTFS and every other name are not FAT.
bool IsFatFileSystemName(const std::u16string& name);

// The listing itself, on any thread: fixed drives and removable ones other than A:
// and B: (never network drives or CDs) whose file system is FAT.
std::vector<FatPartitionRecord> EnumerateFatPartitions(IServices& services);

// The item data of the list's first row, an empty group row that is never chosen.
inline constexpr std::intptr_t kGroupRowData = kListGroupRow;

class CListFatPartition : public CVolumeListPage<FatPartitionRecord, std::vector<FatPartitionRecord>> {
 public:
  CListFatPartition(WizardState& state, IServices& services, std::shared_ptr<SelectedFatVolume> selected);

  void OnInitDialog() override;
  void OnSetActive() override;
  void OnListSelect(int control, std::intptr_t data) override;
  int GetNextPageId() override;
  int GetBackPageId() override;

 private:
  void ShowList(std::vector<FatPartitionRecord> found) override;

  std::shared_ptr<SelectedFatVolume> selected_;
};

class CConfirmCnvFatToNtfs : public CWizPage {
 public:
  CConfirmCnvFatToNtfs(WizardState& state, IServices& services,
                       std::shared_ptr<const SelectedFatVolume> selected);

  void OnInitDialog() override;
  void OnSetActive() override;
  int OnWizardBack() override;
  // StartConvert: the question, then the dismount of any drive but the Windows one.
  int OnWizardNext() override;
  int GetNextPageId() override;
  int GetBackPageId() override;

 private:
  std::shared_ptr<const SelectedFatVolume> selected_;
};

// The run of the converter as the execution page starts and stops it: the real one
// (ConvertFatVolume and StopSystemConvert) or a test's.
class IConvertRunner {
 public:
  // On the page's worker thread: the whole run, its output through the callback.
  virtual void Run(char16_t letter, const std::u16string& label, ConvertOutputCallback callback,
                   void* context) = 0;
  // On the user-interface thread: ends a running converter.
  virtual void Stop() = 0;

 protected:
  ~IConvertRunner() = default;
};
IConvertRunner& SystemConvertRunner();

class CExecuteCnvToNtfs : public CWizPage {
 public:
  CExecuteCnvToNtfs(WizardState& state, IServices& services,
                    std::shared_ptr<const SelectedFatVolume> selected, IConvertRunner& runner);
  ~CExecuteCnvToNtfs() override;

  void OnSetActive() override;
  void OnDestroyPage() override;
  int OnWizardNext() override;
  int OnCancelPage() override;
  int GetNextPageId() override;
  int GetBackPageId() override;
  int IsLastPage() override { return 1; }
  // WM_CNV_OUTPUT: the output the worker has handed over since the last one.
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override;

  bool IsFinished() const { return finished_; }
  const std::u16string& Output() const { return output_; }
  // Waits for the worker thread.
  void JoinWorker();

  // The output shown starts again (text 157 and the line) once it holds this many
  // characters.
  static constexpr std::size_t kRestartChars = 65536;

 private:
  static void OnConvertOutput(const ConvertOutput& output, void* page);
  void ShowOutput(const ConvertOutput& output);
  void Finish(std::uint32_t exit_code);
  void ShowStatus(const std::u16string& text);

  std::shared_ptr<const SelectedFatVolume> selected_;
  IConvertRunner& runner_;
  bool finished_ = false;
  std::u16string output_;
  std::thread worker_;
  std::mutex pending_mutex_;
  std::deque<ConvertOutput> pending_;  // from the worker to the page, under pending_mutex_
};

}  // namespace wiz

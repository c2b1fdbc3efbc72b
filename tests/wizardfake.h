// A fake toolkit and a fake machine for the wizard's page logic: views that record
// what a window shows and answer message boxes from a script, and services that
// describe drives, files and the engine's run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/Dialog.h"
#include "app/Services.h"
#include "app/Strings.h"
#include "app/WizDialog.h"
#include "app/view.h"
#include "engine/core/progress.h"
#include "engine/core/text.h"
#include "engine/operation/operation.h"

namespace wiz::test {

// The one user-interface thread of a real toolkit, as a lock: the progress object's
// notifications (run on the worker's thread here) and the user's clicks (the test's
// thread) take it, so they never overlap, as on Windows.
inline std::recursive_mutex& UiLock() {
  static std::recursive_mutex lock;
  return lock;
}

// What happened, in order, across the views and the services: "box 135", "ask 147"
// (a yes/no box), "dialog 134", "lock E", "dismount E", "paging PagingFiles", ...
using EventLog = std::vector<std::string>;

// The id of a string-table text, or 0 for a text the table does not hold as it is.
// A text formatted with a drive letter ("%c") counts as its string too.
inline int StringIdOf(const std::u16string& text) {
  for (int id = 100; id < 200; ++id) {
    const std::u16string table = String(id);
    if (table.empty()) continue;
    if (text == table) return id;
    if (table.find(u"%c") == std::u16string::npos) continue;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
      if (text == FormatText(table, {letter, letter})) return id;
    }
  }
  return 0;
}

struct ShownMessage {
  std::u16string text;
  std::u16string caption;
  std::uint32_t style;
};

// The answers to the message boxes, in order; a box with no scripted answer gets
// `fallback` (kIdOk for a box with one button).
struct MessageScript {
  std::deque<int> answers;
  int fallback = kIdNo;
  std::vector<ShownMessage> shown;
  // Modal dialogs (by template) that the user closes with this answer as soon as they
  // are shown; their texts are kept in closed_dialog_texts.
  std::map<int, int> auto_close;
  std::vector<std::map<int, std::u16string>> closed_dialog_texts;
};

class FakeView : public IFrameView {
 public:
  FakeView(CDialog* dialog, EventLog& events, MessageScript& script)
      : dialog_(dialog), events_(events), script_(script), receiver_(this) {}

  // --- controls ---
  void SetText(int control, const std::u16string& text) override { texts[control] = text; }
  void AppendText(int control, const std::u16string& text) override { texts[control] += text; }
  std::u16string GetText(int control) override { return texts[control]; }
  void SetCaption(const std::u16string& text) override { caption = text; }
  void Enable(int control, bool enabled) override { disabled[control] = !enabled; }
  bool IsEnabled(int control) override { return !disabled[control]; }
  void Show(int control, bool shown) override { hidden[control] = !shown; }
  void SetCheck(int control, bool checked) override { checks[control] = checked; }
  bool GetCheck(int control) override { return checks[control]; }
  void SetFocus(int control) override { focus = control; }
  void SetProgress(int control, int position) override {
    progress[control] = position;
    ++progress_sets;
  }
  void ListSetColumns(int control, const std::vector<ListColumn>& list_columns) override {
    columns[control] = list_columns;
  }
  void ListClear(int control) override {
    rows[control].clear();
    selected_rows.erase(control);
  }
  void ListAddRow(int control, const std::vector<std::u16string>& cells, int image,
                  std::intptr_t data) override {
    rows[control].push_back(Row{cells, image, data});
  }
  void ListSelect(int control, std::intptr_t data) override {
    if (data == kListGroupRow) return;
    for (const Row& row : rows[control]) {
      if (row.data != data) continue;
      selected_rows[control] = data;
      if (dialog_ != nullptr) dialog_->OnListSelect(control, data);
      return;
    }
  }

  // --- window ---
  void ShowWindow(bool shown) override { visible = shown; }
  void Invalidate() override {}
  void EndDialog(int result) override {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    ended = true;
    end_result = result;
    queue_changed_.notify_all();
  }

  // --- the user ---
  int ShowMessage(const std::u16string& text, const std::u16string& box_caption,
                  std::uint32_t style) override {
    const bool question = (style & kMbYesNo) != 0;
    const int id = StringIdOf(text);
    events_.push_back(std::string(question ? "ask " : "box ") +
                      (id != 0 ? std::to_string(id) : Utf16ToUtf8(text)));
    script_.shown.push_back({text, box_caption, style});
    if (!script_.answers.empty()) {
      const int answer = script_.answers.front();
      script_.answers.pop_front();
      return answer;
    }
    return question ? script_.fallback : kIdOk;
  }
  int RunDialog(CDialog& dialog) override;
  void Beep() override { ++beeps; }

  // --- time and messages ---
  void SetTimer(int id, int period_ms) override { timers[id] = period_ms; }
  void KillTimer(int id) override { timers.erase(id); }
  void Post(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (ended || destroyed) return;
    queue_.push_back({message, wparam, lparam});
    queue_changed_.notify_all();
  }
  plat::Window NotifyWindow() override { return &receiver_; }

  // --- frame ---
  IView* CreatePage(CWizPage& page) override {
    if (fail_page_creation.count(page.PageId()) != 0) return nullptr;
    auto& view = pages[page.PageId()];
    view = std::make_unique<FakeView>(&page, events_, script_);
    view->frame = this;
    return view.get();
  }
  void DestroyPage(CWizPage& page) override { pages[page.PageId()]->destroyed = true; }
  void PlacePage(CWizPage& page, bool last_page) override { placed_last[page.PageId()] = last_page; }
  void InvalidateHeader() override { ++header_paints; }

  // Handles the messages posted so far (and those they post) on this thread; with a
  // timeout, waits for more until the window ends or the time is up.
  // Handles the messages posted so far (and those they post) on this thread until
  // `done` holds, waiting for more up to the timeout; answers done().
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  FakeView* Page(int id) { return pages.count(id) != 0 ? pages[id].get() : nullptr; }

  struct Row {
    std::vector<std::u16string> cells;
    int image;
    std::intptr_t data;
  };

  std::map<int, std::u16string> texts;
  std::map<int, bool> disabled;
  std::map<int, bool> hidden;
  std::map<int, bool> checks;
  std::map<int, int> progress;
  int progress_sets = 0;
  std::map<int, std::vector<ListColumn>> columns;
  std::map<int, std::vector<Row>> rows;
  std::map<int, std::intptr_t> selected_rows;  // the item data of the selected row
  std::map<int, int> timers;
  std::map<int, std::unique_ptr<FakeView>> pages;
  std::vector<std::unique_ptr<FakeView>> dialogs;
  std::map<int, bool> placed_last;
  std::set<int> fail_page_creation;
  std::u16string caption;
  int focus = 0;
  int beeps = 0;
  int header_paints = 0;
  bool visible = false;
  bool ended = false;
  bool destroyed = false;
  int end_result = 0;
  FakeView* frame = nullptr;
  // Replaces the run of a modal dialog (answers what RunDialog answers); unset: the
  // dialog runs, its posted messages handled here, until it ends.
  std::function<int(CDialog&)> dialog_runner;

 private:
  // The progress object's synchronous notification: the handler runs on the sender's
  // thread, one at a time, as SendMessage to another thread's window would have it.
  class Receiver : public plat::MessageReceiver {
   public:
    explicit Receiver(FakeView* view) : view_(view) {}
    std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) override {
      std::lock_guard<std::recursive_mutex> lock(UiLock());
      return view_->dialog_->OnMessage(message, wparam, lparam);
    }

   private:
    FakeView* view_;
  };

  CDialog* dialog_;
  EventLog& events_;
  MessageScript& script_;
  Receiver receiver_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::tuple<std::uint32_t, std::uintptr_t, std::intptr_t>> queue_;
};

inline bool FakeView::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::tuple<std::uint32_t, std::uintptr_t, std::intptr_t> message;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      if (queue_.empty()) {
        lock.unlock();
        if (done()) return true;
        lock.lock();
        if (!queue_changed_.wait_until(lock, deadline, [this] { return !queue_.empty() || ended; })) {
          lock.unlock();
          return done();
        }
        if (queue_.empty()) {
          // Ended: nothing more is posted to this window.
          lock.unlock();
          return done();
        }
      }
      message = queue_.front();
      queue_.pop_front();
    }
    dialog_->OnMessage(std::get<0>(message), std::get<1>(message), std::get<2>(message));
  }
}

// The dialogs the pages run: each gets its own view, as a child window would.
inline int FakeView::RunDialog(CDialog& dialog) {
  events_.push_back("dialog " + std::to_string(dialog.TemplateId()));
  if (dialog_runner) return dialog_runner(dialog);
  dialogs.push_back(std::make_unique<FakeView>(&dialog, events_, script_));
  FakeView& view = *dialogs.back();
  dialog.Attach(&view);
  dialog.OnInitDialog();
  if (const auto close = script_.auto_close.find(dialog.TemplateId()); close != script_.auto_close.end()) {
    script_.closed_dialog_texts.push_back(view.texts);
    dialog.OnCommand(close->second);
  }
  view.PumpUntil([&view] { return view.ended; });
  if (!view.ended) {
    // A dialog that never ends would hang the wizard: the test fails, and the
    // dialog is cancelled so that its worker stops.
    ADD_FAILURE() << "dialog " << dialog.TemplateId() << " did not end";
    dialog.OnCommand(kIdCancel);
  }
  return view.end_result;
}

// ---------------------------------------------------------------------------
// The machine
// ---------------------------------------------------------------------------

struct FakeDrive {
  std::uint32_t type = kDriveFixed;
  std::u16string label;
  std::u16string file_system = u"NTFS";
  std::int64_t total_bytes = std::int64_t{1} << 30;
  std::int64_t free_bytes = std::int64_t{1} << 29;
  int sectors_per_cluster = 8;
  std::int64_t file_count = 100;
};

// One entry of a fake directory.
inline FindData Entry(const std::u16string& name, std::uint32_t attributes, std::uint64_t size = 0) {
  FindData data;
  data.name = name;
  data.attributes = attributes;
  data.size_high = static_cast<std::uint32_t>(size >> 32);
  data.size_low = static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
  return data;
}

// A scripted conversion: the steps it takes on the progress object.
class FakeOperation final : public IOperation {
 public:
  explicit FakeOperation(std::function<void(IProgress*)> script) : script_(std::move(script)) {}
  void Release() override { delete this; }
  int Run(char16_t /*letter*/, IProgress* progress) override {
    if (script_) script_(progress);
    return progress->GetInfoCode() == 0 ? 1 : 0;
  }

 private:
  std::function<void(IProgress*)> script_;
};

class FakeServices : public IServices {
 public:
  explicit FakeServices(EventLog& events) : events_(events) {}

  std::uint32_t GetLogicalDrives() override {
    std::uint32_t mask = 0;
    for (const auto& [letter, drive] : drives) mask |= 1u << (letter - u'A');
    return mask;
  }
  std::uint32_t GetDriveType(char16_t letter) override { return drives.at(letter).type; }
  bool GetVolumeInformation(char16_t letter, std::u16string* label, std::u16string* file_system) override {
    *label = drives.at(letter).label;
    *file_system = drives.at(letter).file_system;
    return true;
  }
  bool GetDiskFreeSpace(char16_t letter, std::int64_t* total_bytes, std::int64_t* free_bytes) override {
    *total_bytes = drives.at(letter).total_bytes;
    *free_bytes = drives.at(letter).free_bytes;
    return true;
  }
  char16_t GetSystemDriveLetter() override { return system_letter; }
  int ReadSectorsPerCluster(char16_t letter) override {
    events_.push_back("dbr " + std::string(1, static_cast<char>(letter)));
    return drives.at(letter).sectors_per_cluster;
  }
  std::int64_t GetFileCount(char16_t letter) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return drives.count(letter) != 0 ? drives.at(letter).file_count : -1;
  }

  plat::Handle FindFirstFile(const std::u16string& pattern, FindData* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::u16string suffix = u"\\*.*";
    if (pattern.size() < suffix.size() || pattern.substr(pattern.size() - suffix.size()) != suffix) {
      return plat::kInvalidHandle;
    }
    const std::u16string dir = pattern.substr(0, pattern.size() - suffix.size());
    enumerated.push_back(dir);
    const auto it = tree.find(dir);
    if (it == tree.end() || it->second.empty()) return plat::kInvalidHandle;
    const plat::Handle h = next_find_++;
    finds_[h] = {dir, 1};
    *data = it->second[0];
    return h;
  }
  bool FindNextFile(plat::Handle find, FindData* data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& [dir, index] = finds_.at(find);
    const auto& entries = tree.at(dir);
    if (index >= entries.size()) return false;
    *data = entries[index++];
    return true;
  }
  void FindClose(plat::Handle find) override {
    std::lock_guard<std::mutex> lock(mutex_);
    finds_.erase(find);
  }
  std::uint32_t GetFileAttributes(const std::u16string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return attributes.count(path) != 0 ? attributes[path] : kInvalidFileAttributes;
  }
  bool SetFileAttributes(const std::u16string& path, std::uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    attributes[path] = value;
    attribute_changes.push_back({path, value});
    return true;
  }
  bool DecryptFile(const std::u16string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    processed.push_back(path);
    last_error_ = fail_with.count(path) != 0 ? fail_with[path] : 0;
    if (last_error_ == 0) ClearAttribute(path, kAttrEncrypted);
    return last_error_ == 0;
  }
  plat::Handle OpenForCompressionChange(const std::u16string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    processed.push_back(path);
    if (open_fails.count(path) != 0) {
      last_error_ = 5;
      return plat::kInvalidHandle;
    }
    open_path_ = path;
    return 77;
  }
  bool SetCompressionNone(plat::Handle /*file*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = fail_with.count(open_path_) != 0 ? fail_with[open_path_] : 0;
    if (last_error_ == 0) ClearAttribute(open_path_, kAttrCompressed);
    return last_error_ == 0;
  }
  void CloseHandle(plat::Handle /*handle*/) override {}
  std::uint32_t GetLastError() override { return last_error_; }

  int GetWindowsMajorVersion() override { return major_version; }
  bool MarkerFileExists(const char16_t* name) override { return markers.count(name) != 0; }
  bool ReadPagingFileValue(const char* value_name, std::string* data) override {
    events_.push_back(std::string("paging ") + value_name);
    if (paging.count(value_name) == 0) return false;
    *data = paging[value_name];
    return true;
  }
  bool TryLockVolume(char16_t letter) override {
    events_.push_back("lock " + std::string(1, static_cast<char>(letter)));
    return lock_succeeds;
  }
  bool DismountVolume(char16_t letter) override {
    events_.push_back("dismount " + std::string(1, static_cast<char>(letter)));
    return dismount_succeeds;
  }

  IProgress* CreateProgress() override { return ::CreateProgress(); }
  IOperation* CreateOperation(UndoOptions* undo) override {
    std::lock_guard<std::mutex> lock(mutex_);
    operation_undo = undo;
    return new FakeOperation(conversion);
  }

  // The undo file: a place as `undo_place` says (kMade: "U:\undo\<n>.undo"), files
  // deleted, the volumes `interrupted` names, undos answered with `undo_result`.
  undo::DefaultFile MakeUndoFile(char16_t letter, std::int64_t used_bytes,
                                 std::int64_t total_bytes) override {
    events_.push_back("undo file " + std::string(1, static_cast<char>(letter)) + " " +
                      std::to_string(used_bytes) + "/" + std::to_string(total_bytes));
    undo::DefaultFile d;
    d.place = undo_place;
    d.folder = u"U:\\undo";
    d.free_bytes = 1 << 20;
    d.needed_bytes = 2 << 20;
    if (d.place == undo::DefaultPlace::kMade)
      d.path = d.folder + u"\\" + Utf8ToUtf16(std::to_string(++undo_files)) + u".undo";
    return d;
  }
  bool DeleteFile(const std::u16string& path) override {
    events_.push_back("delete " + Utf16ToUtf8(path));
    return true;
  }
  std::vector<undo::InterruptedConversion> FindInterruptedVolumes() override {
    events_.push_back("find interrupted");
    return interrupted;
  }
  undo::VolumeUndo UndoVolume(const std::u16string& file, char16_t letter) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      undo_calls.push_back(Utf16ToUtf8(file) + " " + std::string(1, static_cast<char>(letter)));
    }
    if (undo_hook) undo_hook();
    return undo_result;
  }

  std::uint32_t GetTickCount() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ticks += tick_step;
    return ticks;
  }
  std::uint32_t GetAnsiCodePage() override { return code_page; }
  bool IsAdministrator() override { return administrator; }
  bool CreateInstanceMutex() override {
    events_.push_back("mutex");
    if (other_instance) return false;
    mutex_held = true;
    return true;
  }
  void ReleaseInstanceMutex() override { mutex_held = false; }
  bool RestartComputer() override {
    events_.push_back("restart");
    return restart_succeeds;
  }
  bool ShutDownComputer() override {
    events_.push_back("shutdown");
    return true;
  }

  std::map<char16_t, FakeDrive> drives;
  char16_t system_letter = u'C';
  std::map<std::u16string, std::vector<FindData>> tree;
  std::vector<std::u16string> enumerated;
  std::map<std::u16string, std::uint32_t> attributes;
  std::vector<std::pair<std::u16string, std::uint32_t>> attribute_changes;
  std::map<std::u16string, std::uint32_t> fail_with;  // path -> system error of its decrypt / decompress
  std::set<std::u16string> open_fails;
  std::vector<std::u16string> processed;
  int major_version = 6;
  std::set<std::u16string> markers;
  std::map<std::string, std::string> paging;
  bool lock_succeeds = true;
  bool dismount_succeeds = true;
  std::function<void(IProgress*)> conversion;
  UndoOptions* operation_undo = nullptr;  // what the last CreateOperation was given
  undo::DefaultPlace undo_place = undo::DefaultPlace::kMade;
  int undo_files = 0;
  std::vector<undo::InterruptedConversion> interrupted;
  undo::VolumeUndo undo_result;
  std::function<void()> undo_hook;  // runs on the undo's thread
  std::vector<std::string> undo_calls;
  std::uint32_t ticks = 0;
  std::uint32_t tick_step = 1;
  std::uint32_t code_page = 936;
  bool administrator = true;
  bool other_instance = false;
  bool mutex_held = false;
  bool restart_succeeds = true;

 private:
  // What a successful decryption or decompression leaves for the next scan to see.
  void ClearAttribute(const std::u16string& path, std::uint32_t attribute) {
    const std::size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos) return;
    const auto dir = tree.find(path.substr(0, slash));
    if (dir == tree.end()) return;
    for (FindData& entry : dir->second) {
      if (entry.name == path.substr(slash + 1)) entry.attributes &= ~attribute;
    }
  }

  EventLog& events_;
  std::mutex mutex_;
  plat::Handle next_find_ = 1000;
  std::map<plat::Handle, std::pair<std::u16string, std::size_t>> finds_;
  std::u16string open_path_;
  std::uint32_t last_error_ = 0;
};

}  // namespace wiz::test

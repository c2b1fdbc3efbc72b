// What the partition list pages share: the walk over the system's drive letters, the
// worker thread that makes a list and hands it to the page's window, and the page
// that shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/WizDialog.h"
#include "app/WizState.h"
#include "app/res/resource.h"
#include "app/view.h"

namespace wiz {

class IServices;

// One volume of the system, as the walk found it.
struct ListedVolume {
  char16_t letter = 0;
  std::u16string label;
  std::u16string file_system;  // the system's own name for it
  std::int64_t total_bytes = 0;
  std::int64_t free_bytes = 0;
};

// Which volumes a page lists: by the drive's type, by the file system's name.
struct VolumeFilter {
  bool (*drive)(char16_t letter, std::uint32_t type) = nullptr;
  bool (*file_system)(const std::u16string& name) = nullptr;
};

// The volumes from A: to Z: that `filter` takes, in letter order. A volume whose size
// the system does not give cannot be judged or converted: it is left out.
std::vector<ListedVolume> EnumerateVolumes(IServices& services, const VolumeFilter& filter);

// A list made on a worker thread: Start runs `make` there and posts `message` to the
// view when it has ended; the page's handler of that message takes the result.
template <typename Found>
class ListWorker {
 public:
  ListWorker() = default;
  ~ListWorker() { Join(); }
  ListWorker(const ListWorker&) = delete;
  ListWorker& operator=(const ListWorker&) = delete;

  void Start(IView* view, std::uint32_t message, std::function<Found()> make) {
    Join();
    worker_ = std::thread([this, view, message, make = std::move(make)] {
      Found found = make();
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        found_ = std::move(found);
      }
      view->Post(message, 0, 0);
    });
  }
  // Waits for a running worker (its message still arrives).
  void Join() {
    if (worker_.joinable()) worker_.join();
  }
  // The list the worker made, once its message has arrived.
  Found Take() {
    Join();
    const std::lock_guard<std::mutex> lock(mutex_);
    Found found = std::move(found_);
    found_ = Found();
    return found;
  }

 private:
  std::thread worker_;
  std::mutex mutex_;
  Found found_;  // from the worker to the page, under mutex_
};

// The hint while a list is made.
inline constexpr const char16_t* kListingHint = u"加载分区中,请等待...";

// A page that lists volumes: the list is made on a worker thread when the page is
// first shown and again when the wizard asks for a reload on the way back to it, and
// Next leads on only from a list with a volume in it. `Found` is what one listing
// finds; the page turns it into its records and rows in ShowList.
template <typename Record, typename Found>
class CVolumeListPage : public CWizPage {
 public:
  ~CVolumeListPage() override { JoinListing(); }
  CVolumeListPage(const CVolumeListPage&) = delete;
  CVolumeListPage& operator=(const CVolumeListPage&) = delete;

  void OnDestroyPage() override { JoinListing(); }
  std::intptr_t OnMessage(std::uint32_t message, std::uintptr_t /*wparam*/,
                          std::intptr_t /*lparam*/) override {
    if (message == controls_.finished) {
      ShowList(worker_.Take());
      listing_ = false;
    }
    return 0;
  }

  const std::vector<Record>& Records() const { return records_; }
  bool IsListing() const { return listing_; }
  // Waits for a running listing's thread (its result still arrives as a message).
  void JoinListing() { worker_.Join(); }

 protected:
  // The list, its hint and the message that ends a listing on the page's window.
  struct Controls {
    int list = 0;
    int hint = 0;
    std::uint32_t finished = 0;
  };

  CVolumeListPage(int page_id, WizardState& state, IServices& services, Controls controls,
                  Found (*list)(IServices&))
      : CWizPage(page_id, state, services), controls_(controls), list_(list) {}

  // The first showing: the title, the columns, the hint while the first listing runs.
  void InitList(std::u16string title, std::u16string subtitle) {
    SetTitle(std::move(title));
    SetSubtitle(std::move(subtitle));
    View()->ListSetColumns(controls_.list,
                           {{u"分区", 156}, {u"文件系统", 100}, {u"大小", 100}, {u"空闲空间", 100}});
    View()->SetText(controls_.hint, kListingHint);
    StartListing();
  }

  // On the way in: a new listing when either list is to be reloaded and none runs
  // (`own`, the page's reload flag, is cleared). Otherwise Next only once there is
  // something to choose: the frame enabled it on the way in.
  void ReloadOrEnableNext(bool* own) {
    if ((State().reload_ntfs_list || State().reload_fat_list) && !listing_) {
      View()->ListClear(controls_.list);
      *own = false;
      View()->SetText(controls_.hint, kListingHint);
      StartListing();
      return;
    }
    FrameView()->Enable(IDC_WIZ_NEXT, !listing_ && !records_.empty());
  }

  // The listing has ended: `found` into records_ and the rows, the hint, Next.
  virtual void ShowList(Found found) = 0;

  std::vector<Record> records_;

 private:
  void StartListing() {
    JoinListing();
    listing_ = true;
    View()->ListClear(controls_.list);
    records_.clear();
    if (FrameView() != nullptr) FrameView()->Enable(IDC_WIZ_NEXT, false);
    IServices& services = Services();
    Found (*list)(IServices&) = list_;
    worker_.Start(View(), controls_.finished, [&services, list] { return list(services); });
  }

  Controls controls_;
  Found (*list_)(IServices&);
  bool listing_ = false;
  ListWorker<Found> worker_;
};

}  // namespace wiz

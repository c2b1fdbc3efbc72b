// What the partition list pages share: the walk over the system's drive letters, and
// the worker thread that makes a list and hands it to the page's window.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

}  // namespace wiz

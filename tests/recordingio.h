// A decorator that keeps the history of a run's writes and flushes, and the volumes
// that history leaves when the run is cut short: killed after some write, or cut off
// by a power failure while the page cache still held writes in any order.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "DiskIO"

namespace testutil {

// Passes every transfer on and records, in order, each write with its data and each
// flush. A write the inner IO refused is recorded as not done.
class RecordingIO final : public IO {
 public:
  struct Event {
    bool flush = false;
    bool ok = true;
    std::int64_t sector = 0;
    std::vector<std::uint8_t> data;  // a write's sectors
  };

  explicit RecordingIO(IO* inner) : inner_(inner) {}

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override {
    return inner_->ReadSectors(buffer, sector, count);
  }
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override {
    const int ok = inner_->WriteSectors(buffer, sector, count);
    Event e;
    e.ok = ok != 0;
    e.sector = sector;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    if (count > 0) e.data.assign(in, in + count * kSectorSize);
    events.push_back(std::move(e));
    return ok;
  }
  int DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                    std::uint32_t out_size, std::uint32_t* returned, void* overlapped) override {
    return inner_->DeviceControl(code, in, in_size, out, out_size, returned, overlapped);
  }
  plat::Handle GetHandle() override { return inner_->GetHandle(); }
  int Flush() override {
    const int ok = inner_->Flush();
    Event e;
    e.flush = true;
    e.ok = ok != 0;
    events.push_back(std::move(e));
    return ok;
  }

  std::size_t WriteCount() const {
    std::size_t n = 0;
    for (const Event& e : events) n += e.flush ? 0 : 1;
    return n;
  }

  std::vector<Event> events;

 private:
  IO* inner_;
};

// Applies one recorded write to a volume image; writes outside it are cut off, as
// the device would have refused them.
inline void ApplyWrite(std::vector<std::uint8_t>& image, const RecordingIO::Event& e) {
  if (e.flush || !e.ok || e.sector < 0) return;
  const auto at = static_cast<std::uint64_t>(e.sector) * kSectorSize;
  if (at >= image.size()) return;
  const std::size_t n = std::min<std::size_t>(e.data.size(), image.size() - static_cast<std::size_t>(at));
  std::memcpy(image.data() + at, e.data.data(), n);
}

// The volume as a run killed right after its `writes`-th write leaves it when every
// earlier write reached the disk (0: the volume before the run).
inline std::vector<std::uint8_t> AfterWrites(std::vector<std::uint8_t> image,
                                             const std::vector<RecordingIO::Event>& events, std::size_t writes) {
  for (const RecordingIO::Event& e : events) {
    if (writes == 0) break;
    if (e.flush) continue;
    ApplyWrite(image, e);
    --writes;
  }
  return image;
}

// The volume as a power cut just before event `cut` leaves it: every write before
// the last flush that precedes `cut` is on disk; of the writes between that flush and
// `cut`, which the cache may have written back in any order, those whose index among
// them `keep` accepts (0-based).
inline std::vector<std::uint8_t> AfterPowerCut(std::vector<std::uint8_t> image,
                                               const std::vector<RecordingIO::Event>& events, std::size_t cut,
                                               const std::function<bool(std::size_t)>& keep) {
  cut = std::min(cut, events.size());
  std::size_t barrier = 0;  // events before it are durable
  for (std::size_t i = 0; i < cut; ++i)
    if (events[i].flush && events[i].ok) barrier = i + 1;
  for (std::size_t i = 0; i < barrier; ++i) ApplyWrite(image, events[i]);
  std::size_t pending = 0;
  for (std::size_t i = barrier; i < cut; ++i) {
    if (events[i].flush) continue;
    if (keep(pending++)) ApplyWrite(image, events[i]);
  }
  return image;
}

}  // namespace testutil

// Recorded runs of the engine over a volume built once: the volume itself, an IO
// decorator that records a run's transfers in order (with the engine step that made
// each) and can fail one chosen transfer, and the volumes that record leaves when the
// run is cut short: killed after some write, or cut off by a power failure while the
// page cache still held writes in any order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DiskIO"
#include "enginesteps.h"
#include "testutil.h"

namespace testutil {

// A volume made by tools/mkfixture from a description, held in memory untouched.
struct BuiltVolume {
  TempDir dir;                         // the image and its manifest
  std::string image;                   // the image as built
  std::string manifest;                // its files with their checksums
  bool skipped = false;                // this machine cannot build it
  std::vector<std::uint8_t> pristine;  // empty when it was not built or not read
  VolumeFacts facts;
};

// Builds `description` into `volume`: false with `skipped` set where the tools cannot
// run here, false with a failure added where the volume was not built or not read.
bool BuildVolume(const char* description, BuiltVolume* volume);

// Writes `size` bytes to a new file at `path`.
bool WriteImage(const std::string& path, const std::uint8_t* data, std::size_t size);
inline bool WriteImage(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return WriteImage(path, bytes.data(), bytes.size());
}

// Passes every transfer on and records, in order, each write (with its data), each
// flush and, where asked, each read, every one with the step running then; the owner
// of an undo file adds the points at which it was durable. It fails the N-th read,
// write or flush of the run (1-based; 0 never) without passing it on: a disk that errs
// once and then answers again. A transfer that failed is recorded as not done.
class RecordingIO final : public IO {
 public:
  struct Event {
    enum Kind { kRead, kWrite, kFlush, kDurable } kind = kWrite;
    bool ok = true;
    EngineStep step = EngineStep::kChecks;
    std::int64_t sector = 0;
    std::int64_t count = 0;
    std::vector<std::uint8_t> data;  // a write's sectors, where kept
    std::int64_t durable = 0;        // kDurable: the bytes of the undo file on disk
  };

  explicit RecordingIO(IO* inner) : inner_(inner) {}

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override;
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override;
  int DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                    std::uint32_t out_size, std::uint32_t* returned, void* overlapped) override {
    return inner_->DeviceControl(code, in, in_size, out, out_size, returned, overlapped);
  }
  plat::Handle GetHandle() override { return inner_->GetHandle(); }
  int Flush() override;

  // The undo file is durable up to `bytes`.
  void MarkDurable(std::int64_t bytes);
  std::size_t WriteCount() const;

  EngineStep step = EngineStep::kChecks;  // given to each event
  bool record_reads = false;
  bool keep_data = true;
  std::int64_t fail_read_at = 0;
  std::int64_t fail_write_at = 0;
  std::int64_t fail_flush_at = 0;
  std::int64_t reads = 0;
  std::int64_t writes = 0;
  std::int64_t flushes = 0;
  std::vector<Event> events;

 private:
  IO* inner_;
};

using RecordedEvents = std::vector<RecordingIO::Event>;

// Applies one recorded write to a volume image; writes outside it are cut off, as
// the device would have refused them. Anything but a write that was done is ignored.
void ApplyWrite(std::vector<std::uint8_t>& image, const RecordingIO::Event& e);

// The volume as a run killed right after its `writes`-th write leaves it when every
// earlier write reached the disk (0: the volume before the run).
std::vector<std::uint8_t> AfterWrites(std::vector<std::uint8_t> image, const RecordedEvents& events,
                                      std::size_t writes);

// A power cut just before event `cut`: every write before the last completed flush
// that precedes it is on disk (events below the returned index); of the writes between
// that flush and `cut`, which the cache may have written back in any order, any subset.
std::size_t DurableEvents(const RecordedEvents& events, std::size_t cut);
std::size_t PendingWrites(const RecordedEvents& events, std::size_t cut);

// Hands `apply`, in their order, the writes a power cut just before event `cut` leaves:
// the durable ones and those pending writes whose index among them (0-based) `keep`
// accepts. `keep` is asked once for each pending write, in order.
void ReplayPowerCut(const RecordedEvents& events, std::size_t cut,
                    const std::function<bool(std::size_t)>& keep,
                    const std::function<void(const RecordingIO::Event&)>& apply);

// The same on a volume image.
std::vector<std::uint8_t> AfterPowerCut(std::vector<std::uint8_t> image, const RecordedEvents& events,
                                        std::size_t cut, const std::function<bool(std::size_t)>& keep);

// The length of the undo file that was durable before event `cut` (0: none yet).
std::int64_t DurableUndoBytes(const RecordedEvents& events, std::size_t cut);

}  // namespace testutil

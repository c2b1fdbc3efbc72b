// Recorded runs: the volume built once, the recording IO and the replays.
#include "recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "enginetest.h"
#include "memio.h"

namespace testutil {

bool BuildVolume(const char* description, BuiltVolume* volume) {
  volume->image = volume->dir / "volume.img";
  volume->manifest = volume->dir / "volume.manifest.json";
  const int built = MakeFixture(description, volume->image, volume->manifest);
  if (built == kSkipCode) volume->skipped = true;
  if (built != 0) return false;
  MemoryIO pristine = MemoryIO::FromFile(volume->image);
  const auto facts = ReadVolumeFacts(&pristine);
  if (!facts) {
    ADD_FAILURE() << "the fixture's boot sector or bitmaps do not read";
    return false;
  }
  volume->facts = *facts;
  volume->pristine = std::move(pristine.image);
  return true;
}

bool WriteImage(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

int RecordingIO::ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) {
  const bool fail = ++reads == fail_read_at;
  const bool ok = !fail && inner_->ReadSectors(buffer, sector, count) != 0;
  if (record_reads) {
    Event e;
    e.kind = Event::kRead;
    e.ok = ok;
    e.step = step;
    e.sector = sector;
    e.count = count;
    events.push_back(std::move(e));
  }
  return ok ? 1 : 0;
}

int RecordingIO::WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) {
  const bool fail = ++writes == fail_write_at;
  const bool ok = !fail && inner_->WriteSectors(buffer, sector, count) != 0;
  Event e;
  e.ok = ok;
  e.step = step;
  e.sector = sector;
  e.count = count;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  if (keep_data && count > 0) e.data.assign(in, in + count * kSectorSize);
  events.push_back(std::move(e));
  return ok ? 1 : 0;
}

int RecordingIO::Flush() {
  const bool fail = ++flushes == fail_flush_at;
  const bool ok = !fail && inner_->Flush() != 0;
  Event e;
  e.kind = Event::kFlush;
  e.ok = ok;
  e.step = step;
  events.push_back(std::move(e));
  return ok ? 1 : 0;
}

void RecordingIO::MarkDurable(std::int64_t bytes) {
  Event e;
  e.kind = Event::kDurable;
  e.step = step;
  e.durable = bytes;
  events.push_back(std::move(e));
}

std::size_t RecordingIO::WriteCount() const {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::kWrite; }));
}

void ApplyWrite(std::vector<std::uint8_t>& image, const RecordingIO::Event& e) {
  if (e.kind != RecordingIO::Event::kWrite || !e.ok || e.sector < 0) return;
  const auto at = static_cast<std::uint64_t>(e.sector) * kSectorSize;
  if (at >= image.size()) return;
  const std::size_t n = std::min<std::size_t>(e.data.size(), image.size() - static_cast<std::size_t>(at));
  std::memcpy(image.data() + at, e.data.data(), n);
}

std::vector<std::uint8_t> AfterWrites(std::vector<std::uint8_t> image, const RecordedEvents& events,
                                      std::size_t writes) {
  for (const RecordingIO::Event& e : events) {
    if (writes == 0) break;
    if (e.kind != RecordingIO::Event::kWrite) continue;
    ApplyWrite(image, e);
    --writes;
  }
  return image;
}

std::size_t DurableEvents(const RecordedEvents& events, std::size_t cut) {
  cut = std::min(cut, events.size());
  std::size_t barrier = 0;
  for (std::size_t i = 0; i < cut; ++i)
    if (events[i].kind == RecordingIO::Event::kFlush && events[i].ok) barrier = i + 1;
  return barrier;
}

std::size_t PendingWrites(const RecordedEvents& events, std::size_t cut) {
  cut = std::min(cut, events.size());
  std::size_t pending = 0;
  for (std::size_t i = DurableEvents(events, cut); i < cut; ++i)
    pending += events[i].kind == RecordingIO::Event::kWrite ? 1 : 0;
  return pending;
}

void ReplayPowerCut(const RecordedEvents& events, std::size_t cut,
                    const std::function<bool(std::size_t)>& keep,
                    const std::function<void(const RecordingIO::Event&)>& apply) {
  cut = std::min(cut, events.size());
  const std::size_t barrier = DurableEvents(events, cut);
  std::size_t pending = 0;
  for (std::size_t i = 0; i < cut; ++i) {
    if (events[i].kind != RecordingIO::Event::kWrite) continue;
    if (i < barrier || keep(pending++)) apply(events[i]);
  }
}

std::vector<std::uint8_t> AfterPowerCut(std::vector<std::uint8_t> image, const RecordedEvents& events,
                                        std::size_t cut, const std::function<bool(std::size_t)>& keep) {
  ReplayPowerCut(events, cut, keep, [&image](const RecordingIO::Event& e) { ApplyWrite(image, e); });
  return image;
}

std::int64_t DurableUndoBytes(const RecordedEvents& events, std::size_t cut) {
  cut = std::min(cut, events.size());
  std::int64_t durable = 0;
  for (std::size_t i = 0; i < cut; ++i)
    if (events[i].kind == RecordingIO::Event::kDurable) durable = events[i].durable;
  return durable;
}

}  // namespace testutil

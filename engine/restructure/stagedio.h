// The volume as the restructurings see it: in the checking pass every write is
// staged in memory instead of reaching the disk, and every sector the checking pass
// would have written becomes the plan; in the writing pass a write the plan does not
// hold is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "DiskIO"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/ntfsbit.h"

class StagedIO final : public IO {
 public:
  StagedIO() = default;
  StagedIO(const StagedIO&) = delete;
  StagedIO& operator=(const StagedIO&) = delete;

  // The volume and its size; a write past `total_sectors` is never planned.
  void Attach(IO* volume, SectorNo total_sectors);
  IO* Volume() const { return m_Volume; }

  // Checking: writes are staged and planned, nothing reaches the volume. Leaving the
  // checking mode drops the staged data and keeps the plan.
  void SetChecking(bool checking);
  bool Checking() const { return m_Checking; }
  // Forgets the plan, the staged data and any fault.
  void Reset();

  // A copy the checking pass does not perform: `count` sectors at `to` read, from now
  // on, as the sectors at `from` did when the copy was planned. The destination joins
  // the plan.
  bool StageCopy(SectorNo from, SectorNo to, std::int64_t count);

  // True when the checking pass planned a write past the volume.
  bool PlanFault() const { return m_PlanFault; }
  bool Planned(SectorNo sector, std::int64_t count) const;
  const ExtentMap& Plan() const { return m_Plan; }

  int ReadSectors(void* buffer, std::int64_t sector, std::int64_t count) override;
  int WriteSectors(const void* buffer, std::int64_t sector, std::int64_t count) override;
  int DeviceControl(std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                    std::uint32_t out_size, std::uint32_t* returned, void* overlapped) override;
  plat::Handle GetHandle() override;
  // Checking: nothing was written, so nothing is flushed. Writing: the volume's flush.
  int Flush() override;
  // Writing: passed on to the volume. Checking: nothing is copied.
  void NoteCopy(std::int64_t from, std::int64_t to, std::int64_t count) override;

 private:
  using Sector = std::array<std::byte, kSectorSize>;
  // A staged copy: destination first sector -> (count, source first sector). The
  // source is always a sector of the untouched volume.
  struct Redirect {
    std::int64_t Count = 0;
    SectorNo From = 0;
  };

  bool Inside(SectorNo sector, std::int64_t count) const;
  bool PlanWrite(SectorNo sector, std::int64_t count);
  // Reads the volume as staged: redirected sectors from their sources, then the
  // staged sectors on top.
  bool ReadStaged(std::byte* out, SectorNo sector, std::int64_t count);
  bool ReadRedirected(std::byte* out, SectorNo sector, std::int64_t count);
  void DropRedirects(SectorNo sector, std::int64_t count);
  void DropStagedSectors(SectorNo sector, std::int64_t count);

  IO* m_Volume = nullptr;
  SectorNo m_TotalSectors = 0;
  bool m_Checking = true;
  bool m_PlanFault = false;
  ExtentMap m_Plan;
  std::map<SectorNo, Sector> m_Staged;
  std::map<SectorNo, Redirect> m_Redirects;
  // Sectors written in bulk while checking: planned, not kept.
  ExtentMap m_Bulk;
  // Sectors written in bulk with zeros (the padding of a new cluster): they read as
  // zeros without being kept.
  ExtentMap m_Zero;
};

// What the checks before the first write hand on to one another. See prewrite.h.
#include "engine/ntfs/prewrite.h"

#include <algorithm>
#include <vector>

#include "engine/ntfs/attribute.h"
#include "engine/ntfs/datarun.h"
#include "engine/ntfs/mftfile.h"

namespace {

// New clusters, `ratio` old ones each, that hold data of at least one old cluster:
// the cluster-size change keeps every VCN's data at its VCN. Runs with absolute VCNs
// in VCN order.
std::int64_t ClustersAtRatio(const std::vector<RunEntry>& runs, std::int64_t ratio) {
  std::int64_t n = 0;
  Vcn last = -1;
  for (const RunEntry& run : runs) {
    if (run.Lcn < 0 || run.Length <= 0 || run.Vcn < 0) continue;
    const Vcn first = std::max(run.Vcn / ratio, last + 1);
    const Vcn end = (run.Vcn + run.Length - 1) / ratio;
    if (end >= first) n += end - first + 1;
    last = std::max(last, end);
  }
  return n;
}

bool ReleasedAfterShrink(RecordNo record) {
  return record == ntfs::kRecordBoot || record == ntfs::kRecordLogFile || record == ntfs::kRecordUpCase ||
         record == ntfs::kRecordAttrDef;
}

}  // namespace

bool CountRecordForPlan(RecordNo record, MftFile& file, std::int64_t ratio, PlanRecordCount* count,
                        PlanRecordFault* fault) {
  if (ReleasedAfterShrink(record)) return true;
  if (record == ntfs::kRecordBitmap && ratio > 1) {
    count->BitmapUncounted = true;
    return true;
  }
  file.SetBaseOnly(true);
  for (Attribute a = file.FirstAttribute(); a; a = file.NextAttribute()) {
    if (!a.IsNonResident()) continue;
    DataRun runs;
    if (!runs.InitFromAttribute(a.Bytes()) || a.FirstVcn() < 0) {
      *fault = PlanRecordFault{PlanRecordFault::kDataRun, record, a.Type()};
      return false;
    }
    std::vector<RunEntry> absolute = runs.Runs();
    for (RunEntry& run : absolute) run.Vcn += a.FirstVcn();
    count->Clusters += ClustersAtRatio(absolute, ratio);
  }
  if (file.WalkFailed()) {
    *fault = PlanRecordFault{PlanRecordFault::kDamaged, record, 0};
    return false;
  }
  return true;
}

void UnchangedVolume::Invalidate() {
  m_Valid = false;
  Whole = false;
  Ratio = 0;
  Count = PlanRecordCount();
  Fault = PlanRecordFault();
  Facts.Clear();
  FactsKept = false;
  Tree.FreeTree();
}

// Fuzzes the attribute list reader. The input's first byte chooses the form, its next
// four bytes are the list's data size (little-endian, signed) and the rest are the
// list's bytes:
//   bit 0     non-resident: the bytes lie in the data area of a small volume, cut
//             into runs; otherwise they are the value of a resident attribute
//   bits 1-2  sectors per cluster: 1, 2, 4 or 8
//   bits 3-5  the number of runs less one (each takes whole clusters)
//   bit 6     the runs lie on the volume in reverse order
//   bit 7     the data size is the four bytes; otherwise it is the length of the bytes
// The list is read through AttrList and through MftFile::LoadAttributeList.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ntfs/attrlist.h"
#include "engine/ntfs/mftdatarun.h"
#include "engine/ntfs/mftfile.h"
#include "fuzzsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeaderBytes = 5;
// The most a resident value can hold in a 1024-byte record behind one attribute
// header, before the end marker.
constexpr std::size_t kMaxResident = 928;

struct Form {
  bool non_resident;
  std::uint8_t sectors_per_cluster;
  int runs;
  bool reverse;
  bool size_from_input;
  std::int64_t size_field;
};

Form ParseForm(const std::uint8_t* data) {
  Form form{};
  form.non_resident = (data[0] & 1) != 0;
  form.sectors_per_cluster = static_cast<std::uint8_t>(1u << ((data[0] >> 1) & 3));
  form.runs = ((data[0] >> 3) & 7) + 1;
  form.reverse = (data[0] & 0x40) != 0;
  form.size_from_input = (data[0] & 0x80) != 0;
  std::uint32_t field = 0;
  for (int i = 0; i < 4; ++i) field |= static_cast<std::uint32_t>(data[1 + i]) << (8 * i);
  form.size_field = static_cast<std::int32_t>(field);
  return form;
}

// Writes the list into the volume's data area in `form.runs` pieces of whole clusters
// and returns the attribute that maps them.
Bytes NonResidentList(const Form& form, const std::uint8_t* list, std::size_t size,
                      fuzz::SmallVolume* volume) {
  const std::int64_t cluster = volume->ClusterBytes();
  const std::int64_t clusters =
      std::max<std::int64_t>(1, (static_cast<std::int64_t>(size) + cluster - 1) / cluster);
  const std::int64_t pieces = std::min<std::int64_t>(form.runs, clusters);
  std::vector<ClusterExtent> extents;
  // Piece k holds list clusters [k * clusters / pieces, (k + 1) * clusters / pieces).
  std::int64_t placed = 0;
  for (std::int64_t k = 0; k < pieces; ++k) {
    const std::int64_t first = k * clusters / pieces;
    const std::int64_t count = (k + 1) * clusters / pieces - first;
    const std::int64_t slot = form.reverse ? clusters - first - count : first;
    const std::int64_t from = first * cluster;
    const std::int64_t bytes =
        std::min<std::int64_t>(count * cluster, static_cast<std::int64_t>(size) - from);
    if (bytes > 0) std::memcpy(volume->Data() + slot * cluster, list + from, static_cast<std::size_t>(bytes));
    extents.push_back(ClusterExtent{volume->DataCluster() + slot, static_cast<std::uint32_t>(count)});
    placed += count;
  }
  const std::int64_t data_size = form.size_from_input ? form.size_field : static_cast<std::int64_t>(size);
  Bytes header = ntfsbuild::NonResidentAttribute(ntfs::kAttrAttributeList, {{volume->DataCluster(), placed}},
                                                 cluster, data_size);
  Bytes attribute(ntfs::kRecordSize, 0);
  const std::uint32_t length = EncodeMappingPairs(fuzz::View(header), extents, fuzz::MutableView(attribute));
  FUZZ_CHECK(length != 0);
  attribute.resize(length);
  return attribute;
}

void ReadList(const Bytes& record, const Form& form, IO* io, std::size_t list_bytes) {
  AttrList list(io, form.sectors_per_cluster);
  FUZZ_CHECK(list.Load(record.data(), ntfs::kRecordSize));
  FUZZ_CHECK(list.ContainsAttributeList());
  FUZZ_CHECK(list.IsResident() == !form.non_resident);
  const std::int64_t count = list.GetEntryCount();
  FUZZ_CHECK(count >= 0 && count == list.GetEntryCount());
  FUZZ_CHECK(list.GetEntry(-1) == nullptr && list.GetEntry(count) == nullptr);
  std::size_t consumed = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const AttrListEntry* entry = list.GetEntry(i);
    FUZZ_CHECK(entry != nullptr && entry->Type != 0 && entry->Length >= ntfs::attrlist::kFixedSize);
    consumed += entry->Length;
    fuzz::Sink(entry->NameLength ^ entry->NameOffset ^ static_cast<std::uint64_t>(entry->FirstVcn) ^
               entry->Reference ^ entry->Id ^ static_cast<std::uint64_t>(entry->Record()));
  }
  // Entries never reach past the bytes they came from.
  FUZZ_CHECK(consumed <= list_bytes);

  MftFile file(io, form.sectors_per_cluster);
  if (file.Attach(record.data(), ntfs::kRecordSize, 1, true)) {
    FUZZ_CHECK(file.HasAttributeList());
    FUZZ_CHECK(file.FileNumbers().size() <= static_cast<std::size_t>(count) + 1);
  }

  // Without a cluster size a non-resident list cannot be read.
  AttrList no_clusters(io, 0);
  FUZZ_CHECK(no_clusters.Load(record.data(), ntfs::kRecordSize));
  if (form.non_resident) FUZZ_CHECK(no_clusters.GetEntryCount() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes || size > 65536) return -1;
  const Form form = ParseForm(data);
  const std::uint8_t* list = data + kHeaderBytes;
  std::size_t list_size = size - kHeaderBytes;

  fuzz::SmallVolume volume(form.sectors_per_cluster, form.non_resident ? list_size : 0);
  ntfsbuild::Bytes attribute;
  std::size_t list_bytes = 0;
  if (form.non_resident) {
    attribute = NonResidentList(form, list, list_size, &volume);
    // The reader consumes at most the data size, and the runs hold whole clusters.
    list_bytes = static_cast<std::size_t>(volume.DataBytes());
  } else {
    list_size = std::min(list_size, kMaxResident);
    attribute =
        ntfsbuild::ResidentAttribute(ntfs::kAttrAttributeList, ntfsbuild::Bytes(list, list + list_size));
    list_bytes = attribute.size();
  }
  const Bytes record = ntfsbuild::Protect(ntfsbuild::FileRecord({attribute}));
  ReadList(record, form, &volume.io, list_bytes);
  return 0;
}

// The walk over the system's drive letters that the partition list pages share.
#include "app/VolumeList.h"

#include "app/Services.h"

namespace wiz {

std::vector<ListedVolume> EnumerateVolumes(IServices& services, const VolumeFilter& filter) {
  std::vector<ListedVolume> found;
  const std::uint32_t drives = services.GetLogicalDrives();
  for (int n = 0; n < 26; ++n) {
    if (((drives >> n) & 1u) == 0) continue;
    ListedVolume volume;
    volume.letter = static_cast<char16_t>(u'A' + n);
    if (!filter.drive(volume.letter, services.GetDriveType(volume.letter))) continue;
    if (!services.GetVolumeInformation(volume.letter, &volume.label, &volume.file_system)) continue;
    if (!filter.file_system(volume.file_system)) continue;
    if (!services.GetDiskFreeSpace(volume.letter, &volume.total_bytes, &volume.free_bytes)) continue;
    found.push_back(std::move(volume));
  }
  return found;
}

}  // namespace wiz

// The memory probe of the bitmap scans, alone in its unit: nothing else of the engine
// comes with it, so a harness that must not pay for it (under AddressSanitizer every
// probe maps and poisons megabytes of shadow memory) can link a stand-in instead.
#include <cstdlib>

#include "engine/ntfs/ntfsbit.h"

bool ProbeMemory(std::size_t bytes) {
  // Through a volatile pointer: the compiler may not drop an allocation whose result
  // escapes, so the probe really asks the allocator.
  void* volatile block = std::malloc(bytes);
  const bool ok = block != nullptr;
  std::free(block);
  return ok;
}

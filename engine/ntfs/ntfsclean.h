// Whether Windows closed the volume. A volume it did not shut down holds changes that
// are not in the metadata the conversion reads, and a Windows that comes back to it
// afterwards writes them over whatever the conversion made. Three things tell:
//
//   hiberfil.sys   "hibr"/"HIBR" at its start: a hibernation image (hibernate, or
//                  the fast startup of a shutdown) that Windows will resume;
//                  "wake": a resume that did not finish, which the boot loader
//                  offers to try again
//   $Volume        the dirty flag of $VOLUME_INFORMATION: Windows wants its disk
//                  check to run before the volume is used again
//   $LogFile       the newer of its two restart pages has a client with the log open
//                  and does not say the volume is clean: transactions to replay
//
// A log that was never written or was reset (every byte of both restart pages 0xFF)
// has nothing to replay. A log whose restart pages cannot be decoded cannot say that
// nothing is pending, and is refused with the pending log.
#pragma once

#include <cstdint>

#include "Bytes"

class IO;
class IProgress;

enum class LogState {
  kEmpty,    // every byte 0xFF
  kInvalid,  // neither empty nor a restart page that decodes
  kClean,    // no client has the log open, or the restart area marks the volume clean
  kPending,  // a client has the log open and the volume is not marked clean
};

struct RestartPage {
  LogState State = LogState::kInvalid;
  std::uint64_t CurrentLsn = 0;
};

// One restart page; its size is the log's system page size. The last word of each
// 512-byte unit is put back from the update sequence array in place.
RestartPage ParseRestartPage(bytes::MutableSpan page);
// The log's state from its first bytes, which hold both restart pages: the newer of
// the two that decode.
LogState ReadLogState(bytes::MutableSpan start);
// "empty", "invalid", "clean" or "pending", for log lines and test reports.
const char* LogStateName(LogState state);
// The start of hiberfil.sys holds an image that Windows will (or may again) resume:
// "hibr" or "wake" in either case. Zeros (what Windows leaves once it has resumed)
// and anything else are no image.
bool IsHibernationSignature(bytes::Span start);

// 1 when Windows shut the volume down cleanly. 0 with the information code on the
// progress object and a report line that says what to do: 230 dirty, 231 hibernated,
// 232 a pending log; a volume whose $Volume, root index or $LogFile cannot be read
// gets the code of that failure. Reads only; `progress` may be null.
int CheckCleanShutdown(IO* io, IProgress* progress);

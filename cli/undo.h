// The undo file on the command line: where a conversion keeps it, the volumes an undo
// file marks as half converted, and `quillon undo UNDOFILE VOLUME`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/args.h"
#include "engine/operation/operation.h"
#include "engine/operation/undo.h"

namespace cli {

// An undo file that marks the volume as half converted.
struct InterruptedConversion {
  std::string file;
  undo::FileState state;
};

// The undo files of the state folder (and `also`, when given) that mark the volume of
// the letter as a conversion cut short.
std::vector<InterruptedConversion> FindInterrupted(char16_t letter, const std::string& also = {});

// "quillon undo FILE VOLUME", quoted for a shell where needed.
std::string UndoCommand(const std::string& file, const std::string& volume);

// kExitSuccess when no undo file marks the volume as cut short; otherwise says so on
// stderr with the undo command and answers kExitFailed.
int RefuseInterrupted(char16_t letter, const std::string& volume, const std::string& also = {});

// Where the conversion keeps its undo file: --undo-file, none with --no-undo, counted
// only in a dry run, else the state folder when it lies on another volume and has
// room for it. kExitSuccess with `use` telling whether there is one; otherwise the
// refusal was said on stderr.
int ChooseUndoFile(const Options& options, char16_t letter, std::int64_t used_bytes, std::int64_t total_bytes,
                   UndoOptions& undo, bool& use);

// After the conversion: the file is deleted after a success (unless --keep-undo) or
// when nothing of the NTFS volume was overwritten; otherwise the user learns of it.
void FinishUndoFile(const Options& options, const UndoOptions& undo, bool converted,
                    const std::string& volume);

// quillon undo UNDOFILE VOLUME, on the letter VOLUME resolved to.
int RunUndo(const Options& options, char16_t letter);

}  // namespace cli

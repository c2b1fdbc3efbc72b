// Progress, stage texts, report text, information code and cancellation of one
// conversion: the only channel between the worker thread and the user interface.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class IProgress;

// The message the progress object sends to its target, synchronously.
inline constexpr std::uint32_t WM_CONVERT_PROGRESS = 0x8785;

// Owned by the caller. The progress object stores itself in `progress` just before
// each notification and sends the record's address as wParam (lParam 0).
struct NotifyTarget {
  plat::Window window = nullptr;
  IProgress* progress = nullptr;
};

class IProgress {
 public:
  virtual void Release() = 0;
  virtual void Update() = 0;
  virtual void SetStagePercent(int percent) = 0;
  virtual void SetNotifyTarget(NotifyTarget* target) = 0;
  virtual void SetPassIndex(int index) = 0;
  virtual void SetPassCount(int count) = 0;
  virtual void SetSpareValue(int value) = 0;
  virtual void SetTitle(const char16_t* text) = 0;
  virtual void SetInfoCode(int code) = 0;
  virtual void SetCancelAllowed(int allowed) = 0;
  virtual int BeginStage(int weight) = 0;
  virtual void SetFinished() = 0;
  virtual void RequestCancel() = 0;
  virtual void AppendReport(const char16_t* text) = 0;
  virtual void SetStageText(const char16_t* text) = 0;
  virtual int GetOperationPercent() = 0;
  virtual int GetOverallPercent() = 0;
  virtual int GetPassIndex() = 0;
  virtual int GetPassCount() = 0;
  virtual int GetSpareValue() = 0;
  virtual int GetInfoCode() = 0;
  virtual const char16_t* GetTitle() = 0;
  virtual int IsCancelAllowed() = 0;
  virtual int GetStageWeight() = 0;
  virtual int IsFinished() = 0;
  virtual int IsCancelRequested() = 0;
  virtual const char16_t* GetReport() = 0;
  virtual const char16_t* GetStageText() = 0;
  virtual int IsStageTextChanged() = 0;

 protected:
  ~IProgress() = default;
};

// A new progress object for one conversion; Release deletes it.
IProgress* CreateProgress();

// Paces the texts of a long step: Due answers true at most once per interval; the
// first call starts the clock.
struct TextClock {
  bool Due(std::uint32_t interval_ms);
  std::uint32_t Last = 0;
  bool Started = false;
};

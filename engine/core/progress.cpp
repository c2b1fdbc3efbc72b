// The progress object of one conversion: percentages, stage and report texts, the
// information code and the cancel flags, with synchronous notifications to the page.
#include "engine/core/progress.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

#include "engine/core/text.h"

namespace {

constexpr std::size_t kTitleUnits = 1024;
constexpr std::size_t kStageTextUnits = 1024;
constexpr std::size_t kReportUnits = 8192;
// One appended piece, after formatting, with its terminator.
constexpr std::size_t kReportPieceUnits = 4096;

// truncate() of a percentage with the clamp at 100. Values beyond the int range
// (only from nonsense input) are clamped instead of converted, which would be
// undefined.
int TruncatePercent(double value) {
  if (!(value <= 100.0)) return 100;
  if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(value);
}

bool IsHighSurrogate(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

// Number of units of `text` (length `length`) that fit in `room` units without
// splitting a surrogate pair.
std::size_t FittingUnits(const char16_t* text, std::size_t length, std::size_t room) {
  if (length <= room) return length;
  if (room > 0 && IsHighSurrogate(text[room - 1])) return room - 1;
  return room;
}

class CProgress final : public IProgress {
 public:
  void Release() override { delete this; }

  void Update() override {
    m_StageTextChanged = 0;
    // The weight x percent product is an integer one; widened so that nonsense input
    // cannot overflow it.
    const std::int64_t weighted = static_cast<std::int64_t>(m_StageWeight) * m_OperationPercent;
    m_OperationPercent = TruncatePercent(static_cast<double>(weighted) / 100.0 + m_StageBase + 0.99);
    if (m_PassCount == 0) {
      // No pass count yet: the whole job is the current pass.
      m_OverallPercent = m_OperationPercent;
    } else {
      const float pass_share = static_cast<float>(m_PassIndex) / static_cast<float>(m_PassCount);
      m_OverallPercent =
          TruncatePercent(100.0 * pass_share + static_cast<double>(m_OperationPercent) / m_PassCount + 0.99);
    }
    Notify();
  }

  void SetStagePercent(int percent) override {
    m_OperationPercent = percent;
    Update();
  }

  void SetNotifyTarget(NotifyTarget* target) override { m_Target = target; }

  void SetPassIndex(int index) override {
    m_PassIndex = index;
    m_WeightSum = 0;
    BeginStage(0);
  }

  void SetPassCount(int count) override { m_PassCount = count; }
  void SetSpareValue(int value) override { m_SpareValue = value; }
  void SetTitle(const char16_t* text) override { CopyBounded16(m_Title, kTitleUnits, text); }
  void SetInfoCode(int code) override { m_InfoCode = code; }
  void SetCancelAllowed(int allowed) override { m_CancelAllowed = allowed; }

  int BeginStage(int weight) override {
    m_StageBase = m_WeightSum;
    m_StageWeight = weight;
    m_WeightSum += weight;
    m_OperationPercent = 0;
    return m_WeightSum;
  }

  void SetFinished() override {
    m_Finished = 1;
    Notify();
  }

  void RequestCancel() override { m_CancelRequested = 1; }

  // The piece is the text followed by two line breaks, cut to its own capacity; what
  // does not fit behind the report's current end is dropped, so the report always
  // stays terminated within its array.
  void AppendReport(const char16_t* text) override {
    if (text == nullptr || text[0] == 0) {
      std::memset(m_Report, 0, sizeof m_Report);
      return;
    }
    char16_t piece[kReportPieceUnits];
    std::size_t piece_length = 0;
    auto add = [&](const char16_t* part) {
      const std::size_t length = Length16(part);
      const std::size_t n = FittingUnits(part, length, kReportPieceUnits - 1 - piece_length);
      std::memcpy(piece + piece_length, part, n * sizeof(char16_t));
      piece_length += n;
    };
    add(text);
    add(u"\r\n\r\n");

    const std::size_t used = Length16(m_Report);
    const std::size_t n = FittingUnits(piece, piece_length, kReportUnits - 1 - used);
    std::memcpy(m_Report + used, piece, n * sizeof(char16_t));
    m_Report[used + n] = 0;
  }

  void SetStageText(const char16_t* text) override {
    if (text == nullptr || text[0] == 0) {
      std::memset(m_StageText, 0, sizeof m_StageText);
      return;
    }
    m_StageTextChanged = 1;
    CopyBounded16(m_StageText, kStageTextUnits, text);
    Notify();
  }

  int GetOperationPercent() override { return m_OperationPercent; }
  int GetOverallPercent() override { return m_OverallPercent; }
  int GetPassIndex() override { return m_PassIndex; }
  int GetPassCount() override { return m_PassCount; }
  int GetSpareValue() override { return m_SpareValue; }
  int GetInfoCode() override { return m_InfoCode; }
  const char16_t* GetTitle() override { return m_Title; }
  int IsCancelAllowed() override { return m_CancelAllowed; }
  int GetStageWeight() override { return m_StageWeight; }
  int IsFinished() override { return m_Finished; }
  int IsCancelRequested() override { return m_CancelRequested; }
  const char16_t* GetReport() override { return m_Report[0] == 0 ? nullptr : m_Report; }
  const char16_t* GetStageText() override { return m_StageText[0] == 0 ? nullptr : m_StageText; }
  int IsStageTextChanged() override { return m_StageTextChanged; }

 private:
  // The page's handler runs before SendMessage returns, so the worker is blocked
  // while the page reads this object.
  void Notify() {
    if (m_Target == nullptr) return;
    m_Target->progress = this;
    plat::SendMessage(m_Target->window, WM_CONVERT_PROGRESS, reinterpret_cast<std::uintptr_t>(m_Target), 0);
  }

  // Read by the user-interface thread at any time (the cancel button) while the
  // worker writes them: single flags written once, atomic so the reads are defined.
  std::atomic<int> m_Finished{0};
  int m_PassIndex = 0;
  int m_PassCount = 0;
  int m_OverallPercent = 0;
  int m_OperationPercent = 0;
  int m_SpareValue = 16;
  int m_InfoCode = 0;
  char16_t m_Title[kTitleUnits] = {};
  NotifyTarget* m_Target = nullptr;
  int m_StageWeight = 0;
  int m_CancelAllowed = 1;
  std::atomic<int> m_CancelRequested{0};
  int m_StageBase = 0;
  int m_WeightSum = 0;
  char16_t m_Report[kReportUnits] = {};
  char16_t m_StageText[kStageTextUnits] = {};
  int m_StageTextChanged = 0;
};

}  // namespace

IProgress* CreateProgress() {
  return new (std::nothrow) CProgress();
}

bool TextClock::Due(std::uint32_t interval_ms) {
  const std::uint32_t now = plat::GetTickCount();
  if (!Started) {
    Started = true;
    Last = now;
  }
  if (now - Last < interval_ms) return false;
  Last = now;
  return true;
}

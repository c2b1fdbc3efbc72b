// The NTFS volume operations. The engine steps behind them arrive one by one; a step
// that is not there yet answers failure with information code 220, so that a
// conversion stops cleanly before it, with nothing written.
#include "engine/operation/ntfsstd.h"

#include "engine/operation/infocodes.h"
#include "engine/operation/log.h"
#include "engine/operation/progress.h"

namespace {

class CNtfsStd final : public INtfsStd {
 public:
  std::int64_t GetFileCount(char16_t, plat::Handle) override {
    NotAvailable();
    return -1;
  }
  int CheckSpaceAndShrink(ConversionParams*, IProgress* progress) override { return NotAvailable(progress); }
  IndexNode* BuildIndexTree(ConversionParams*, IProgress* progress) override {
    NotAvailable(progress);
    return nullptr;
  }
  void FreeIndexTree() override {}
  int ConvertToFat32(ConversionParams*, IndexNode*, IProgress* progress) override {
    return NotAvailable(progress);
  }
  CNtfsResize* GetShrinker() override { return nullptr; }
  IndexTree* GetIndexTree() override { return nullptr; }
  CToFat32* GetConverter() override { return nullptr; }
  int ChangeClusterSize(ClusterChangeParams*, IProgress* progress) override { return NotAvailable(progress); }

 private:
  static int NotAvailable(IProgress* progress = nullptr) {
    GetLogFile()->Log("%s: Not available yet.", SRCPOS);
    if (progress != nullptr) progress->SetInfoCode(info::kUnsupportedFeature);
    return 0;
  }
};

}  // namespace

INtfsStd* GetNtfsStd() {
  static CNtfsStd instance;
  return &instance;
}

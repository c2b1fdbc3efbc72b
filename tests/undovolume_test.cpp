// The undo file at the level of drive letters: the default place of a new one, and
// which volumes the undo files of the undo folder mark as cut short.
#include "engine/operation/undovolume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/core/log.h"
#include "engine/core/text.h"
#include "memio.h"
#include "platform/platform.h"
#include "testutil.h"

namespace {

class UndoVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILLON_NO_DISCOVERY", "1", 1);
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    SetLogFolderOverride(Utf8ToUtf16(dir_ / "log"));
    image_ = dir_ / "ntfs.img";
    ASSERT_TRUE(testutil::MakeNtfsImage(image_, 32 << 20, ""));
    letter_ = plat::BindDrive(0, image_);
    ASSERT_NE(letter_, 0);
  }
  void TearDown() override { unsetenv("XDG_STATE_HOME"); }

  testutil::TempDir dir_;
  std::string image_;
  char16_t letter_ = 0;
};

// The room asked for follows what the volume uses, bounded by the NTFS volume itself:
// counts of a file system that is not the volume's (as when its files are seen through
// another one) ask for no more than the volume could need.
TEST_F(UndoVolumeTest, the_default_file_is_made_when_its_folder_has_room_for_the_volume) {
  const std::int64_t volume = std::int64_t{32} << 20;
  const undo::DefaultFile small = undo::MakeDefaultFile(letter_, volume / 2, volume);
  ASSERT_EQ(small.place, undo::DefaultPlace::kMade);
  EXPECT_EQ(small.needed_bytes, volume / 2 + (1 << 20));
  EXPECT_TRUE(std::filesystem::exists(Utf16ToUtf8(small.path)));
  EXPECT_EQ(std::filesystem::file_size(Utf16ToUtf8(small.path)), 0u);
  // A second one for the same serial number takes the next name.
  const undo::DefaultFile second = undo::MakeDefaultFile(letter_, volume / 2, volume);
  ASSERT_EQ(second.place, undo::DefaultPlace::kMade);
  EXPECT_NE(second.path, small.path);

  const std::int64_t huge = std::int64_t{1} << 50;
  const undo::DefaultFile bounded = undo::MakeDefaultFile(letter_, huge, 2 * huge);
  ASSERT_EQ(bounded.place, undo::DefaultPlace::kMade) << bounded.needed_bytes;
  EXPECT_LE(bounded.needed_bytes, volume + 512 + (1 << 20));
}

// Only an undo file whose conversion began and did not end marks the volume, and only
// the volume it was made for.
TEST_F(UndoVolumeTest, only_a_conversion_begun_and_not_ended_marks_its_volume) {
  const std::filesystem::path folder = Utf16ToUtf8(plat::UndoFolder());
  ASSERT_FALSE(folder.empty());
  testutil::MemoryIO volume = testutil::MemoryIO::FromFile(image_);
  {
    UndoJournal started(&volume, Utf8ToUtf16((folder / "started.undo").string()));
    ASSERT_EQ(started.Start(), 1);
  }
  EXPECT_TRUE(undo::FindInterrupted(letter_).empty());
  EXPECT_TRUE(undo::FindInterruptedVolumes().empty());
  {
    UndoJournal begun(&volume, Utf8ToUtf16((folder / "begun.undo").string()));
    ASSERT_EQ(begun.Start(), 1);
    ASSERT_EQ(begun.StepBegins(undo::kStepShrink), 1);
    // Held by a running conversion, it marks nothing.
    EXPECT_TRUE(undo::FindInterrupted(letter_).empty());
  }
  const auto found = undo::FindInterrupted(letter_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Utf16ToUtf8(found[0].file), (folder / "begun.undo").string());
  EXPECT_EQ(found[0].letter, letter_);
  EXPECT_EQ(found[0].state.LastStepBegun, undo::kStepShrink);
  // The same through every present volume.
  const auto volumes = undo::FindInterruptedVolumes();
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].letter, letter_);
  // Another NTFS volume is not the one it names. It is of another size: mkntfs seeds
  // its serial number from the clock, so two images of one size made within the same
  // second can have the same boot sector, which is what marks a volume.
  const std::string other = dir_ / "other.img";
  ASSERT_TRUE(testutil::MakeNtfsImage(other, 48 << 20, ""));
  const char16_t other_letter = plat::BindDrive(0, other);
  ASSERT_NE(other_letter, 0);
  EXPECT_TRUE(undo::FindInterrupted(other_letter).empty());
}

}  // namespace

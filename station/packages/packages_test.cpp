// The package slots, the package lock, and a package change when the disk
// refuses a step of it (through a FileSystem with a failure switch: as root
// no real folder refuses a rename).
#include "station/packages/packages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"
#include "station/common/testing/faulty_file_system.h"

namespace station {
namespace {

using ::platform::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Call = testing::FaultyFileSystem::Call;

// flock belongs to an open of the file, not to a process, so takes within this one test exclude
// each other just as a station and a package change in two processes would.
TEST(PackageLock, SharedForWorkersExclusiveForAChange) {
  ScratchDir dir;
  FileSystem& fs = FileSystem::Default();
  {
    // Two workers at once; a change waits for both.
    auto first = PackageLock::Take(fs, dir.path(), LockMode::kShared);
    // Both results are named so that both locks live to the end of the block; a discarded one
    // would let go of its lock at once.
    auto second = PackageLock::Take(fs, dir.path(), LockMode::kShared);
    ASSERT_TRUE(first.ok() && second.ok()) << first.status().message();
    const auto change = PackageLock::Take(fs, dir.path(), LockMode::kExclusive);
    ASSERT_FALSE(change.ok());
    EXPECT_EQ("a worker is running (" + dir.path() +
                  "/packages.lock is held); packages change only while no worker runs",
              change.status().message());
  }
  // The block's end released both shared locks, so this take succeeds; it then stays held to the
  // end of the test, which is what refuses the two takes after it.
  auto change = PackageLock::Take(fs, dir.path(), LockMode::kExclusive);
  ASSERT_TRUE(change.ok()) << change.status().message();
  const auto worker = PackageLock::Take(fs, dir.path(), LockMode::kShared);
  ASSERT_FALSE(worker.ok());
  EXPECT_EQ("a package change is in progress", worker.status().message());
  // A second change waits for none: it is refused at once too.
  EXPECT_FALSE(PackageLock::Take(fs, dir.path(), LockMode::kExclusive).ok());
}

// Here the holder is a bare flock on a descriptor the test opened itself: Take has to respect a
// lock on the file that was not taken through PackageLock.
TEST(PackageLock, IsRefusedWhileAStationHoldsItShared) {
  ScratchDir dir;
  FileSystem& fs = FileSystem::Default();
  // Has to come first: the open below passes no O_CREAT and would fail without the file.
  const Status created = CreatePackageLock(fs, dir.path());
  ASSERT_TRUE(created) << created.message();
  const int station = ::open((dir.path() + "/packages.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(station, 0);
  ASSERT_EQ(0, ::flock(station, LOCK_SH));
  // Creating again must keep the very same file. Were it replaced by a new one, the station's
  // flock would stay on the old file and the exclusive take below would wrongly succeed.
  EXPECT_TRUE(CreatePackageLock(fs, dir.path())) << "init --force beside a running station";
  const auto refused = PackageLock::Take(fs, dir.path(), LockMode::kExclusive);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("a worker is running"));
  ::close(station);
  // The close above dropped the flock, as no other descriptor shared that open of the file.
  EXPECT_TRUE(PackageLock::Take(fs, dir.path(), LockMode::kExclusive).ok());
}

// Lays out `entries` below `root`: "a/b" a file, "a/" a folder, "a -> t" a
// link to t.
void Lay(const std::string& root, const std::vector<std::string>& entries) {
  namespace fs = std::filesystem;
  for (const std::string& entry : entries) {
    // Without an arrow this is npos, and substr(0, npos) below then yields the whole entry as the
    // path.
    const size_t arrow = entry.find(" -> ");
    const fs::path path = fs::path(root) / entry.substr(0, arrow);
    // A trailing slash makes the path itself a folder; for a file or a link only the parent is
    // made, so that the last name is still free for it.
    fs::create_directories(entry.back() == '/' ? path : path.parent_path());
    if (arrow != std::string::npos) {
      // Skips the four characters of " -> ". The target is stored as written and need not exist; a
      // relative one counts from the link's own folder, so "../../real.ini" in unzip/1 reaches
      // real.ini in the root.
      fs::create_symlink(entry.substr(arrow + 4), path);
    } else if (entry.back() != '/') {
      // The content hardly matters here: the slot rule asks whether newconfig.ini is a file, not
      // what it says.
      platform::testing::WriteFile(path.string(), "[VERSION]\r\n");
    }
  }
}

// Checks the two views of the slots side by side: InstalledSlots lists every slot with a
// description, CountPackages stops at the first gap. With 0, 1, 2 and 4 filled the first gives all
// four, the second mode 1 and count 2, as slot 3 is free.
TEST(Slots, OneRuleForWhatIsInstalledAndWhatAWorkerLoads) {
  std::vector<std::string> all;
  std::vector<int> all_slots;
  // Goes one past kLastSlot on purpose: 51 folders are laid out but only 0..49 are expected, so
  // slot 50 must be ignored. Slot 0 sets the mode and is not counted, hence {1, 49}.
  for (int slot = 0; slot <= 50; ++slot) {
    all.push_back("unzip/" + std::to_string(slot) + "/newconfig.ini");
    if (slot <= kLastSlot) all_slots.push_back(slot);
  }
  const struct {
    const char* layout;
    std::vector<std::string> entries;
    std::vector<int> installed;
    PackageSet loaded;
  } cases[] = {
      {"nothing", {}, {}, {0, 0}},
      {"the first package only", {"unzip/0/newconfig.ini"}, {0}, {1, 0}},
      {"numbered ones", {"unzip/1/newconfig.ini", "unzip/2/newconfig.ini"}, {1, 2}, {0, 2}},
      {"a gap ends what a worker loads",
       {"unzip/0/newconfig.ini", "unzip/1/newconfig.ini", "unzip/2/newconfig.ini",
        "unzip/4/newconfig.ini"},
       {0, 1, 2, 4},
       {1, 2}},
      // The case the two old rules disagreed on: listed as a package, yet
      // the end of what a worker was told to load.
      {"a slot folder without a description is free",
       {"unzip/1/boot.img", "unzip/2/newconfig.ini"}, {2}, {0, 0}},
      {"a description that is a folder", {"unzip/1/newconfig.ini/"}, {}, {0, 0}},
      {"a description linked to a file, as the worker follows it",
       {"real.ini", "unzip/1/newconfig.ini -> ../../real.ini"}, {1}, {0, 1}},
      {"a link to nothing", {"unzip/1/newconfig.ini -> ../../gone.ini"}, {}, {0, 0}},
      {"a staging folder and a slot past the last are no slots",
       {"unzip/.add-1-abcdef/newconfig.ini", "unzip/50/newconfig.ini", "unzip/1/newconfig.ini"},
       {1},
       {0, 1}},
      {"every slot", all, all_slots, {1, 49}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    // A new directory for each case, so that no slot of an earlier layout is counted in a later
    // one.
    ScratchDir dir;
    Lay(dir.path(), c.entries);
    FileSystem& fs = FileSystem::Default();
    EXPECT_EQ(c.installed, InstalledSlots(fs, dir.path()));
    const PackageSet loaded = CountPackages(fs, dir.path());
    // Compared field by field because PackageSet defines no operator==.
    EXPECT_EQ(c.loaded.mode, loaded.mode);
    EXPECT_EQ(c.loaded.count, loaded.count);
  }
}

// Writes a zip of (name, bytes) entries at `path`.
void MakeZip(const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // An ASSERT in a helper returns from the helper only; the calling test goes on and fails later
  // on the zip it lacks.
  ASSERT_NE(nullptr, za) << error;
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves the bytes with the caller: libzip neither copies nor frees them
    // and reads them only in zip_close, so `entries` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // The archive is written here, not in the calls before, so a full disk or an unwritable path
  // shows up at this line.
  ASSERT_EQ(0, zip_close(za));
}

// A package a worker can flash: one group of one image, `image` its bytes.
std::vector<std::pair<std::string, std::string>> Package(const std::string& image) {
  // The description names the image with a backslash while the zip entry uses a slash; both mean
  // the same file. The image bytes play no part in the description, so tests can use them as a
  // mark of which package a slot holds.
  return {{"newconfig.ini",
           "[GROUPCOUNT]\r\ncount=1\r\n[GROUP0]\r\nver=M50*V2\r\ncount=1\r\nFILE0=img\\boot.img\r\n"
           "[FILECOUNT]\r\ncount=1\r\n[FILE0]\r\nsector=boot\r\nfullname=img\\boot.img\r\n"},
          {"img/boot.img", image}};
}

// A station directory and two packages, "old" and "new", for changes whose
// steps the disk refuses one at a time.
class PackageChangeTest : public ::testing::Test {
 protected:
  // para.ini and unzip/ are what makes a directory a station. The zips lie beside the station, so
  // they never show up among the names in unzip/.
  void SetUp() override {
    scratch_.Write("station/para.ini", "[PARA]\r\ncaption=Line 3\r\n");
    std::filesystem::create_directories(unzip_);
    MakeZip(old_zip_, Package("old"));
    MakeZip(new_zip_, Package("new"));
  }

  // Leaves force off and the size bound at its default; with no slot given AddPackage picks the
  // lowest free numbered one.
  StatusOr<AddResult> Add(const std::string& zip, std::optional<int> slot) {
    AddOptions options;
    options.slot = slot;
    return AddPackage(fs_, dir_, zip, options);
  }
  // The image slot 1 holds, "" for none.
  std::string Slot1() const { return platform::testing::ReadFile(unzip_ + "/1/img/boot.img"); }
  // Includes names that begin with a dot, so a staging folder (.add-) or a package moved aside
  // (.old-) that was left behind makes a comparison fail.
  std::set<std::string> UnzipNames() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(unzip_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // Members are initialised in the order they are declared: scratch_ has to precede the paths
  // built from it, and dir_ has to precede unzip_.
  ScratchDir scratch_;
  const std::string dir_ = scratch_ / "station";
  const std::string unzip_ = dir_ + "/unzip";
  const std::string old_zip_ = scratch_ / "old.zip";
  const std::string new_zip_ = scratch_ / "new.zip";
  // Works on the real disk until Fail is called. A failure then stays set for later calls and adds
  // to those set before, so one test can refuse several steps.
  testing::FaultyFileSystem fs_;
};

TEST_F(PackageChangeTest, ANewSlotThatCannotBeMovedIntoLeavesNothing) {
  // Slot 1 is empty, so the package gets there by one rename from its staging folder, and that is
  // the call refused. With no message given, the failure reads "Input/output error".
  fs_.Fail(Call::kRename, "/unzip/.add-");
  const auto added = Add(new_zip_, std::nullopt);
  ASSERT_FALSE(added.ok());
  EXPECT_THAT(
      added.status().message(),
      StartsWith("cannot install the package into slot 1: cannot rename " + unzip_ + "/.add-"));
  EXPECT_THAT(added.status().message(), HasSubstr("to " + unzip_ + "/1: Input/output error"));
  // The staging folder must be gone as well, not just slot 1 unfilled.
  EXPECT_EQ(std::set<std::string>{}, UnzipNames());
}

TEST_F(PackageChangeTest, AReplaceWithoutASwapMovesTheOldPackageAsideAndBack) {
  ASSERT_TRUE(Add(old_zip_, 1).ok());
  // A file system that cannot swap: the replace takes two renames.
  fs_.Fail(Call::kExchange, "/unzip/1");
  // With the swap refused, the package in slot 1 is renamed to .old-, the staged one is renamed
  // into the slot, and the old one is deleted.
  auto replaced = Add(new_zip_, 1);
  ASSERT_TRUE(replaced.ok()) << replaced.status().message();
  EXPECT_TRUE(replaced->replaced);
  EXPECT_EQ("new", Slot1());
  EXPECT_EQ(std::set<std::string>{"1"}, UnzipNames());

  // The second rename refused: the old package is back, whole.
  fs_.Fail(Call::kRename, "/unzip/.add-");
  // The zips change roles: "new" now sits in the slot and must survive, while "old" is the one
  // arriving. The swap still fails from before, so this replace takes the two renames as well.
  const auto refused = Add(old_zip_, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("Input/output error"));
  EXPECT_EQ("new", Slot1());
  EXPECT_EQ(std::set<std::string>{"1"}, UnzipNames());
}

TEST_F(PackageChangeTest, AnOldPackageThatCannotBePutBackIsNamed) {
  ASSERT_TRUE(Add(old_zip_, 1).ok());
  fs_.Fail(Call::kExchange, "/unzip/1");
  fs_.Fail(Call::kRename, "/unzip/.add-");
  // The failure goes by the path renamed from: moving slot 1 aside to .old- still works, while
  // moving the staged package in and the old one back are both refused. That leaves the old
  // package stranded outside its slot.
  fs_.Fail(Call::kRename, "/unzip/.old-");
  const auto added = Add(new_zip_, 1);
  ASSERT_FALSE(added.ok());
  // Where it waits, so that a technician moves it back before the next
  // change clears the folder.
  const std::string& text = added.status().message();
  const size_t at = text.find("move " + unzip_ + "/.old-1-");
  ASSERT_NE(std::string::npos, at) << text;
  // Skips the five characters of "move " and reads up to the next space, so the path is cut out
  // whole only as long as the scratch directory has no space in its name.
  const std::string aside = text.substr(at + 5, text.find(' ', at + 5) - at - 5);
  EXPECT_EQ("old", platform::testing::ReadFile(aside + "/img/boot.img"));
  EXPECT_THAT(text, HasSubstr(" to " + unzip_ + "/1 before the next package change"));
}

TEST_F(PackageChangeTest, AnImageThatCannotBeWrittenIsNamedAndNothingStays) {
  // Fails in the middle of unpacking, so the message has to name both the zip entry and the path
  // on disk. The folder's name goes on after .add- with a part the test cannot know, hence the
  // match on the beginning.
  fs_.Fail(Call::kCreate, "/img/boot.img", "No space left on device");
  const auto added = Add(new_zip_, std::nullopt);
  ASSERT_FALSE(added.ok());
  const std::string created = unzip_ + "/.add-";
  EXPECT_THAT(added.status().message(),
              StartsWith(new_zip_ + ": entry 'img/boot.img': cannot create " + created));
  EXPECT_THAT(added.status().message(), HasSubstr("No space left on device"));
  EXPECT_EQ(std::set<std::string>{}, UnzipNames());
}

TEST_F(PackageChangeTest, ARemovalTheDiskRefusesLeavesThePackage) {
  ASSERT_TRUE(Add(old_zip_, 1).ok());
  // A removal begins by renaming the slot's folder away and deletes only afterwards, so a refused
  // rename must leave every file of the package in place.
  fs_.Fail(Call::kRename, "/unzip/1");
  const Status removed = RemovePackage(fs_, dir_, 1);
  EXPECT_THAT(removed.message(), StartsWith("cannot remove " + unzip_ + "/1: cannot rename"));
  EXPECT_EQ("old", Slot1());
  EXPECT_EQ(std::set<std::string>{"1"}, UnzipNames());
}

TEST_F(PackageChangeTest, AFlushTheDiskRefusesInstallsNothing) {
  ASSERT_TRUE(Add(old_zip_, 1).ok());
  // The staged files are flushed before the slot is touched; a full disk noticed only at that
  // point must still leave the old package installed.
  fs_.Fail(Call::kSync, "/unzip/.add-", "No space left on device");
  const auto added = Add(new_zip_, 1);
  ASSERT_FALSE(added.ok());
  EXPECT_THAT(added.status().message(),
              StartsWith("cannot flush the files below " + unzip_ + "/.add-"));
  EXPECT_THAT(added.status().message(), HasSubstr("No space left on device"));
  EXPECT_EQ("old", Slot1());
  EXPECT_EQ(std::set<std::string>{"1"}, UnzipNames());
}

TEST_F(PackageChangeTest, WhileAPackageUnpacksWorkersStartAndOtherChangesGoOn) {
  ASSERT_TRUE(Add(old_zip_, 1).ok());
  ASSERT_TRUE(Add(old_zip_, 2).ok());
  std::vector<std::pair<std::string, std::string>> entries = Package("new");
  // Makes ten entries with the description and the image, so that the third callback comes well
  // before the unpacking ends.
  for (int i = 0; i < 8; ++i) entries.push_back({"data/" + std::to_string(i), "x"});
  const std::string big_zip = scratch_ / "big.zip";
  MakeZip(big_zip, entries);

  AddOptions options;
  options.slot = 1;
  int calls = 0;
  options.after_entry = [&](int64_t unpacked) {
    ++calls;
    // Acts once, with three of ten entries unpacked; seven are still to be written into the
    // staging folder after the removal has run.
    if (unpacked != 3) return;
    {
      // A worker starting now takes the lock shared and is not kept waiting.
      const auto worker = PackageLock::Take(fs_, dir_, LockMode::kShared);
      // The worker's lock ends with this inner block. Held any longer, it would make the removal
      // below fail, as that takes the lock exclusively.
      EXPECT_TRUE(worker.ok()) << worker.status().message();
    }
    // Neither is another change, whose clearing of leftovers must leave
    // the folder being filled alone.
    const Status removed = RemovePackage(fs_, dir_, 2);
    EXPECT_TRUE(removed) << removed.message();
  };
  const auto added = AddPackage(fs_, dir_, big_zip, options);
  ASSERT_TRUE(added.ok()) << added.status().message();
  EXPECT_TRUE(added->replaced);
  EXPECT_EQ(static_cast<int>(entries.size()), calls);
  EXPECT_EQ("new", Slot1());
  // The last entry, written after the removal cleared leftovers: finding it shows that the staging
  // folder was left alone.
  EXPECT_EQ("x", platform::testing::ReadFile(unzip_ + "/1/data/7"));
  EXPECT_EQ(std::set<std::string>{"1"}, UnzipNames());
}

TEST_F(PackageChangeTest, AWorkerStartedWhileAPackageUnpacksKeepsItOutOfTheSlot) {
  ASSERT_TRUE(Add(old_zip_, 1).ok());
  // Declared outside the callback so that the lock is still held when AddPackage, done unpacking,
  // asks for it exclusively.
  std::optional<StatusOr<PackageLock>> worker;
  AddOptions options;
  options.slot = 1;
  options.after_entry = [&](int64_t) {
    // Only the first entry takes the lock; later calls leave the held one as it is.
    if (!worker) worker.emplace(PackageLock::Take(fs_, dir_, LockMode::kShared));
  };
  const auto added = AddPackage(fs_, dir_, new_zip_, options);
  // Checked first, so that the refusal below can be put down to this lock.
  ASSERT_TRUE(worker && worker->ok());
  ASSERT_FALSE(added.ok());
  EXPECT_THAT(added.status().message(), StartsWith("a worker is running"));
  EXPECT_EQ("old", Slot1());
  EXPECT_EQ(std::set<std::string>{"1"}, UnzipNames());
}

TEST_F(PackageChangeTest, ANumberedSlotAboveAnEmptyOneOnlyWhenForced) {
  // lands_in counts only where refused is empty. With 1 and 4 installed and slot 5 asked for,
  // slots 2 and 3 are both empty and the message names 2, the first that stops a worker. Replacing
  // a package above a hole is refused by the same rule.
  const struct {
    const char* name;
    std::vector<int> installed;
    std::optional<int> slot;
    bool force;
    std::string refused;  // "" when the add goes through
    int lands_in;
  } cases[] = {
      {"the next slot", {1}, 2, false, "", 2},
      {"the first package whatever the others", {}, 0, false, "", 0},
      {"slot 1 into an empty station", {}, 1, false, "", 1},
      {"one above a hole", {1}, 3, false, "slot 2 is empty", 0},
      {"the hole named is the lowest", {1, 4}, 5, false, "slot 2 is empty", 0},
      {"replacing a package above a hole", {1, 3}, 3, false, "slot 2 is empty", 0},
      {"slot 2 of an empty station", {}, 2, false, "slot 1 is empty", 0},
      {"forced", {1}, 3, true, "", 3},
      {"no slot given fills the hole", {1, 3}, std::nullopt, false, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's one station, so each starts from an emptied unzip/.
    std::filesystem::remove_all(unzip_);
    std::filesystem::create_directories(unzip_);
    for (int slot : c.installed) {
      // A description alone is enough for a slot to count as installed.
      scratch_.Write("station/unzip/" + std::to_string(slot) + "/newconfig.ini", "[VERSION]\r\n");
    }
    AddOptions options;
    options.slot = c.slot;
    options.force = c.force;
    const auto added = AddPackage(fs_, dir_, new_zip_, options);
    if (c.refused.empty()) {
      ASSERT_TRUE(added.ok()) << added.status().message();
      EXPECT_EQ(c.lands_in, added->slot);
      continue;
    }
    ASSERT_FALSE(added.ok());
    EXPECT_THAT(added.status().message(), StartsWith(c.refused));
    // The slot may be dereferenced here because every refused case names one; the case without a
    // slot goes through.
    EXPECT_THAT(added.status().message(),
                HasSubstr("would not load slot " + std::to_string(*c.slot)));
    EXPECT_EQ(c.installed, InstalledSlots(fs_, dir_));
    EXPECT_EQ(c.installed.size(), UnzipNames().size()) << "nothing staged is left";
  }
}

// A change of several slots is all or nothing: a zip refused changes no
// slot, and a move the disk refuses puts back the slots moved before it.
TEST_F(PackageChangeTest, ASetOfSlotsChangesWholeOrNotAtAll) {
  ASSERT_TRUE(Add(old_zip_, 1).ok());
  ASSERT_TRUE(Add(old_zip_, 2).ok());
  const std::string not_a_package = scratch_ / "bad.zip";
  // A sound zip without newconfig.ini, so it is the check of the description that refuses it.
  MakeZip(not_a_package, {{"readme.txt", "no description"}});
  const auto slot = [&](int n) {
    return platform::testing::ReadFile(unzip_ + "/" + std::to_string(n) + "/img/boot.img");
  };

  // The refused zip stands between two good ones: whatever was staged for slots 1 and 3 has to be
  // cleared too, and slot 3 must not appear.
  auto refused = ChangePackages(fs_, dir_, {{1, new_zip_}, {2, not_a_package}, {3, new_zip_}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("bad.zip"));
  EXPECT_EQ((std::set<std::string>{"1", "2"}), UnzipNames());

  // Slots 1 and 2 are swapped in, then slot 3's rename is refused.
  fs_.Fail(Call::kRename, "/unzip/.add-");
  // Only renames from .add- fail, not swaps: the filled slots 1 and 2 can be exchanged, but empty
  // slot 3 has nothing to swap with and needs the rename.
  refused = ChangePackages(fs_, dir_, {{1, new_zip_}, {2, new_zip_}, {3, new_zip_}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), StartsWith("cannot install the package into slot 3"));
  EXPECT_EQ("old", slot(1));
  EXPECT_EQ("old", slot(2));
  EXPECT_EQ((std::set<std::string>{"1", "2"}), UnzipNames());

  // Uses the plain file system because the rename failure is still set on fs_. Slot 2 has no zip
  // and is to be emptied.
  const auto changed =
      ChangePackages(FileSystem::Default(), dir_, {{1, new_zip_}, {2, std::nullopt}});
  ASSERT_TRUE(changed.ok()) << changed.status().message();
  // Emptying a slot yields no result, so the two changes give one, that of slot 1.
  ASSERT_EQ(1u, changed->size());
  EXPECT_TRUE((*changed)[0].replaced);
  EXPECT_EQ("new", slot(1));
  EXPECT_EQ(std::set<std::string>{"1"}, UnzipNames());
}

}  // namespace
}  // namespace station

// A station's download of a stored package against a real server, started
// by tests/e2e/pg_server.py (HS_TEST_PG_URI): the bytes arrive whole, or
// the download fails, leaves no file and the connection ready for the next
// query, whichever of the stored rows or the station's disk is at fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/testing/scratch_dir.h"
#include "station/line/line_store.h"
#include "station/records/records_testing.h"
#include "station/signing/sha256.h"

namespace station {
namespace {

using platform::testing::ScratchDir;

// A disk that fills after `room` bytes of the new files.
class FillingFileSystem : public FileSystem {
 public:
  explicit FillingFileSystem(int64_t room) : FileSystem(platform::Env::Default()), room_(room) {}
  StatusOr<std::unique_ptr<NewFile>> CreateNewFile(const std::string& path) override {
    auto file = FileSystem::CreateNewFile(path);
    if (!file.ok()) return file;
    return std::unique_ptr<NewFile>(new Filling(std::move(*file), &room_));
  }

 private:
  class Filling : public NewFile {
   public:
    Filling(std::unique_ptr<NewFile> file, int64_t* room) : file_(std::move(file)), room_(room) {}
    Status Append(std::string_view data) override {
      *room_ -= static_cast<int64_t>(data.size());
      if (*room_ < 0) return Status::Error("cannot write: No space left on device");
      return file_->Append(data);
    }
    Status Close() override { return file_->Close(); }

   private:
    std::unique_ptr<NewFile> file_;
    int64_t* room_;
  };
  int64_t room_;
};

TEST(LinePackageDownloadTest, BytesArriveWholeOrNotAtAllAndTheConnectionStaysUsable) {
  const char* uri = std::getenv("HS_TEST_PG_URI");
  ASSERT_TRUE(uri) << "run through tests/e2e/pg_server.py";
  auto connected = LineConnection::Connect(uri);
  ASSERT_TRUE(connected.ok()) << connected.status().message();
  LineConnection& db = **connected;

  // Two and a half chunks, so that a fault can land after the first.
  ScratchDir scratch;
  std::string bytes(kLinePackageChunk * 5 / 2, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string zip = scratch.path() + "/FW.zip";
  platform::testing::WriteFile(zip, bytes);
  LinePackage package;
  package.sha256 = signing::HexDigest(signing::Sha256Of(bytes));
  package.name = "FW.zip";
  package.size = static_cast<int64_t>(bytes.size());

  const int64_t plenty = int64_t{1} << 40;
  const struct {
    const char* name;
    const char* damage;  // SQL run on the stored package
    int64_t room;        // bytes the station's disk takes
    const char* error;   // "" when the download succeeds
  } cases[] = {
      {"whole", "", plenty, ""},
      {"a chunk missing", "DELETE FROM line_package_chunks WHERE seq = 1", plenty,
       "chunks missing"},
      {"the last chunk missing", "DELETE FROM line_package_chunks WHERE seq = 2", plenty,
       "chunks missing"},
      {"a chunk's bytes changed",
       "UPDATE line_package_chunks SET data = overlay(data PLACING '\\x00'::bytea FROM 9) "
       "WHERE seq = 1",
       plenty, "not the package's"},
      {"no longer stored", "DELETE FROM line_package_set; DELETE FROM line_packages", plenty,
       "no longer stored"},
      {"the disk fills after the first chunk", "", int64_t(kLinePackageChunk) + 1,
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db.Run("DELETE FROM line_package_set; DELETE FROM line_packages", "reset"));
    ASSERT_OK(PublishPackage(db, zip, package, 1, "*"));
    if (*c.damage) ASSERT_OK(db.Run(c.damage, "damage"));
    FillingFileSystem fs(c.room);
    const std::string path = scratch.path() + "/download.zip";
    const Status got = DownloadPackage(fs, db, package.sha256, path);
    if (*c.error) {
      EXPECT_FALSE(got.ok());
      EXPECT_NE(std::string::npos, got.message().find(c.error)) << got.message();
      EXPECT_EQ(PathKind::kMissing, fs.KindOf(path, Links::kNoFollow));
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(bytes, platform::testing::ReadFile(path));
      ASSERT_OK(fs.RemoveAll(path));
    }
    // Nothing of the download is left on the connection.
    PgResult next = db.Exec("SELECT sha256 FROM line_packages");
    ASSERT_TRUE(next.Ok()) << db.Error("the next query").message();
  }
}

}  // namespace
}  // namespace station

// The manifest's text: what it reads back, what sha256sum makes of it, and
// every line it refuses.
#include "station/signing/manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/testing/scratch_dir.h"

namespace station::signing {
namespace {

using platform::testing::ScratchDir;

// Takes sizes and digests from the given bytes, so the entries describe the content truly and can
// be checked against real files.
Manifest Sample(const std::vector<std::pair<std::string, std::string>>& files) {
  Manifest m;
  m.package = "FW_M50_V2.1.zip";
  m.version = "V2.1";
  m.groups = {"M50*V2.1", "M50.HD.Q1*V2.1"};
  for (const auto& [name, bytes] : files)
    m.entries.push_back({name, bytes.size(), Sha256Of(bytes)});
  return m;
}

TEST(ManifestTest, ReadsBackWhatItWrites) {
  // The names and contents cover a blank inside a name, a folder, and a file of no bytes, whose
  // size line must read "# size 0".
  const Manifest m =
      Sample({{"boot.img", "B"}, {"img/system image.img", std::string(70000, 's')}, {"empty", ""}});
  const std::string text = FormatManifest(m);
  StatusOr<Manifest> back = ParseManifest(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(m.package, back->package);
  EXPECT_EQ(m.version, back->version);
  EXPECT_EQ(m.groups, back->groups);
  // Must stop the test on a mismatch, because the loop below indexes both lists up to 3.
  ASSERT_EQ(3u, back->entries.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.entries[i].name, back->entries[i].name);
    EXPECT_EQ(m.entries[i].size, back->entries[i].size);
    EXPECT_EQ(m.entries[i].sha256, back->entries[i].sha256);
  }
  // The last record as sha256sum prints it for an empty file.
  EXPECT_TRUE(text.ends_with(
      "# size 0\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  empty\n"))
      << text;
}

// Runs the system's own sha256sum over real files, so the format is held to that tool's reading
// and not only to ParseManifest's. It needs a shell and sha256sum on the path.
TEST(ManifestTest, Sha256sumChecksItAsItIs) {
  ScratchDir dir("hs-manifest");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"boot.img", std::string(3000, 'B')}, {"img/system.img", std::string(70000, 's')}};
  for (const auto& [name, bytes] : files) dir.Write(name, bytes);
  dir.Write(kManifestName, FormatManifest(Sample(files)));
  // --strict makes a badly formed line fail the check, where sha256sum would otherwise only warn;
  // the "#" lines must therefore pass as comments. The output goes to a file in the scratch
  // folder, for the comparison and the failure messages.
  const std::string check =
      "cd '" + dir.path() + "' && sha256sum --strict -c " + kManifestName + " > out 2>&1";
  EXPECT_EQ(0, ::system(check.c_str())) << dir.Read("out");
  EXPECT_EQ("boot.img: OK\nimg/system.img: OK\n", dir.Read("out"));
  // Same length, last byte changed: the size still fits, so only the digest can give it away. This
  // shows that the success above came from a real comparison.
  dir.Write("img/system.img", std::string(69999, 's') + "S");
  EXPECT_NE(0, ::system(check.c_str())) << dir.Read("out");
}

TEST(ManifestTest, RefusesWhatIsNotOne) {
  const std::string header = std::string(kManifestHeader) + "\n";
  // A real digest of 64 digits, so each case fails for the fault it names and not for a bad hash.
  const std::string hash = HexDigest(Sha256Of("x"));
  struct Case {
    const char* what;
    std::string text;
    const char* want;
  } cases[] = {
      {"empty", "", "the manifest is empty"},
      {"a plain sha256sum file", hash + "  x\n", "line 1: not a hollowstave package manifest"},
      {"no size line", header + hash + "  x\n", "line 2: a hash line without a size line"},
      {"a size line alone", header + "# size 1\n", "at its end: a size line without its hash"},
      {"two size lines", header + "# size 1\n# size 1\n" + hash + "  x\n",
       "line 3: a size line without its hash line"},
      {"a size that is no number", header + "# size 1k\n" + hash + "  x\n",
       "line 2: \"1k\" is not a size in bytes"},
      {"a negative size", header + "# size -1\n" + hash + "  x\n", "is not a size in bytes"},
      {"a short digest", header + "# size 1\n" + hash.substr(1) + "  x\n",
       "line 3: not a line of sha256sum"},
      {"one blank", header + "# size 1\n" + hash + " x\n", "line 3: not a line of sha256sum"},
      {"no name", header + "# size 1\n" + hash + "  \n", "line 3: a file name that is empty"},
      {"a backslash", header + "# size 1\n" + hash + "  img\\x\n", "holds a control character"},
      {"a tab", header + "# size 1\n" + hash + "  a\tb\n", "holds a control character"},
      {"twice", header + "# size 1\n" + hash + "  x\n# size 1\n" + hash + "  x\n",
       "line 5: 'x' is listed twice"},
      {"a field among files", header + "# size 1\n" + hash + "  x\n# version: 2\n",
       "line 4: a package field after the first file"},
      {"an unknown comment", header + "# signer: me\n", "line 2: a comment this manifest"},
      {"no final line feed", header + "# size 1\n" + hash + "  x", "line 3: the last line has no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusOr<Manifest> parsed = ParseManifest(c.text);
    // Ends the test at the first text that is wrongly accepted, since there is no error message to
    // look at then.
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(std::string::npos, parsed.status().message().find(c.want))
        << parsed.status().message();
  }
  // A binary-mode line and an empty field an editor trimmed are fine.
  StatusOr<Manifest> binary = ParseManifest(header + "# package:\n# size 1\n" + hash + " *x\n");
  ASSERT_TRUE(binary.ok()) << binary.status().message();
  // The asterisk belongs to the two-character separator, so it must not show up in the name.
  EXPECT_EQ("x", binary->entries[0].name);
}

}  // namespace
}  // namespace station::signing

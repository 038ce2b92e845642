// The exported converter end to end, through the shared library: the INI
// bytes it writes, its result codes, what it leaves in the output directory,
// and that nothing but the entry point is exported.
#include "paramconv/ledgerkin.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "paramconv/test_support.h"
#include "platform/testing/scratch_dir.h"

namespace paramconv {
namespace {

namespace fs = std::filesystem;
using testing::Document;
using testing::EncodeBase64;
using testing::IniText;
using testing::kSampleValues;
using testing::Values;

// These tests call Ledgerkin as the station does and compare what lies on disk afterwards with the
// expected INI text and directory listing. The fixture gives a test its own scratch directory; a
// test writes a base64 parameter file there, makes the call, then checks the result code, the INI
// bytes and any leftover names. Tables of cases share one directory, so a round may find files of
// the round before. The last test needs no fixture and inspects the built library itself.
std::string Repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class LedgerkinTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the converter opens the file. Opening it truncates, which lets rounds reuse one name.
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  // A parameter file holding `xml` as base64 in lines of 76 characters.
  std::string WriteParam(const std::string& xml, size_t width = 76) {
    return WriteFile("param.txt", EncodeBase64(xml, width));
  }
  // A missing file reads as an empty string, just like an empty one, so a check for absence has to
  // go through Listing or Names instead.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::set<std::string> Listing() const { return Names(dir_); }
  // Lists one level only: a subdirectory appears by its own name, not its contents. The set makes
  // comparisons independent of directory order.
  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  platform::testing::ScratchDir scratch_{"hs_ledgerkin_test"};
  // Initialised from scratch_, so it must stay declared after it; members are constructed in
  // declaration order.
  const std::string dir_ = scratch_.path();
};

TEST_F(LedgerkinTest, WritesTheNineValuesWhateverTheLineBreaks) {
  struct Case {
    size_t width;
    const char* line_end;
  } cases[] = {{0, ""}, {64, "\r\n"}, {76, "\r\n"}, {64, "\n"}};
  for (const Case& c : cases) {
    // The unbroken text has an empty line end, whose first character is the terminating NUL, so
    // its trace reads "0 LF".
    SCOPED_TRACE(std::to_string(c.width) + (c.line_end[0] == '\r' ? " CRLF" : " LF"));
    const std::string param =
        WriteFile("param.txt", EncodeBase64(Document(), c.width, c.line_end));
    ASSERT_EQ(0, Ledgerkin(param.c_str(), dir_.c_str(), "term.ini"));
    EXPECT_EQ(IniText(), ReadFile(Path("term.ini")));
    // Comparing the whole listing also catches a staging file left behind, whose name would be
    // term.ini plus a random suffix.
    EXPECT_EQ((std::set<std::string>{"param.txt", "term.ini"}), Listing())
        << "the document's temporary file must be gone";
  }
}

// How the document's texts become values: by position, condensed, with
// references resolved and bytes passed through.
TEST_F(LedgerkinTest, ValueRules) {
  // The values count upwards in document order, so a value that is skipped or shifted shows up
  // under the wrong key.
  const std::string eight =
      "<a>1</a><b>2</b><c>3</c><d>4</d><e>5</e><f>6</f><g>7</g><h>8</h>";
  // The first wanted value comes from head's first child and the other eight from body's children
  // in order. In the case with several bodies, the one before head ("X") and the second one after
  // it ("Y") are both passed over, as is head's second child "T".
  struct Case {
    const char* name;
    std::string xml;
    Values want;
  } cases[] = {
      {"a ninth child is ignored",
       "<r><head><x>S</x></head><body>" + eight + "<i>9</i></body></r>",
       {"S", "1", "2", "3", "4", "5", "6", "7", "8"}},
      {"children named for other keys land by position",
       "<r><head><POS_KEY>S</POS_KEY></head><body><POS_KEY>1</POS_KEY>"
       "<MCHT_NO>2</MCHT_NO><NET_KEY>3</NET_KEY><TERM_NO>4</TERM_NO><x>5</x>"
       "<KEY_SEQ>6</KEY_SEQ><POS_REF_NO>7</POS_REF_NO><MCHT_NAME>8</MCHT_NAME></body></r>",
       {"S", "1", "2", "3", "4", "5", "6", "7", "8"}},
      {"white space condensed",
       "<r><head><x>\n  S  N \t\r\n</x></head><body><a>  Corner \r\n\r\n   Shop\tLtd </a>"
       "<b>2</b><c>3</c><d>4</d><e>5</e><f>6</f><g>7</g><h>8</h></body></r>",
       {"S N", "Corner Shop Ltd", "2", "3", "4", "5", "6", "7", "8"}},
      {"references resolved, CDATA kept as is, bytes unchanged",
       "<r><head><x>A&amp;B &lt;&#65;&#x42;&gt;</x></head><body>"
       "<a><![CDATA[ two  spaces <raw> ]]></a><b>Caf\xC3\xA9</b><c>\xE9t\xE9</c>"
       "<d>x=y;z</d><e>[s]</e><f>\"q\"</f><g>7</g><h>8</h></body></r>",
       {"A&B <AB>", " two  spaces <raw> ", "Caf\xC3\xA9", "\xE9t\xE9", "x=y;z", "[s]",
        "\"q\"", "7", "8"}},
      {"root name, comments and other elements between head and body",
       "<!-- c --><any><body><a>X</a></body><head><x>S</x><y>T</y></head><!--c-->"
       "<other/><body>" + eight + "</body><body><a>Y</a></body></any>",
       {"S", "1", "2", "3", "4", "5", "6", "7", "8"}},
      {"an empty CDATA is an empty value",
       "<r><head><x><![CDATA[]]></x></head><body>" + eight + "</body></r>",
       {"", "1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string param = WriteParam(c.xml);
    ASSERT_EQ(0, Ledgerkin(param.c_str(), dir_.c_str(), "v.ini"));
    EXPECT_EQ(IniText(c.want), ReadFile(Path("v.ini")));
  }
}

TEST_F(LedgerkinTest, OutputDirectoryWithAndWithoutSeparator) {
  fs::create_directory(Path("sub"));
  // Convert adds a backslash for the first and last case and none for the two that already end in
  // a separator. On POSIX a backslash is an ordinary name character, so a path left unmapped would
  // create a file beside the scratch directory, and reading `where` would give an empty string.
  struct Case {
    std::string out_dir;
    const char* ini_name;
    std::string where;
  } cases[] = {
      {dir_, "a.ini", Path("a.ini")},
      {dir_ + "/", "b.ini", Path("b.ini")},
      {dir_ + "\\", "c.ini", Path("c.ini")},
      {dir_ + "\\sub", "d.ini", Path("sub/d.ini")},
  };
  const std::string param = WriteParam(Document());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out_dir + " + " + c.ini_name);
    ASSERT_EQ(0, Ledgerkin(param.c_str(), c.out_dir.c_str(), c.ini_name));
    EXPECT_EQ(IniText(), ReadFile(c.where));
  }
  EXPECT_EQ((std::set<std::string>{"param.txt", "a.ini", "b.ini", "c.ini", "sub"}),
            Listing());
}

// Every failure leaves nothing half-written: either no file was touched, or
// the older INI file is gone and no new one is there.
TEST_F(LedgerkinTest, FailuresLeaveNoHalfWrittenIni) {
  const std::string eight =
      "<a>1</a><b>2</b><c>3</c><d>4</d><e>5</e><f>6</f><g>7</g><h>8</h>";
  // Builds the regular shape around the part under test; cases that break the outer structure
  // spell out their whole document.
  const auto doc = [](const std::string& head, const std::string& body) {
    return "<r><head>" + head + "</head><body>" + body + "</body></r>";
  };
  // The flag older_ini_kept follows the point where Convert unlinks the old INI file, after
  // decoding and before parsing. Bad base64 (-9) therefore keeps it, while an empty parameter
  // file, which decodes successfully to an empty document, fails only at parsing (-10) and has
  // lost it. In the -9 cases the stray character alone is at fault: "PHI+" and "PC9yPg==" decode
  // to "<r>" and "</r>".
  struct Case {
    const char* name;
    std::string param_text;  // the file's bytes as they stand
    int want;
    bool older_ini_kept;
  } cases[] = {
      {"a blank in the base64 text", "PHI+ PC9yPg==", -9, true},
      {"a lone CR in the base64 text", "PHI+\rPC9yPg==", -9, true},
      {"an empty document", "", -10, false},
      {"a document that does not parse", EncodeBase64("<r><head>"), -10, false},
      {"no element at all", EncodeBase64("<!-- only a comment -->"), -11, false},
      {"no head", EncodeBase64("<r><Head><x>S</x></Head><body>" + eight + "</body></r>"),
       -12, false},
      {"head without children", EncodeBase64("<r><head/><body>" + eight + "</body></r>"),
       -13, false},
      {"head's first child is text", EncodeBase64(doc("S<x>S</x>", eight)), -13, false},
      {"head's first child is a comment", EncodeBase64(doc("<!--c--><x>S</x>", eight)),
       -13, false},
      {"serial number is an empty tag", EncodeBase64(doc("<x/>", eight)), -5, false},
      {"serial number holds a comment first", EncodeBase64(doc("<x><!--c-->S</x>", eight)),
       -5, false},
      {"no body", EncodeBase64("<r><head><x>S</x></head></r>"), -14, false},
      {"body only before head",
       EncodeBase64("<r><body>" + eight + "</body><head><x>S</x></head></r>"), -14, false},
      {"body with seven children",
       EncodeBase64(doc("<x>S</x>", "<a>1</a><b>2</b><c>3</c><d>4</d><e>5</e><f>6</f><g>7</g>")),
       -15, false},
      {"body's first child is a comment", EncodeBase64(doc("<x>S</x>", "<!--c-->" + eight)),
       -15, false},
      {"a body value is an empty tag",
       EncodeBase64(doc("<x>S</x>", "<a>1</a><b>2</b><c>3</c><d/><e>5</e><f>6</f><g>7</g><h>8</h>")),
       -5, false},
      {"a body value holds a comment before its text",
       EncodeBase64(doc("<x>S</x>", "<a>1</a><b><!--c-->2</b><c>3</c><d>4</d><e>5</e><f>6</f><g>7</g><h>8</h>")),
       -5, false},
      {"a body value holds another element",
       EncodeBase64(doc("<x>S</x>", "<a><v>1</v></a><b>2</b><c>3</c><d>4</d><e>5</e><f>6</f><g>7</g><h>8</h>")),
       -5, false},
      {"a line break in CDATA",
       EncodeBase64(doc("<x>S</x>", "<a>1</a><b>2</b><c>3</c><d>4</d><e>5</e><f>6</f><g><![CDATA[x\n[head]]]></g><h>8</h>")),
       -16, false},
      {"a line break by reference", EncodeBase64(doc("<x>S&#13;&#10;K=v</x>", eight)), -16,
       false},
      // TinyXML steps over a UTF-8 lead byte by its length, past the end of
      // a text that stops inside the sequence.
      {"a UTF-8 name cut off inside a character",
       EncodeBase64("<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><head><x\xe1"), -10, false},
      // TinyXML's parser recurses per level: these overflowed the stack.
      {"40,000 nested elements",
       EncodeBase64(Repeat("<a>", 40000) + Repeat("</a>", 40000), 76), -10, false},
      {"100,000 unclosed tags", EncodeBase64(Repeat("<a>", 100000), 76), -10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string param = WriteFile("param.txt", c.param_text);
    // Put back in each round, since most cases remove it; without it the listing check could not
    // tell a removed file from one that never existed.
    WriteFile("term.ini", "older");
    EXPECT_EQ(c.want, Ledgerkin(param.c_str(), dir_.c_str(), "term.ini"));
    if (c.older_ini_kept) {
      EXPECT_EQ("older", ReadFile(Path("term.ini")));
    } else {
      // One comparison shows that the older file is gone, that no new one replaced it and that no
      // staging file remains.
      EXPECT_EQ((std::set<std::string>{"param.txt"}), Listing());
    }
    // Removing a file that is already gone returns false without throwing, so this line serves
    // both outcomes.
    fs::remove(Path("term.ini"));
  }
}

TEST_F(LedgerkinTest, RefusesBadArgumentsAndPathsWithoutTouchingFiles) {
  const std::string param = WriteParam(Document());
  fs::create_directory(Path("pdir"));
  // A sentinel: cases that name term.ini must fail before Convert reaches its unlink, so the
  // content has to stay "older" throughout.
  WriteFile("term.ini", "older");
  // Joined paths of exactly 255 characters still work; one more is refused.
  const std::string out_255 = dir_ + "/" + std::string(255 - dir_.size() - 2 - 7, 'd');
  fs::create_directory(out_255);
  // out_255 is 247 characters long, so a separator and the seven of "tmp.xml" make exactly 255.
  // The INI name gets 255 - 247 - 1 = 7 characters, which brings its path to 255 as well.
  const std::string ini_255 = std::string(255 - out_255.size() - 1, 'i');
  // The table below stores only c_str() pointers, so these strings need names that outlive it.
  // Neither `none` nor out_256 is created: the first must be missing, and the second is refused by
  // length before any file is made. Its INI name "t" gives a path of only 250, so the temporary
  // path alone is over the limit.
  const std::string pdir = Path("pdir"), none = Path("none"), out_256 = out_255 + "x",
                    ini_256 = ini_255 + "x", sub = Path("sub"), escape = Path("escape.ini");
  fs::create_directory(sub);
  struct Case {
    const char* name;
    const char* param_path;
    const char* out_dir;
    const char* ini_name;
    int want;
  } cases[] = {
      {"null param_path", nullptr, dir_.c_str(), "term.ini", -1},
      {"null out_dir", param.c_str(), nullptr, "term.ini", -2},
      {"null ini_name", param.c_str(), dir_.c_str(), nullptr, -6},
      {"nothing at param_path", "/nonexistent/param.txt", dir_.c_str(), "term.ini", -3},
      {"param_path is a directory", pdir.c_str(), dir_.c_str(), "term.ini", -8},
      {"out_dir does not exist", param.c_str(), none.c_str(), "term.ini", -4},
      {"temporary path over 255", param.c_str(), out_256.c_str(), "t", -7},
      {"INI path over 255", param.c_str(), out_255.c_str(), ini_256.c_str(), -7},
      {"both paths at 255", param.c_str(), out_255.c_str(), ini_255.c_str(), 0},
      // The INI file goes into out_dir and nowhere else.
      {"ini_name climbs out with slashes", param.c_str(), sub.c_str(), "../escape.ini", -19},
      {"ini_name climbs out with backslashes", param.c_str(), sub.c_str(), "..\\..\\x.ini", -19},
      {"ini_name names a subdirectory", param.c_str(), dir_.c_str(), "pdir\\x.ini", -19},
      {"ini_name is an absolute path", param.c_str(), sub.c_str(), escape.c_str(), -19},
      {"ini_name is empty", param.c_str(), sub.c_str(), "", -19},
      {"ini_name is the directory", param.c_str(), sub.c_str(), ".", -19},
      {"ini_name is the parent", param.c_str(), sub.c_str(), "..", -19},
      {"a name with dots is a file name", param.c_str(), sub.c_str(), "..ini", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Ledgerkin(c.param_path, c.out_dir, c.ini_name));
    EXPECT_EQ("older", ReadFile(Path("term.ini")));
  }
  EXPECT_EQ(IniText(), ReadFile(out_255 + "/" + ini_255));
  // Only the dotted but plain name may have produced a file here; the names that tried to leave
  // the directory produced none.
  EXPECT_EQ((std::set<std::string>{"..ini"}), Names(sub));
  EXPECT_EQ((std::set<std::string>{}), Names(Path("pdir")));
  EXPECT_EQ(0u, Listing().count("escape.ini"));
}

// The decoded document is never reachable by name in out_dir, and the INI
// file that holds the keys is the owner's alone.
TEST_F(LedgerkinTest, KeepsTheDocumentAndTheKeysPrivate) {
  const std::string param = WriteParam(Document());
  WriteFile("victim", "untouched");
  // A link waits at the temporary file's base name. A converter that opened tmp.xml directly would
  // follow it and overwrite the victim; the real one adds a random suffix and creates the file
  // exclusively.
  fs::create_symlink(Path("victim"), Path("tmp.xml"));
  // The older file is made readable by others, so mode 0600 afterwards shows that its permissions
  // were not carried over.
  WriteFile("term.ini", "older");
  ::chmod(Path("term.ini").c_str(), 0644);
  // The umask belongs to the whole process, so it is restored right after the call, before an
  // assertion can leave the test.
  const mode_t old_umask = ::umask(022);
  const int result = Ledgerkin(param.c_str(), dir_.c_str(), "term.ini");
  ::umask(old_umask);
  ASSERT_EQ(0, result);
  EXPECT_EQ("untouched", ReadFile(Path("victim")));
  EXPECT_TRUE(fs::is_symlink(Path("tmp.xml")));
  struct stat st {};
  ASSERT_EQ(0, ::stat(Path("term.ini").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(IniText(), ReadFile(Path("term.ini")));
}

// Calls on the same out_dir at the same time each get their own document;
// calls on the same INI name leave one complete file, never a mixture.
TEST_F(LedgerkinTest, ConcurrentCallsOnOneDirectory) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<Values> values(kThreads, kSampleValues);
  std::vector<std::string> params;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's nine values end in its own number, so an INI file mixed from two documents
    // would match none of the expected texts.
    for (std::string& v : values[t]) v += "-" + std::to_string(t);
    params.push_back(WriteFile("p" + std::to_string(t), EncodeBase64(Document(values[t]), 64)));
  }
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the objects captured by
    // reference outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string own = "own" + std::to_string(t) + ".ini";
      for (int r = 0; r < kRounds; ++r) {
        // Only the thread's own file is compared here. Another thread may replace shared.ini at
        // any moment, so in the loop just its result code can be checked.
        if (Ledgerkin(params[t].c_str(), dir_.c_str(), own.c_str()) != 0 ||
            ReadFile(Path(own)) != IniText(values[t]) ||
            Ledgerkin(params[t].c_str(), dir_.c_str(), "shared.ini") != 0) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
  const std::string shared = ReadFile(Path("shared.ini"));
  bool whole = false;
  // Which rename came last is not known, so the text of any one thread is accepted, provided it is
  // complete.
  for (const Values& v : values) whole = whole || shared == IniText(v);
  EXPECT_TRUE(whole) << shared;
  // Four parameter files, four own INI files and the shared one make 9; a leftover staging file
  // would raise the count.
  EXPECT_EQ(kThreads * 2 + 1, static_cast<int>(Listing().size()));
}

TEST(LedgerkinLibraryTest, ExportsOnlyTheEntryPoint) {
  FILE* nm = ::popen("nm -D --defined-only '" LEDGERKIN_LIBRARY_PATH "'", "r");
  ASSERT_NE(nullptr, nm);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof(line), nm) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A defined symbol's line has three fields, address, type and name; lines with fewer are
    // skipped.
    if (fields >> address >> type >> name) names.insert(name);
  }
  // A non-zero exit status means nm itself failed, in which case the collected names would prove
  // nothing.
  ASSERT_EQ(0, ::pclose(nm));
  EXPECT_EQ((std::set<std::string>{"Ledgerkin"}), names);

  // RTLD_NOW resolves undefined functions while loading, so a missing dependency fails here rather
  // than at a first call. The lookup by plain name then works because the entry point has C
  // linkage.
  void* lib = ::dlopen(LEDGERKIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << ::dlerror();
  EXPECT_NE(nullptr, ::dlsym(lib, "Ledgerkin"));
  ::dlclose(lib);
}

}  // namespace
}  // namespace paramconv

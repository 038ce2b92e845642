// The minisign formats against Debian's minisign: its key and signature
// files read here, ours read by it, and a signature made here with its key
// identical to its own, byte for byte (Ed25519 signs deterministically).
#include "station/signing/minisign.h"

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"
#include "station/signing/testing/minisign_tool.h"

namespace station::signing {
namespace {

using platform::testing::ScratchDir;
using testing::RunMinisign;
using testing::ToolResult;

// Cheap enough for a test; the file carries its limits, so every reader
// derives with these.
constexpr KdfLimits kTestKdf = {32768, 1 << 20};

// EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in functions
// returning void.
SecretKey NewKey() {
  StatusOr<SecretKey> key = GenerateSecretKey();
  EXPECT_TRUE(key.ok()) << key.status().message();
  return *key;
}

// Writes `key` as name.pub and name.key (encrypted when `passphrase`).
void WriteKeyPair(const ScratchDir& dir, const std::string& name, const SecretKey& key,
                  const std::string_view* passphrase) {
  dir.Write(name + ".pub", FormatPublicKeyFile(key.Public()));
  StatusOr<std::string> secret = FormatSecretKeyFile(key, passphrase, kTestKdf);
  // A failed ASSERT leaves only this helper: the test is marked as failed but runs on, without the
  // .key file.
  ASSERT_TRUE(secret.ok()) << secret.status().message();
  dir.Write(name + ".key", *secret);
}

// Goes both ways with one key: reads minisign's files, signs the same message and compares whole
// files, then verifies minisign's own signature.
TEST(MinisignPeerTest, SignsWithMinisignsKeyExactlyAsMinisignDoes) {
  ScratchDir dir("hs-minisign");
  // -W makes an unencrypted key, which is why Unlock below can be given an empty passphrase.
  ASSERT_EQ(0, RunMinisign(dir, {"-G", "-W", "-p", "m.pub", "-s", "m.key"}).code);
  // 13 + 3000 + 1 = 3014 bytes, well over one 128-byte BLAKE2b block, so the prehash runs through
  // many blocks.
  const std::string message = "# a manifest\n" + std::string(3000, 'x') + "\n";
  dir.Write("msg", message);
  // Both comments are given because minisign's default trusted comment holds the time of signing,
  // and then the two files could not be equal.
  const ToolResult signed_by_tool = RunMinisign(
      dir, {"-S", "-s", "m.key", "-m", "msg", "-t", "package P, version V", "-c", "from a test"});
  ASSERT_EQ(0, signed_by_tool.code) << signed_by_tool.output;

  StatusOr<SecretKeyFile> file = SecretKeyFile::Parse(dir.Read("m.key"));
  ASSERT_TRUE(file.ok()) << file.status().message();
  EXPECT_FALSE(file->encrypted());
  StatusOr<SecretKey> key = file->Unlock("");
  ASSERT_TRUE(key.ok()) << key.status().message();
  StatusOr<PublicKey> pub = ParsePublicKey(dir.Read("m.pub"));
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  EXPECT_EQ(pub->id, key->Public().id);
  EXPECT_EQ(pub->key, key->Public().key);
  // The comment of minisign's public key file names the id as we show it.
  EXPECT_TRUE(dir.Read("m.pub").starts_with("untrusted comment: minisign public key " +
                                            KeyIdText(pub->id) + "\n"))
      << dir.Read("m.pub");

  // SignMessage takes the trusted comment before the untrusted one, the reverse of their order in
  // the file; swapped arguments would fail the comparison below.
  const std::string ours =
      FormatSignature(SignMessage(*key, message, "package P, version V", "from a test"));
  EXPECT_EQ(dir.Read("msg.minisig"), ours);

  StatusOr<Signature> theirs = ParseSignature(dir.Read("msg.minisig"));
  ASSERT_TRUE(theirs.ok()) << theirs.status().message();
  EXPECT_TRUE(theirs->prehashed);
  EXPECT_EQ("package P, version V", theirs->trusted_comment);
  EXPECT_TRUE(VerifySignature(*pub, *theirs, message).ok());
  // The comments and both signatures are unchanged here, so it is the extra byte, through the
  // digest, that makes this fail.
  EXPECT_FALSE(VerifySignature(*pub, *theirs, message + "!").ok());
}

TEST(MinisignPeerTest, MinisignTakesOurKeysAndSignatures) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "unencrypted");
    // A new directory for each round, so the second can't pass on files the first one left.
    ScratchDir dir("hs-minisign");
    const SecretKey key = NewKey();
    const std::string passphrase = "correct horse";
    const std::string_view phrase = passphrase;
    // A null pointer, not an empty passphrase, asks for an unencrypted key. `phrase` only views
    // `passphrase`, which lives to the end of the round.
    WriteKeyPair(dir, "ours", key, encrypted ? &phrase : nullptr);
    dir.Write("msg", "firmware manifest\n");

    // Our signature, verified by minisign with our public key.
    dir.Write("msg.minisig",
              FormatSignature(SignMessage(key, "firmware manifest\n", "signed here", "untrusted")));
    // No signature file is named, so minisign looks for msg.minisig beside the message.
    ToolResult verified = RunMinisign(dir, {"-V", "-p", "ours.pub", "-m", "msg"});
    EXPECT_EQ(0, verified.code) << verified.output;
    // minisign prints the trusted comment once it has verified, so finding it shows that the
    // comment was read as well as the signature.
    EXPECT_NE(std::string::npos, verified.output.find("signed here"));

    // minisign signs with our secret key; we verify what it made.
    std::vector<std::string> sign = {"-S", "-s", "ours.key", "-m", "msg", "-x", "tool.minisig"};
    // Tells minisign that the key has no password, matching the null passphrase above.
    if (!encrypted) sign.push_back("-W");
    ToolResult signed_by_tool = RunMinisign(dir, sign, passphrase + "\n");
    ASSERT_EQ(0, signed_by_tool.code) << signed_by_tool.output;
    StatusOr<Signature> theirs = ParseSignature(dir.Read("tool.minisig"));
    ASSERT_TRUE(theirs.ok()) << theirs.status().message();
    EXPECT_TRUE(VerifySignature(key.Public(), *theirs, "firmware manifest\n").ok());
  }
}

TEST(MinisignPeerTest, MinisignRefusesWhatWasChanged) {
  ScratchDir dir("hs-minisign");
  const SecretKey key = NewKey();
  WriteKeyPair(dir, "ours", key, nullptr);
  dir.Write("msg", "the bytes that were signed\n");
  dir.Write("msg.minisig",
            FormatSignature(SignMessage(key, "the bytes that were signed\n", "t", "u")));
  // The signature file stays as it was, and the new text has the same length with one letter in
  // another case, so only the content can give it away.
  dir.Write("msg", "the bytes that were Signed\n");
  EXPECT_NE(0, RunMinisign(dir, {"-V", "-p", "ours.pub", "-m", "msg"}).code);
}

TEST(SecretKeyFileTest, RoundTripsAndRefusesTheWrongPassphrase) {
  const SecretKey key = NewKey();
  const std::string_view phrase = "s3cret";
  // The limits are passed explicitly, since the default ones would take 1 GiB of memory for this
  // call and for each Unlock below.
  StatusOr<std::string> text = FormatSecretKeyFile(key, &phrase, kTestKdf);
  ASSERT_TRUE(text.ok());
  StatusOr<SecretKeyFile> file = SecretKeyFile::Parse(*text);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->encrypted());
  StatusOr<SecretKey> back = file->Unlock("s3cret");
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(key.id, back->id);
  EXPECT_EQ(key.key, back->key);
  // The key id is encrypted too: nothing of the key reads without the phrase.
  EXPECT_EQ(std::string::npos, text->find(FormatPublicKey(key.Public()).substr(3, 10)));
  // Differs by one trailing space: a passphrase is used as given, with nothing trimmed. The same
  // file object is unlocked again, which works because Unlock decrypts a copy.
  StatusOr<SecretKey> wrong = file->Unlock("s3cret ");
  ASSERT_FALSE(wrong.ok());
  // The exact text matters: decrypting with the wrong stream garbles the key's halves as well, and
  // this shows that the checksum's message comes first.
  EXPECT_EQ("wrong passphrase for the secret key", wrong.status().message());
}

// Flips a bit of the byte at `offset` of the file's base64 line: the
// base64 digit at offset * 4 / 3 holds the low bit it flips in that byte.
std::string FlipByte(const std::string& file_text, size_t offset) {
  // Skips the comment line, so digits are counted from the start of the base64.
  const size_t start = file_text.find('\n') + 1;
  const size_t end = file_text.find('\n', start);
  std::string line = file_text.substr(start, end - start);
  // Four digits hold three bytes. Offset 102 gives digit 136: byte 102 starts the 35th group of
  // three, and digit 136 starts the 35th group of four.
  const size_t digit = offset * 4 / 3;
  // The new digit always differs from the old one: 'A', or 'B' where 'A' already stood. The line
  // keeps its length and stays valid base64, so Parse accepts it and the damage is found in
  // Unlock.
  line[digit] = line[digit] == 'A' ? 'B' : 'A';
  return file_text.substr(0, start) + line + file_text.substr(end);
}

TEST(SecretKeyFileTest, RefusesDamagedAndForeignFiles) {
  const SecretKey key = NewKey();
  StatusOr<std::string> plain = FormatSecretKeyFile(key, nullptr);
  ASSERT_TRUE(plain.ok());
  // The first three texts fail in Parse and the two damaged ones in Unlock. Key byte 40 lies in
  // the public half, so that case breaks both the checksum and the match of the halves. Changing
  // the checksum leaves the key whole, so only the checksum can differ.
  struct Case {
    const char* what;
    std::string text;
    const char* want;  // a part of the message of Parse or Unlock
  } cases[] = {
      {"a public key", FormatPublicKeyFile(key.Public()), "not a minisign secret key"},
      {"one line", plain->substr(plain->find('\n') + 1), "not a minisign secret key"},
      {"not base64", plain->substr(0, plain->find('\n') + 1) + "RWQ!!!\n",
       "not a minisign secret key"},
      {"a damaged secret key", FlipByte(*plain, secret_key_layout::kKey + 40),
       "the secret key is damaged"},
      {"a damaged checksum", FlipByte(*plain, secret_key_layout::kChecksum + 3),
       "the secret key is damaged (its checksum differs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusOr<SecretKeyFile> file = SecretKeyFile::Parse(c.text);
    // Whichever step fails supplies the message, so a case needs to name only the text it expects.
    // The empty passphrase is ignored because these keys are unencrypted.
    const std::string message =
        file.ok() ? file->Unlock("").status().message() : file.status().message();
    EXPECT_NE(std::string::npos, message.find(c.want)) << message;
  }
}

TEST(PublicKeyTest, ReadsTheFileOrItsLineAlone) {
  const PublicKey key = NewKey().Public();
  // Three forms of one key: with its comment, alone without a line end, and alone with a CR and
  // line feed.
  for (const std::string& text :
       {FormatPublicKeyFile(key), FormatPublicKey(key), FormatPublicKey(key) + "\r\n"}) {
    StatusOr<PublicKey> back = ParsePublicKey(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(key.id, back->id);
    EXPECT_EQ(key.key, back->key);
  }
  const std::string line = FormatPublicKey(key);
  // In turn: no line at all; 40 digits, which are 30 bytes and not 42; three bytes too many; the
  // right length but an algorithm name that reads "ET" instead of "Ed"; and three lines, where the
  // first is no untrusted comment.
  for (const std::string& bad : {std::string(), line.substr(0, 40), line + "AAAA",
                                 "RV" + line.substr(2), "x\n" + line + "\n" + line}) {
    EXPECT_FALSE(ParsePublicKey(bad).ok()) << bad;
  }
}

TEST(KeyIdTest, TextIsMinisignsAndReadsBack) {
  // The text below reads these bytes from last to first, because the id is a little-endian number.
  const KeyId id = {0xb9, 0x55, 0x34, 0xac, 0xfa, 0xb8, 0xda, 0x8d};
  EXPECT_EQ("8DDAB8FAAC3455B9", KeyIdText(id));
  // The refused texts are empty, 17 digits long, ending in a letter past F, and prefixed with
  // "0x": the 'x' is no hex digit, though the length would do.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"8DDAB8FAAC3455B9", true},   {"8ddab8faac3455b9", true},  {"", false},
      {"8DDAB8FAAC3455B9A", false}, {"8DDAB8FAAC3455BG", false}, {"0x8DDAB8FA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StatusOr<KeyId> parsed = ParseKeyIdText(c.text);
    ASSERT_EQ(c.ok, parsed.ok());
    if (c.ok) {
      EXPECT_EQ(id, *parsed);
    }
  }
  // minisign leaves out leading zeros; either form reads back.
  const KeyId small = {0x34, 0x12, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ("1234", KeyIdText(small));
  EXPECT_EQ(small, *ParseKeyIdText("0000000000001234"));
  // An id of zero still gives one digit; an empty text would not read back.
  EXPECT_EQ("0", KeyIdText(KeyId{}));
}

// Changes the first match only. A missing `from` fails the test, so a case can't go on unnoticed
// with unchanged text, and the guard keeps replace from throwing on npos.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SignatureTest, RoundTripsAndRefusesDamage) {
  SecretKey key = NewKey();
  // With a random id the third and fourth digits would hold some of its bits, and the replacement
  // of "RUQA" below would not find its text.
  key.id = {0, 1, 2, 3, 4, 5, 6, 7};  // so the line starts "RUQA": "ED" and a zero byte
  const std::string text = FormatSignature(SignMessage(key, "m", "trusted text", "untrusted"));
  StatusOr<Signature> back = ParseSignature(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ("trusted text", back->trusted_comment);
  EXPECT_EQ("untrusted", back->untrusted_comment);
  EXPECT_TRUE(VerifySignature(key.Public(), *back, "m").ok());

  // The search needs the word after the prefix: "untrusted comment: " contains "trusted comment: "
  // too, but there the word that follows is "untrusted".
  const size_t third = text.find("trusted comment: trusted");
  // Cutting 20 characters takes the line feed and 19 digits off the last line, so there are still
  // four lines and its length is what fails. The changed trusted comment parses, and the message's
  // own signature still verifies, so only the global signature can refuse it.
  struct Case {
    const char* what;
    std::string text;
    const char* want;  // from ParseSignature, or else from VerifySignature
  } cases[] = {
      {"cut after two lines", text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
       "it has 2 lines, not 4"},
      {"cut inside the last line", text.substr(0, text.size() - 20),
       "a signature line is not 74 and 64 bytes in base64"},
      {"no trusted comment line",
       text.substr(0, third) + "comment: trusted text" + text.substr(text.find('\n', third)),
       "no \"trusted comment: \" line as its third line"},
      {"trusted comment changed",
       text.substr(0, third) + "trusted comment: trusted tex!" +
           text.substr(text.find('\n', third)),
       "the signature of the trusted comment does not match it"},
      {"unknown algorithm", Replaced(text, "\nRUQA", "\nRVgA"),  // "EX"
       "a minisign signature of an algorithm this program does not know"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusOr<Signature> parsed = ParseSignature(c.text);
    // A text that parses is then verified, so each case reports the first step that refuses it.
    const std::string message = parsed.ok() ? VerifySignature(key.Public(), *parsed, "m").message()
                                            : parsed.status().message();
    EXPECT_NE(std::string::npos, message.find(c.want)) << message;
  }
  // Another key with the same id does not verify it either.
  SecretKey other = NewKey();
  // With equal ids the comparison of ids passes, and the refusal has to come from the Ed25519
  // check itself.
  other.id = key.id;
  EXPECT_EQ("the signature does not match the signed file",
            VerifySignature(other.Public(), *back, "m").message());
}

}  // namespace
}  // namespace station::signing

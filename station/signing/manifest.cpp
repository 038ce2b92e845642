/*
 * Turns a Manifest into text and text into a Manifest. Parsing first bounds the whole text, then
 * cuts it at line feeds, compares the first line with the header itself and hands the later ones
 * in order to a single LineReader. That reader fills the Manifest directly and remembers a size
 * until the hash line that uses it, so Finish must follow the last line to catch a size left over.
 * The first error ends the parse, and the partly filled Manifest is dropped with it.
 */
#include "station/signing/manifest.h"

#include <charconv>
#include <unordered_set>

namespace station::signing {
namespace {

// A field's value follows its name and one blank; an empty value may lose
// the blank to an editor that trims lines.
constexpr std::string_view kPackageField = "# package:";
constexpr std::string_view kVersionField = "# version:";
constexpr std::string_view kGroupField = "# group:";
constexpr std::string_view kSizeField = "# size ";
// sha256sum's separator between digest and name in text mode, and the one
// it writes for binary mode (the same bytes on this system).
constexpr std::string_view kTextMode = "  ";
constexpr std::string_view kBinaryMode = " *";

// A field is a comment to sha256sum: only a line break would break it.
bool IsFieldText(std::string_view text) {
  // The length 3 is needed because the set holds a NUL, which would otherwise end the literal
  // after "\r".
  return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

std::optional<uint64_t> ParseSize(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Accepts one spelling per number. "1k" stops before the end, "-1" is no unsigned number, "007"
  // has leading zeros, and a value above 64 bits reports an error; "0" alone passes.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
      (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  return value;
}

// One line of a manifest, read into `out`; `size` carries a size line to
// the hash line after it.
class LineReader {
 public:
  explicit LineReader(Manifest* out) : out_(out) {}

  Status Read(std::string_view line) {
    // Only a hash line may follow a size line, so a second size line or a field in between is
    // refused here, before any prefix is looked at.
    if (pending_size_ && line.starts_with("#"))
      return Status::Error("a size line without its hash line");
    if (line.starts_with(kSizeField)) return Size(line.substr(kSizeField.size()));
    if (line.starts_with(kPackageField))
      return Field(line.substr(kPackageField.size()), &out_->package);
    if (line.starts_with(kVersionField))
      return Field(line.substr(kVersionField.size()), &out_->version);
    if (line.starts_with(kGroupField)) {
      // The group is added before its text is checked; a failure in Field ends the parse, so the
      // empty group never reaches a caller.
      out_->groups.emplace_back();
      return Field(line.substr(kGroupField.size()), &out_->groups.back());
    }
    if (line.starts_with("#"))
      return Status::Error("a comment this manifest version does not know");
    return Hash(line);
  }

  Status Finish() const {
    return pending_size_ ? Status::Error("a size line without its hash line") : Status::Ok();
  }

 private:
  Status Field(std::string_view value, std::string* field) {
    // Drops just the one blank FormatManifest adds, so a value that itself begins with a blank
    // survives the round trip.
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (!out_->entries.empty()) return Status::Error("a package field after the first file");
    if (!IsFieldText(value)) return Status::Error("a line break in a field");
    *field = value;
    return Status::Ok();
  }

  Status Size(std::string_view text) {
    const std::optional<uint64_t> size = ParseSize(text);
    if (!size) return Status::Error("\"" + std::string(text) + "\" is not a size in bytes");
    pending_size_ = size;
    return Status::Ok();
  }

  Status Hash(std::string_view line) {
    if (!pending_size_) return Status::Error("a hash line without a size line before it");
    const size_t digits = 2 * kSha256Bytes;
    // The min keeps substr from throwing on a line shorter than the digest; the mode is then empty
    // and matches neither separator.
    const std::string_view mode = line.substr(std::min(line.size(), digits), 2);
    const std::optional<Sha256Digest> digest = ParseHexDigest(line.substr(0, digits));
    if (!digest || (mode != kTextMode && mode != kBinaryMode)) {
      return Status::Error("not a line of sha256sum (64 hex digits, two blanks, a name)");
    }
    ManifestEntry entry;
    // Everything from the 67th character on is the name, so blanks inside or in front of it are
    // kept.
    entry.name = line.substr(digits + mode.size());
    entry.size = *pending_size_;
    entry.sha256 = *digest;
    // Used up here, so the next hash line needs a size line of its own.
    pending_size_.reset();
    if (!IsManifestName(entry.name)) {
      return Status::Error("a file name that is empty or holds a control character or backslash");
    }
    if (!names_.insert(entry.name).second) {
      return Status::Error("'" + entry.name + "' is listed twice");
    }
    // Tested before the push: entry number 65536 is still taken and the next one fails.
    if (out_->entries.size() == kMaxManifestEntries) {
      return Status::Error("more than " + std::to_string(kMaxManifestEntries) + " files");
    }
    out_->entries.push_back(std::move(entry));
    return Status::Ok();
  }

  // Not owned; it must outlive the reader.
  Manifest* out_;
  std::optional<uint64_t> pending_size_;
  std::unordered_set<std::string> names_;
};

}  // namespace

bool IsManifestName(std::string_view name) {
  if (name.empty()) return false;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, pass; as a signed char they would be
  // negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

std::string FormatManifest(const Manifest& manifest) {
  std::string text = std::string(kManifestHeader) + "\n";
  auto field = [&](std::string_view name, const std::string& value) {
    // An empty value gets no blank after the colon, giving "# package:", which the reader takes as
    // empty too.
    text += std::string(name) + (value.empty() ? "" : " " + value) + "\n";
  };
  field(kPackageField, manifest.package);
  field(kVersionField, manifest.version);
  for (const std::string& group : manifest.groups) field(kGroupField, group);
  for (const ManifestEntry& entry : manifest.entries) {
    text += std::string(kSizeField) + std::to_string(entry.size) + "\n";
    text += HexDigest(entry.sha256) + std::string(kTextMode) + entry.name + "\n";
  }
  return text;
}

StatusOr<Manifest> ParseManifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) {
    return Status::Error("the manifest is larger than " + std::to_string(kMaxManifestBytes) +
                         " bytes");
  }
  Manifest manifest;
  LineReader reader(&manifest);
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    // A text cut off in the middle of a line is refused here instead of being read with a
    // shortened name.
    if (end == std::string_view::npos) {
      return Status::Error("line " + std::to_string(number) + ": the last line has no line feed");
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // The comparison is exact, including the number at the header's end. A text with CRLF line
    // ends fails here already, since the "\r" stays on the line.
    Status status = number == 1 ? (line == kManifestHeader
                                       ? Status::Ok()
                                       : Status::Error("not a hollowstave package manifest"))
                                : reader.Read(line);
    if (!status.ok()) return status.Prefixed("line " + std::to_string(number) + ": ");
  }
  if (number == 0) return Status::Error("the manifest is empty");
  if (Status end = reader.Finish(); !end.ok()) return end.Prefixed("at its end: ");
  return manifest;
}

}  // namespace station::signing

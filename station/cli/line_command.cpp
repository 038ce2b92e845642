// `hollowstave line publish|retire|status`: the line's package set in its
// PostgreSQL database, and what its stations say of themselves.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/printable_text.h"
#include "station/cli/commands.h"
#include "station/common/db_uri.h"
#include "station/common/file_system.h"
#include "station/line/line_store.h"
#include "station/packages/packages.h"
#include "station/signing/sha256.h"
#include "station/signing/trust.h"

namespace station {
namespace {

constexpr const char* kUsage =
    "usage: hollowstave line publish ZIP --db URI --slot N [--stations PATTERN] [--key PUB]...\n"
    "       hollowstave line retire --db URI --slot N [--stations PATTERN]\n"
    "       hollowstave line status --db URI\n"
    "  publish     checks the package here (its signature with the --key public keys, a\n"
    "              key file or its RW... line; unsigned only where the line allows it),\n"
    "              stores it once in the line's database and puts it into slot N of\n"
    "              the stations whose caption matches PATTERN (default *: all), in one\n"
    "              transaction; the stations with line_sync=1 install it between runs\n"
    "  retire      takes slot N of PATTERN's stations out of the package set\n"
    "  status      the package set, and every station: online or not, its load, and\n"
    "              whether it runs the set published for it\n"
    "exit codes: 0 done, 1 refused or failed, 2 bad arguments\n";

struct Options {
  std::string verb;
  std::string zip;
  std::string db;
  std::optional<int> slot;
  std::string stations = "*";
  std::vector<std::string> keys;
};

std::optional<Options> Parse(const Args& args, std::string* error) {
  Options o;
  if (args.empty()) {
    *error = "give publish, retire or status";
    return std::nullopt;
  }
  o.verb = args[0];
  if (o.verb != "publish" && o.verb != "retire" && o.verb != "status") {
    *error = "unknown line command '" + o.verb + "'";
    return std::nullopt;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--db" || a == "--slot" || a == "--stations" || a == "--key") {
      if (!has_value) {
        *error = a + " takes a value";
        return std::nullopt;
      }
      const std::string& v = args[++i];
      if (a == "--db") {
        if (!IsDatabaseUri(v)) {
          *error = "--db takes a postgresql:// URI";
          return std::nullopt;
        }
        o.db = v;
      } else if (a == "--slot") {
        const bool digits =
            !v.empty() && v.size() <= 2 && v.find_first_not_of("0123456789") == std::string::npos;
        const int slot = digits ? std::atoi(v.c_str()) : -1;
        if (slot < kFirstSlot || slot > kLastSlot) {
          *error =
              "--slot takes " + std::to_string(kFirstSlot) + " to " + std::to_string(kLastSlot);
          return std::nullopt;
        }
        o.slot = slot;
      } else if (a == "--stations") {
        if (v.empty()) {
          *error = "--stations takes a caption pattern (* for all)";
          return std::nullopt;
        }
        o.stations = v;
      } else {
        o.keys.push_back(v);
      }
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return std::nullopt;
    } else if (o.verb == "publish" && o.zip.empty()) {
      o.zip = a;
    } else {
      *error = "unexpected argument '" + platform::EscapeControls(a) + "'";
      return std::nullopt;
    }
  }
  if (o.db.empty())
    *error = "--db is needed";
  else if (o.verb == "publish" && o.zip.empty())
    *error = "publish: give the package zip";
  else if (o.verb != "status" && !o.slot)
    *error = o.verb + ": --slot is needed";
  else if (o.verb != "publish" && !o.keys.empty())
    *error = "--key is for publish";
  if (!error->empty()) return std::nullopt;
  return o;
}

// The zip's SHA-256 and size, read whole.
StatusOr<std::pair<std::string, int64_t>> HashFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Status::Error("cannot open " + path);
  signing::Sha256 hash;
  std::string buffer(kLinePackageChunk, '\0');
  int64_t size = 0;
  while (const size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get())) {
    hash.Update(buffer.data(), n);
    size += static_cast<int64_t>(n);
  }
  if (std::ferror(f.get())) return Status::Error("cannot read " + path);
  return std::make_pair(signing::HexDigest(hash.Finish()), size);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int Fail(const std::string& verb, const std::string& message) {
  std::fprintf(stderr, "hollowstave line %s: %s\n", verb.c_str(), message.c_str());
  return kExitFailure;
}

int Publish(const Options& o, LineConnection& db) {
  FileSystem& fs = FileSystem::Default();
  const StatusOr<std::string> allow = LineSetting(db, "allow_unsigned", "0");
  if (!allow.ok()) return Fail(o.verb, allow.status().message());
  std::vector<std::pair<std::string, std::string>> trusted;
  for (const std::string& key : o.keys) trusted.emplace_back(BaseName(key).substr(0, 40), key);
  const auto policy =
      signing::TrustPolicy::Make(*allow != "1", trusted, "", ".",
                                 [&fs](const std::string& path) { return fs.ReadFile(path); });
  if (!policy.ok()) return Fail(o.verb, policy.status().message());
  const auto hashed = HashFile(o.zip);
  if (!hashed.ok()) return Fail(o.verb, hashed.status().message());
  const char* tmp = std::getenv("TMPDIR");
  const auto checked = CheckPackageZip(fs, o.zip, *policy, tmp && *tmp ? tmp : "/tmp");
  if (!checked.ok()) {
    // The trust rules speak of a station's keys; here they are --key's.
    std::string why = checked.status().message();
    const std::string station_keys =
        "one of the station's trusted keys ([TRUSTED_KEYS] in station.ini)";
    if (const size_t at = why.find(station_keys); at != std::string::npos) {
      why.replace(at, station_keys.size(), "one of the --key public keys");
    }
    if (*allow != "1" && o.keys.empty()) {
      why += " (give the publisher's public key with --key; this line takes signed packages only)";
    }
    return Fail(o.verb, why);
  }
  const LinePackage package{hashed->first,
                            BaseName(o.zip),
                            hashed->second,
                            checked->manifest_sha256,
                            checked->signature.key_id,
                            checked->signature.trusted_comment};
  if (Status published = PublishPackage(db, o.zip, package, *o.slot, o.stations); !published) {
    return Fail(o.verb, published.message());
  }
  std::printf("published %s (sha256 %s, %s) into slot %d of stations '%s'\n",
              platform::EscapeControls(package.name).c_str(), ShortDigest(package.sha256).c_str(),
              DescribeSignature(checked->signature).c_str(), *o.slot,
              platform::EscapeControls(o.stations).c_str());
  return kExitOk;
}

int ShowStatus(LineConnection& db) {
  const auto set = ReadPackageSet(db);
  const auto packages = set.ok() ? ReadPackages(db) : set.status();
  const auto stations = packages.ok() ? ReadStations(db) : packages.status();
  if (!stations.ok()) return Fail("status", stations.status().message());
  std::printf("package set:%s\n", set->empty() ? " none published" : "");
  for (const SetEntry& e : *set) {
    const auto p = packages->find(e.package);
    const LinePackage info = p == packages->end() ? LinePackage{} : p->second;
    std::printf("  slot %d  stations '%s'  %s  sha256 %s  %s\n", e.slot,
                platform::EscapeControls(e.stations).c_str(),
                platform::EscapeControls(info.name).c_str(), ShortDigest(e.package).c_str(),
                info.signer.empty() ? "not signed"
                                    : ("signed by key " + info.signer + ": \"" +
                                       platform::EscapeControls(info.trusted_comment) + "\"")
                                          .c_str());
  }
  std::printf("stations:%s\n", stations->empty() ? " none seen" : "");
  for (const StationRow& s : *stations) {
    const std::string published = SetDigest(SetFor(*set, s.beat.station));
    const bool matches = published == s.beat.set_digest;
    std::printf(
        "  %s@%s  %s  version %s  ports %d, %d busy  records pending %lld  set %s %s\n",
        platform::EscapeControls(s.beat.station).c_str(),
        platform::EscapeControls(s.beat.host).c_str(),
        s.online ? "online" : ("offline since " + s.last_seen).c_str(),
        platform::EscapeControls(s.beat.version).c_str(), s.beat.ports, s.beat.busy_ports,
        static_cast<long long>(s.beat.pending_records), ShortDigest(s.beat.set_digest).c_str(),
        matches ? "(the published one)" : ("(published: " + ShortDigest(published) + ")").c_str());
    if (!s.beat.rollout.empty()) {
      std::printf("    last rollout: %s\n", platform::EscapeControls(s.beat.rollout).c_str());
    }
  }
  return kExitOk;
}

}  // namespace

int LineCommand(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  std::string error;
  const std::optional<Options> o = Parse(args, &error);
  if (!o) {
    std::fprintf(stderr, "hollowstave line: %s\n%s", error.c_str(), kUsage);
    return kExitUsage;
  }
  auto db = LineConnection::Connect(o->db);
  if (!db.ok()) return Fail(o->verb, db.status().message());
  if (o->verb == "publish") return Publish(*o, **db);
  if (o->verb == "status") return ShowStatus(**db);
  if (Status retired = RetirePackage(**db, *o->slot, o->stations); !retired) {
    return Fail(o->verb, retired.message());
  }
  std::printf("retired slot %d of stations '%s'\n", *o->slot,
              platform::EscapeControls(o->stations).c_str());
  return kExitOk;
}

}  // namespace station

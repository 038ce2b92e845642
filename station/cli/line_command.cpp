// `hollowstave line publish|retire|status`: the line's package set in its
// PostgreSQL database, and what its stations say of themselves.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/printable_text.h"
#include "station/cli/commands.h"
#include "station/common/db_uri.h"
#include "station/common/file_system.h"
#include "station/common/clock.h"
#include "station/common/web_address.h"
#include "station/line/line_store.h"
#include "station/line/line_view.h"
#include "station/packages/packages.h"
#include "station/signing/sha256.h"
#include "station/signing/trust.h"
#include "station/web/line_page.h"

namespace station {
namespace {

// Runs the four line verbs against the line's database. Parse turns the arguments into one Options
// value and refuses combinations that do not fit the verb, so the functions behind it can use the
// slot and the web address without asking whether they are set. Publish, retire and status share
// one connection opened in LineCommand and end after one piece of work. Serve opens none there: it
// starts a web page and a watch that feeds it, and stays until a signal comes.
constexpr const char* kUsage =
    "usage: hollowstave line publish ZIP --db URI --slot N [--stations PATTERN] [--key PUB]...\n"
    "       hollowstave line retire --db URI --slot N [--stations PATTERN]\n"
    "       hollowstave line status --db URI [--json]\n"
    "       hollowstave line serve --db URI --web HOST:PORT [--token-file FILE]\n"
    "  publish     checks the package here (its signature with the --key public keys, a\n"
    "              key file or its RW... line; unsigned only where the line allows it),\n"
    "              stores it once in the line's database and puts it into slot N of\n"
    "              the stations whose caption matches PATTERN (default *: all), in one\n"
    "              transaction; the stations with line_sync=1 install it between runs\n"
    "  retire      takes slot N of PATTERN's stations out of the package set\n"
    "  status      the package set, and every station: online or not, its load,\n"
    "              whether it runs the set published for it, and its first-pass yield\n"
    "              today; the line's yield per hour and its failures (--json: as the\n"
    "              line view's /api/line serves them)\n"
    "  serve       the line view: one live page for the whole line at HOST:PORT, with\n"
    "              its JSON at /api/line; an address beyond this machine needs the\n"
    "              access token, the first line of FILE (docs/line.md)\n"
    "exit codes: 0 done, 1 refused or failed, 2 bad arguments\n";

// The arguments of every verb in one place. The optional members tell "not given" from a value,
// which the checks at the end of Parse depend on; zip, db and token_file use the empty string for
// that. The pattern starts as "*", so leaving out --stations means all stations.
struct Options {
  std::string verb;
  std::string zip;
  std::string db;
  std::optional<int> slot;
  std::string stations = "*";
  std::vector<std::string> keys;
  bool json = false;
  std::optional<WebAddress> web;
  std::string token_file;
};

// `error` must be empty on entry: the checks at the end write to it only when something is wrong,
// and its being empty is what lets the result through.
std::optional<Options> Parse(const Args& args, std::string* error) {
  Options o;
  if (args.empty()) {
    *error = "give publish, retire or status";
    return std::nullopt;
  }
  o.verb = args[0];
  if (o.verb != "publish" && o.verb != "retire" && o.verb != "status" && o.verb != "serve") {
    *error = "unknown line command '" + o.verb + "'";
    return std::nullopt;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--json") {
      o.json = true;
    } else if (a == "--db" || a == "--slot" || a == "--stations" || a == "--key" || a == "--web" ||
               a == "--token-file") {
      if (!has_value) {
        *error = a + " takes a value";
        return std::nullopt;
      }
      // The next argument is the value whatever it looks like, so `--db --json` is refused as a
      // bad URI and does not switch on JSON.
      const std::string& v = args[++i];
      if (a == "--db") {
        if (!IsDatabaseUri(v)) {
          *error = "--db takes a postgresql:// URI";
          return std::nullopt;
        }
        o.db = v;
      } else if (a == "--slot") {
        // Two digits at most keep atoi far from overflow and shut out signs and blanks. "07" is
        // slot 7; "+7", "007" and an empty value become -1 and fail the range test below.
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
      } else if (a == "--web") {
        // Parsed here so that a malformed address is a bad argument, exit code 2, before any page
        // is started.
        auto address = ParseWebAddress(v);
        if (!address.ok()) {
          *error = "--web: " + address.status().message();
          return std::nullopt;
        }
        o.web = *address;
      } else if (a == "--token-file") {
        o.token_file = v;
      } else {
        // The one option that adds up: each --key joins the list, while a repeated --db, --slot or
        // --stations replaces the earlier value.
        o.keys.push_back(v);
      }
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return std::nullopt;
    } else if (o.verb == "publish" && o.zip.empty()) {
      // Only publish takes a bare argument, and only one. A second one, or any given to the other
      // verbs, is refused below.
      o.zip = a;
    } else {
      *error = "unexpected argument '" + platform::EscapeControls(a) + "'";
      return std::nullopt;
    }
  }
  // One chain, so one message: what is missing is reported before what does not belong. `retire
  // --db URI --key K` is told that --slot is needed, and only with a slot that --key is for
  // publish. These checks wait for the end of the loop because the options may come in any order.
  if (o.db.empty())
    *error = "--db is needed";
  else if (o.verb == "publish" && o.zip.empty())
    *error = "publish: give the package zip";
  else if ((o.verb == "publish" || o.verb == "retire") && !o.slot)
    *error = o.verb + ": --slot is needed";
  else if (o.verb == "serve" && !o.web)
    *error = "serve: --web HOST:PORT is needed";
  else if (o.verb != "serve" && (o.web || !o.token_file.empty()))
    *error = "--web and --token-file are for serve";
  else if (o.verb != "status" && o.json)
    *error = "--json is for status";
  else if ((o.verb == "status" || o.verb == "serve") && (o.slot || !o.keys.empty()))
    *error = o.verb + " takes no --slot or --key";
  else if (o.verb == "retire" && !o.keys.empty())
    *error = "--key is for publish";
  if (!error->empty()) return std::nullopt;
  return o;
}

// The zip's SHA-256 and size, read whole.
StatusOr<std::pair<std::string, int64_t>> HashFile(const std::string& path) {
  // The pointer closes the file on every return below. When fopen fails it holds null, and
  // unique_ptr does not call fclose for null.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Status::Error("cannot open " + path);
  signing::Sha256 hash;
  std::string buffer(kLinePackageChunk, '\0');
  int64_t size = 0;
  // fread gives 0 both at the end of the file and on an error, so the loop cannot tell them apart;
  // ferror below does. Without that test, a file that broke off halfway would get a digest and a
  // size as if it were whole. An empty file passes, with size 0.
  while (const size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get())) {
    hash.Update(buffer.data(), n);
    size += static_cast<int64_t>(n);
  }
  if (std::ferror(f.get())) return Status::Error("cannot read " + path);
  return std::make_pair(signing::HexDigest(hash.Finish()), size);
}

// Path up to the last slash removed: "out/fw.zip" gives "fw.zip". Used for the package's stored
// name and for naming the keys.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The verb goes into the message, so that the user sees which line command failed.
int Fail(const std::string& verb, const std::string& message) {
  std::fprintf(stderr, "hollowstave line %s: %s\n", verb.c_str(), message.c_str());
  return kExitFailure;
}

// Works from the cheap to the final: the line's own rule on unsigned packages, the keys, the
// file's digest, the check of the package, and only then the database. Each step returns on
// failure, so PublishPackage is reached only with a package that passed CheckPackageZip under this
// line's policy.
int Publish(const Options& o, LineConnection& db) {
  FileSystem& fs = FileSystem::Default();
  // A line that has no such setting counts as "0", so signatures are required unless someone has
  // set it otherwise.
  const StatusOr<std::string> allow = LineSetting(db, "allow_unsigned", "0");
  if (!allow.ok()) return Fail(o.verb, allow.status().message());
  std::vector<std::pair<std::string, std::string>> trusted;
  // Each key needs a name beside its value. It is the last part of the argument, cut to 40 bytes;
  // the second member keeps the argument whole, be it a file or the key line itself.
  for (const std::string& key : o.keys) trusted.emplace_back(BaseName(key).substr(0, 40), key);
  const auto policy =
      signing::TrustPolicy::Make(*allow != "1", trusted, "", ".",
                                 [&fs](const std::string& path) { return fs.ReadFile(path); });
  if (!policy.ok()) return Fail(o.verb, policy.status().message());
  const auto hashed = HashFile(o.zip);
  if (!hashed.ok()) return Fail(o.verb, hashed.status().message());
  // TMPDIR set to an empty string is treated like TMPDIR not set, and /tmp is used.
  const char* tmp = std::getenv("TMPDIR");
  const auto checked = CheckPackageZip(fs, o.zip, *policy, tmp && *tmp ? tmp : "/tmp");
  if (!checked.ok()) {
    // The trust rules speak of a station's keys; here they are --key's.
    std::string why = checked.status().message();
    const std::string station_keys =
        "one of the station's trusted keys ([TRUSTED_KEYS] in station.ini)";
    // Matches the exact wording of the message. If the phrase is not in it, the message is printed
    // unchanged, so a change of wording there has to be repeated here.
    if (const size_t at = why.find(station_keys); at != std::string::npos) {
      why.replace(at, station_keys.size(), "one of the --key public keys");
    }
    // The hint is added only where it can help: the line wants signatures and no key was given.
    if (*allow != "1" && o.keys.empty()) {
      why += " (give the publisher's public key with --key; this line takes signed packages only)";
    }
    return Fail(o.verb, why);
  }
  // The digest comes first because it identifies the package: ShowStatus looks up the entries of
  // the package set by it. The manifest digest and the signature are taken from the check, not
  // from the file again.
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

// For 47 passed of 50 at 94 percent the text is "47 of 50 (94.0%)". A tally without units gets
// words instead, since a percentage of nothing would read like a result.
std::string Percent(const YieldTally& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%d of %d (%.1f%%)", t.passed, t.units, t.Percent());
  return t.units ? text : "no units";
}

int ShowStatus(const Options& o, LineConnection& db) {
  // Read once and used for both ends of the period, so that the day's start and its end belong to
  // the same day even around midnight.
  const int64_t now = WallMs();
  const auto figures = ReadLineFigures(db, StartOfLocalDay(now), now);
  if (!figures.ok()) return Fail("status", figures.status().message());
  if (o.json) {
    // The replace handler puts a substitute character where a text is not valid UTF-8. By default
    // dump() throws on such a byte, and one odd station name would cost the whole output.
    std::printf("%s\n", LineFiguresJson(*figures)
                            .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                            .c_str());
    return kExitOk;
  }
  const LineFigures& f = *figures;
  std::printf("package set:%s\n", f.set.empty() ? " none published" : "");
  for (const SetEntry& e : f.set) {
    // The set names packages by digest and the details are kept in a map of their own. An entry
    // whose details are not there is still listed, with its slot, pattern and digest and an empty
    // name.
    const auto p = f.packages.find(e.package);
    const LinePackage info = p == f.packages.end() ? LinePackage{} : p->second;
    std::printf("  slot %d  stations '%s'  %s  sha256 %s  %s\n", e.slot,
                platform::EscapeControls(e.stations).c_str(),
                platform::EscapeControls(info.name).c_str(), ShortDigest(e.package).c_str(),
                info.signer.empty() ? "not signed"
                                    : ("signed by key " + info.signer + ": \"" +
                                       platform::EscapeControls(info.trusted_comment) + "\"")
                                          .c_str());
  }
  std::printf("stations:%s\n", f.stations.empty() ? " none seen" : "");
  for (const StationFigures& s : f.stations) {
    // These texts were written by other machines. They go through EscapeControls before printing,
    // because a control character in a name could break the line or upset the terminal.
    const Heartbeat& b = s.row.beat;
    const std::string name =
        platform::EscapeControls(b.station) + "@" + platform::EscapeControls(b.host);
    // A station without a heartbeat has no load, version or set to show, so its line holds just
    // the name and the yield, and the rest of the loop is skipped.
    if (!s.seen) {
      std::printf("  %s  no heartbeat  first-pass yield today %s\n", name.c_str(),
                  Percent(s.yield).c_str());
      continue;
    }
    // Offline is tested first, because the busy count of a station that is gone is only its last
    // word. An online station with 3 of 8 ports busy reads "online, flashing 3 of 8"; with none
    // busy, just "online".
    const std::string state =
        !s.row.online         ? "offline since " + s.row.last_seen
        : b.busy_ports > 0 ? "online, flashing " + std::to_string(b.busy_ports) + " of " +
                                 std::to_string(b.ports)
                           : std::string("online");
    // When the station does not match, the published digest is printed next to its own, so both
    // can be compared. The cast makes the count fit %lld whatever integer type the field has.
    std::printf(
        "  %s  %s  version %s  ports %d, %d busy  records pending %lld  set %s %s\n", name.c_str(),
        state.c_str(), platform::EscapeControls(b.version).c_str(), b.ports, b.busy_ports,
        static_cast<long long>(b.pending_records), ShortDigest(b.set_digest).c_str(),
        s.Matches() ? "(the published one)" : ("(published: " + ShortDigest(s.published) + ")").c_str());
    if (!b.rollout.empty()) {
      std::printf("    last rollout: %s\n", platform::EscapeControls(b.rollout).c_str());
    }
    std::printf("    first-pass yield today %s, %d runs\n", Percent(s.yield).c_str(), s.runs);
  }
  // Two yields side by side: the first-pass figure from Percent, and the final one from
  // passed_final over the same number of units.
  std::printf("line today (since %s): first-pass yield %s, final %d of %d, %zu runs\n",
              LocalIsoMinute(f.since_ms).c_str(), Percent(f.line.total).c_str(),
              f.line.total.passed_final, f.line.total.units, f.line.runs);
  for (const auto& [hour, t] : f.hours) {
    std::printf("  hour %s  units %d  first-pass yield %s\n", hour.c_str(), t.units,
                Percent(t).c_str());
  }
  // The heading appears only when there is something to list. Each line puts the count first, five
  // wide, so that the numbers line up.
  if (!f.line.failures.empty()) {
    std::printf("failures today (%zu texts):\n", f.line.failure_texts);
    for (const auto& [count, text] : f.line.failures) {
      std::printf("  %5d  %s\n", count, platform::EscapeControls(text).c_str());
    }
  }
  return kExitOk;
}

// Until SIGINT or SIGTERM: the page shows what the watch reads.
int Serve(const Options& o) {
  std::string token;
  if (!o.token_file.empty()) {
    auto text = FileSystem::Default().ReadFile(o.token_file);
    if (!text.ok()) return Fail("serve", "--token-file: " + text.status().message());
    // Cutting at either \r or \n also serves files with Windows line ends. A file without a line
    // end is taken whole, because npos as a length means all of it.
    token = text->substr(0, text->find_first_of("\r\n"));
    // An empty first line is an error, not "no token": otherwise a damaged file would start a page
    // open to everyone on a local address.
    if (token.empty()) return Fail("serve", "--token-file: " + o.token_file + " holds no token");
  }
  // Checked before the page starts, so an address beyond this machine is never opened without a
  // token.
  if (token.empty() && WebHostNeedsToken(o.web->host)) {
    return Fail("serve", "--web " + o.web->ToString() +
                             ": an address other than 127.0.0.1 or ::1 needs --token-file");
  }
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM}) sigaddset(&signals, sig);
  // Blocked before any thread starts, so that every thread leaves them to
  // the wait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  LinePageOptions options;
  options.address = *o.web;
  options.token = token;
  // The page comes up before the watch, because the watch's callbacks write into it. An address
  // that cannot be used therefore ends the command before the database is asked.
  auto page = LinePage::Start(std::move(options));
  if (!page.ok()) {
    return Fail("serve", "--web " + o.web->ToString() + ": " + page.status().message());
  }
  // The callbacks below keep this reference. It stays good because `watch` is declared after
  // `page`, and locals are destroyed in reverse order, so the watch goes first. Swapping the two
  // would let a callback reach a page that is gone.
  LinePage& shown = **page;
  // The first callback shows new figures, the second reports trouble. The page is told each time,
  // but stderr gets a line only when the text differs from the last one, so a database that stays
  // away does not fill the log. `said` holds that last text inside the lambda, which has to be
  // mutable for it.
  auto watch = LineWatch::Start(
      o.db, {[&shown](const nlohmann::json& figures) { shown.Show(figures); },
             [&shown, said = std::string()](const std::string& why) mutable {
               shown.Trouble(why);
               if (why != said) std::fprintf(stderr, "hollowstave line serve: %s\n", why.c_str());
               said = why;
             }});
  if (!watch.ok()) return Fail("serve", watch.status().message());
  std::printf("line view at %s\n", shown.url().c_str());
  // The wait below can last for days. With stdout going to a pipe or a file, the address would sit
  // in the buffer until the program ends.
  std::fflush(stdout);
  int sig = 0;
  // Takes a signal that is blocked above, so no handler runs and the function returns normally,
  // which lets the destructors of the watch and the page do their work.
  sigwait(&signals, &sig);
  return kExitOk;
}

}  // namespace

// Help is recognised only as the sole argument. Anything else goes through Parse, whose message is
// printed with the usage. Failures after that are reported by Fail with exit code 1, so 2 is left
// to bad arguments.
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
  // The view connects itself, and again whenever the database comes back.
  if (o->verb == "serve") return Serve(*o);
  auto db = LineConnection::Connect(o->db);
  if (!db.ok()) return Fail(o->verb, db.status().message());
  if (o->verb == "publish") return Publish(*o, **db);
  if (o->verb == "status") return ShowStatus(*o, **db);
  // What remains is retire, because Parse lets no other verb through; it has also made sure that
  // the slot is set.
  if (Status retired = RetirePackage(**db, *o->slot, o->stations); !retired) {
    return Fail(o->verb, retired.message());
  }
  std::printf("retired slot %d of stations '%s'\n", *o->slot,
              platform::EscapeControls(o->stations).c_str());
  return kExitOk;
}

}  // namespace station

// hs-station: publishes a station window under a caption and prints every
// notification that workers send to it as JSON lines.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/runtime_dir.h"
#include "platform/station_wire.h"
#include "tools/station/json_line_printer.h"
#include "tools/station/station_options.h"
#include "platform/station_server.h"

namespace {

// Runs one station from the command line to its end: parse the options, open the output, publish,
// then serve until a signal or the time limit. The signal handler reaches the server through this
// pointer, which is set only while the server exists. The exit status is 2 for a bad command line,
// 1 when the output or the station cannot be set up, and 0 otherwise.
platform::StationServer* g_server = nullptr;

extern "C" void OnStopSignal(int) {
  if (g_server != nullptr) g_server->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(station::kUsage, stdout);
    return 0;
  }
  std::string error;
  const auto options = station::ParseOptions(args, &error);
  if (!options) {
    std::fprintf(stderr, "hs-station: %s\n%s", error.c_str(), station::kUsage);
    return 2;
  }

  std::FILE* out = stdout;
  if (!options->output.empty()) {
    // Opened before the station is published, so a bad path fails before any worker can find the
    // station. An existing file is emptied.
    out = std::fopen(options->output.c_str(), "w");
    if (out == nullptr) {
      std::perror(("hs-station: " + options->output).c_str());
      return 1;
    }
  }
  const std::string directory = options->directory.empty()
                                    ? platform::RuntimeFolderFromEnvironment(
                                          platform::RuntimeFolder::kStations)
                                    : options->directory;
  const platform::AnswerPolicy policy{options->answer, options->answer_delay_ms, options->hang};
  auto server = platform::StationServer::Publish(directory, options->caption, policy, &error);
  if (!server) {
    std::fprintf(stderr, "hs-station: %s\n", error.c_str());
    return 1;
  }

  // Set before the handlers are installed, so the first signal they catch already finds the
  // server.
  g_server = server.get();
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a peer that has gone then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<std::chrono::steady_clock::time_point> until;
  if (options->exit_after_s) {
    until = std::chrono::steady_clock::now() + std::chrono::seconds(*options->exit_after_s);
  }
  station::JsonLinePrinter printer(out);
  server->Run(printer, until);
  // Cleared before the server is destroyed, so a late signal finds null and not a dead object.
  g_server = nullptr;
  server.reset();
  if (out != stdout) std::fclose(out);
  return 0;
}

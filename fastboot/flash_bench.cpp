// FlashImage of 1 GiB image files to the device simulator over its Unix
// socket: a plain image within the device's limit, and a raw image (a third
// of it zeros) sent as sparse pieces under a 256 MiB limit. Run beside
// BM_RawSocketFraming of this binary, the raw socket throughput. The images
// are written once per run under $TMPDIR and removed at exit.
#include <benchmark/benchmark.h>
#include <android/sparse/sparse.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fastboot/bench_cost.h"
#include "fastboot/client_state.h"
#include "fastboot/devsim_child.h"
#include "fastboot/flash_image.h"
#include "fastboot/usb_driver.h"
#include "fastboot/usb_transport.h"

extern char** environ;

namespace {

constexpr size_t kMiB = 1048576;
constexpr size_t kImageMiB = 1024;

// A scratch folder with the two images and a device directory.
class Workspace {
 public:
  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/hs-flashbench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::filesystem::create_directory(root_ + "/devices");
    std::filesystem::permissions(root_ + "/devices", std::filesystem::perms::owner_all);
    // Random data that differs from MiB to MiB, so that neither libsparse
    // nor anything below finds repeats; every third MiB of the sparse
    // image is zeros.
    std::vector<uint64_t> block(kMiB / 8);
    std::mt19937_64 random(1750);
    for (uint64_t& word : block) word = random();
    std::FILE* plain = std::fopen(PlainImage().c_str(), "wb");
    std::FILE* sparse = std::fopen(SparseImage().c_str(), "wb");
    const std::vector<char> zeros(kMiB, 0);
    for (size_t mib = 0; mib < kImageMiB; ++mib) {
      for (uint64_t& word : block) word ^= mib * 0x9E3779B97F4A7C15ull;
      std::fwrite(block.data(), 1, kMiB, plain);
      std::fwrite(mib % 3 == 2 ? zeros.data() : reinterpret_cast<const char*>(block.data()),
                  1, kMiB, sparse);
    }
    std::fclose(plain);
    std::fclose(sparse);
  }
  ~Workspace() {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  bool ok() const { return !root_.empty(); }
  std::string PlainImage() const { return root_ + "/plain.img"; }
  std::string SparseImage() const { return root_ + "/raw_for_sparse.img"; }
  std::string DeviceDir() const { return root_ + "/devices"; }

 private:
  std::string root_;
};

Workspace& Images() {
  static Workspace workspace;
  return workspace;
}

// hs-devsim discarding what it receives, started without the memory
// profiler's preload so that only this process is measured.
class Simulator {
 public:
  Simulator(const std::string& device_dir, const std::string& limit) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env_.push_back(*e);
    }
    env_.push_back(nullptr);
    path_ = child_.Start(
        {HS_DEVSIM_PATH, "--device-dir", device_dir, "--discard", "--max-download", limit}, "",
        env_.data());
  }
  const std::string& path() const { return path_; }
  pid_t pid() const { return child_.pid(); }

 private:
  std::vector<char*> env_;
  fastboot::testing::DevsimChild child_;
  std::string path_;
};

// The bytes the sparse pieces of `path` put on the wire under `limit`, as
// the flash makes them.
int64_t SparseWireBytes(const std::string& path, unsigned int limit) {
  fastboot::ClientState& client = fastboot::State();
  client.Reset();
  client.download_limit = limit;  // as if the device had answered
  const int fd = ::open(path.c_str(), O_RDONLY);
  int64_t total = 0;
  fastboot::ImageBuffer buffer;
  if (fastboot::LoadImageBuffer(fastboot::State(), nullptr, fd, &buffer) != 0) {
    ::close(fd);
  } else {
    for (sparse_file* piece = buffer.NextPiece(); piece != nullptr; piece = buffer.NextPiece()) {
      total += sparse_file_len(piece, true, false);
    }
  }
  client.Reset();
  return total;
}

void FlashBenchmark(benchmark::State& state, const std::string& image, const char* limit) {
  Workspace& images = Images();
  if (!images.ok()) {
    state.SkipWithError("cannot write the images");
    return;
  }
  ::setenv("HOLLOWSTAVE_DEVICE_DIR", images.DeviceDir().c_str(), 1);
  Simulator simulator(images.DeviceDir(), limit);
  fastboot::ClientState& client = fastboot::State();
  client.Reset();
  std::FILE* null_out = std::fopen("/dev/null", "w");
  client.console_out = null_out;
  client.console_err = null_out;
  fastboot::UsbHandle* handle =
      fastboot::OpenUsbByName(fastboot::State(), fastboot::WidenPath(simulator.path()).c_str());
  if (handle == nullptr) {
    state.SkipWithError("cannot open the simulator");
  } else {
    const fastboot::bench::CostMeter cost(simulator.pid());
    for (auto _ : state) {
      if (fastboot::FlashImage(fastboot::State(), handle, "boot", image.c_str(), nullptr, 0) != 0) {
        state.SkipWithError(client.FastbootErrorText);
        handle = nullptr;
        break;
      }
    }
    fastboot::CloseUsbHandle(fastboot::State(), handle);
    const auto bytes =
        state.iterations() * static_cast<int64_t>(std::filesystem::file_size(image));
    state.SetBytesProcessed(bytes);
    cost.Report(state, static_cast<double>(bytes));
  }
  client.Reset();
  std::fclose(null_out);
}

// The baseline that reads the image file too, as the simplest sender of a
// file would: each 1 MiB read into one reused buffer, then framed and sent
// as BM_RawSocketFraming sends memory. Unlike that one it pays for getting
// the file's pages out of the page cache, which costs more per byte where
// the cache holds small pages than where it holds large ones.
void BM_RawFileFraming(benchmark::State& state) {
  Workspace& images = Images();
  const int fd = images.ok() ? ::open(images.PlainImage().c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    state.SkipWithError("cannot read the image");
    return;
  }
  std::vector<char> buffer(fastboot::bench::kRawPacket);
  fastboot::bench::RawFraming(
      state, static_cast<int64_t>(kImageMiB * kMiB), [&](int64_t offset) {
        size_t done = 0;
        while (done < buffer.size()) {
          const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(offset + done));
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        return buffer.data();
      });
  ::close(fd);
}

void BM_FlashPlainImage(benchmark::State& state) {
  FlashBenchmark(state, Images().PlainImage(), "0x7fffffff");
}

void BM_FlashSparseImage(benchmark::State& state) {
  constexpr unsigned int kLimit = 256 * kMiB;
  FlashBenchmark(state, Images().SparseImage(), "0x10000000");
  // Image bytes per second above; what the pieces carried over the wire:
  const int64_t wire = SparseWireBytes(Images().SparseImage(), kLimit);
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.counters["wire_rate"] = benchmark::Counter(
      static_cast<double>(wire), benchmark::Counter::kIsIterationInvariantRate,
      benchmark::Counter::kIs1024);
}

// Making the sparse pieces of the 1 GiB raw image under a 256 MiB limit,
// without sending them: until the first piece is ready (what a flash waits
// before its first byte goes out), and all of them. The baseline is what
// libsparse's own import of the same file costs before it could split it.
void MakePieces(benchmark::State& state, bool first_only) {
  Workspace& images = Images();
  if (!images.ok()) {
    state.SkipWithError("cannot write the images");
    return;
  }
  for (auto _ : state) {
    fastboot::State().Reset();
    fastboot::State().download_limit = 256 * kMiB;
    fastboot::ImageBuffer buffer;
    const int fd = ::open(images.SparseImage().c_str(), O_RDONLY);
    if (fastboot::LoadImageBuffer(fastboot::State(), nullptr, fd, &buffer) != 0) {
      state.SkipWithError("cannot load the image");
      ::close(fd);
      break;
    }
    for (sparse_file* piece = buffer.NextPiece(); piece != nullptr && !first_only;
         piece = buffer.NextPiece()) {
    }
  }
  fastboot::State().Reset();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageMiB * kMiB));
}

void BM_FirstSparsePiece(benchmark::State& state) { MakePieces(state, true); }
void BM_AllSparsePieces(benchmark::State& state) { MakePieces(state, false); }

void BM_LibsparseImport(benchmark::State& state) {
  Workspace& images = Images();
  for (auto _ : state) {
    const int fd = ::open(images.SparseImage().c_str(), O_RDONLY);
    sparse_file* whole = sparse_file_import_auto(fd, false, false);
    if (whole != nullptr) sparse_file_destroy(whole);
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kImageMiB * kMiB));
}

BENCHMARK(BM_FirstSparsePiece)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_AllSparsePieces)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_LibsparseImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawFileFraming)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FlashPlainImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FlashSparseImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

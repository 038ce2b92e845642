// Fuzzes the sparse path of image flashing with a hostile image file: the
// file is imported and split at a download limit taken from the input, and
// every piece is measured and streamed as a download would stream it. A
// file the client refuses ends in its fatal error, which ends the process;
// here that end is caught so that fuzzing goes on, and the message must be
// one of the sparse path's fatal texts. The client's state hook takes the
// fatal end, so the C library's exit stays as it is.
//   input: [limit selector] then the image file's bytes.
#include <sanitizer/lsan_interface.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <android/sparse/sparse.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fastboot/client_state.h"
#include "fastboot/flash_image.h"

namespace {

// Set while the client may end the process: the fatal path jumps back
// here instead.
jmp_buf* g_fatal_jump = nullptr;

// The smallest limit the client splits at is a block and its headers;
// below that it refuses the limit itself, which is no finding.
constexpr int64_t kLowestLimit = 8192;
constexpr int64_t kLimitStep = 1024;

constexpr const char* kFatalTexts[] = {
    "error: cannot sparse read file\n",
    "error: Failed to resparse\n",
    "error: Failed to allocate sparse file array\n",
};

int CountBytes(void* priv, const void*, size_t length) {
  *static_cast<int64_t*>(priv) += static_cast<int64_t>(length);
  return 0;
}

// The client's fatal error ends here instead of in exit(1): back to the
// input's setjmp while it runs, else the process ends as it would have.
[[noreturn]] void JumpBackOnFatal(int status) {
  if (g_fatal_jump != nullptr) {
    jmp_buf* jump = g_fatal_jump;
    g_fatal_jump = nullptr;
    longjmp(*jump, status == 0 ? -1 : status);
  }
  fastboot::ClientState::ExitProcess(status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t limit = kLowestLimit + int64_t{data[0]} * kLimitStep;
  const int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // The file must exceed the limit to go the sparse way; the zeros after
  // the input are part of the hostile file.
  const int64_t file_size = std::max<int64_t>(static_cast<int64_t>(size - 1), limit + 1);
  if (::write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1) ||
      ::ftruncate(fd, file_size) != 0) {
    ::close(fd);
    return 0;
  }

  char* console_text = nullptr;
  size_t console_size = 0;
  FILE* console = open_memstream(&console_text, &console_size);
  fastboot::ClientState& state = fastboot::State();
  state.Reset();
  state.console_out = console;
  state.console_err = console;
  state.download_limit = limit;  // as if the device had answered
  state.fatal_exit = JumpBackOnFatal;
  state.progress.image_size = static_cast<uint32_t>(file_size);

  // A refused file leaves what the client had made for it behind: the
  // process would have ended there.
  __lsan_disable();
  // Filled only once the whole file has been accepted, so a jump leaves it
  // empty.
  auto* buffer = new fastboot::ImageBuffer();
  jmp_buf jump;
  const int fatal = setjmp(jump);
  if (fatal == 0) {
    g_fatal_jump = &jump;
    const int loaded = fastboot::LoadImageBuffer(state, nullptr, fd, buffer);
    g_fatal_jump = nullptr;
    __lsan_enable();
    if (loaded != 0) ::close(fd);
    if (loaded == 0 && buffer->type() == fastboot::ImageType::kSparse) {
      for (sparse_file* piece = buffer->NextPiece(); piece != nullptr;
           piece = buffer->NextPiece()) {
        const int64_t length = sparse_file_len(piece, true, false);
        if (length <= 0 || length > limit) std::abort();  // a piece the device cannot take
        int64_t streamed = 0;
        if (sparse_file_callback(piece, true, false, CountBytes, &streamed) < 0 ||
            streamed != length) {
          std::abort();  // the measured length is not what goes out
        }
      }
      // An accepted layout always splits.
      if (!buffer->Failure().empty()) std::abort();
    }
    delete buffer;
  } else {
    __lsan_enable();
    std::fflush(console);
    const std::string text(console_text, console_size);
    bool known = fatal == 1;
    bool matched = false;
    for (const char* fatal_text : kFatalTexts) {
      const size_t at = text.rfind("error: ");
      matched = matched || (at != std::string::npos && text.compare(at, std::string::npos,
                                                                    std::string(fatal_text) + "\n") == 0);
    }
    if (!known || !matched) {
      std::fprintf(stderr, "unexpected end of the sparse path (%d): %s\n", fatal, text.c_str());
      std::abort();
    }
    delete buffer;
    ::close(fd);
  }
  std::fclose(console);
  std::free(console_text);
  state.Reset();
  return 0;
}

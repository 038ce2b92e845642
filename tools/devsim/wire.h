// The device end of the loopback framing: the "FBnn" handshake, then
// packets of an unsigned 8-byte big-endian length and that many bytes.
// Every wait can be ended by the simulator's stop signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/devsim/link_model.h"

namespace devsim {

enum class IoResult {
  kOk,
  kClosed,   // the host closed the connection or reset it
  kStopped,  // the simulator is stopping
  kTimeout,  // a bounded wait ran out
  kError,    // any other failure
};

class Wire {
 public:
  // Takes ownership of `fd` (made non-blocking); `stop_fd` is borrowed and
  // becomes readable when the simulator stops.
  Wire(int fd, int stop_fd);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Sends "FB01", reads the host's handshake within `timeout_ms` and agrees
  // on the lower version. Returns kOk, or kError for a malformed handshake
  // (the caller disconnects).
  IoResult Handshake(int timeout_ms);

  // Reads the next packet's length. Returns kOk with the length set.
  IoResult ReadHeader(uint64_t* length);

  // Reads exactly `n` bytes of the current packet into `dst`.
  IoResult ReadExact(void* dst, size_t n);

  // Sends one packet holding `payload`.
  IoResult SendPacket(const std::string& payload);

  // Waits until the host closes, the simulator stops, or `timeout_ms`
  // passes (-1: no limit), discarding what arrives. Returns what ended it.
  IoResult WaitForClose(int timeout_ms);

  // Closes the connection now. Unread data makes the host see a reset.
  void Close();

  // Paces what follows by `link` (borrowed; null: as fast as loopback):
  // each packet from the host costs a transfer and its bytes and is read
  // only once the link carried the one before; each packet sent costs both
  // before it leaves.
  void SetLink(LinkModel* link);

 private:
  // Waits for `events` on the socket. Returns kOk when ready.
  IoResult Wait(short events, int timeout_ms);
  // `paced`: each part received costs its time on the link.
  IoResult ReadExactTimed(void* dst, size_t n, int timeout_ms, bool paced = false);
  IoResult SendPacketRaw(const void* data, size_t n);

  int fd_;
  int stop_fd_;
  LinkModel* link_ = nullptr;
  bool read_waited_ = false;  // the last read had to wait for the host at some point
};

}  // namespace devsim

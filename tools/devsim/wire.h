// The device end of a host link. Wire is what the terminal's command
// handling talks to; SocketWire is the loopback framing (the "FBnn"
// handshake, then packets of an unsigned 8-byte big-endian length and that
// many bytes) and the USB front (tools/devsim/usb_front.h) maps the same
// calls onto bulk transfers. Every wait can be ended by a stop signal.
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
  virtual ~Wire() = default;

  // Agrees on the link with the host within `timeout_ms`. Returns kOk, or
  // kError for a malformed handshake (the caller disconnects).
  virtual IoResult Handshake(int timeout_ms) = 0;

  // Waits for the next packet (a framed packet, a bulk OUT transfer) and
  // reports its length. Returns kOk with the length set.
  virtual IoResult ReadHeader(uint64_t* length) = 0;

  // Reads exactly `n` bytes of the current packet into `dst`.
  virtual IoResult ReadExact(void* dst, size_t n) = 0;

  // Sends one packet holding `payload`.
  virtual IoResult SendPacket(const std::string& payload) = 0;

  // Waits until the host closes, the device stops, or `timeout_ms`
  // passes (-1: no limit), discarding what arrives. Returns what ended it.
  virtual IoResult WaitForClose(int timeout_ms) = 0;

  // Ends the link now: a socket is closed (unread data makes the host see
  // a reset), a USB device leaves the bus.
  virtual void Close() = 0;

  // Paces the link by `link` (borrowed; null: as fast as the front goes).
  // The default leaves the link alone.
  virtual void SetLink(LinkModel* /*link*/) {}
};

class SocketWire : public Wire {
 public:
  // Takes ownership of `fd` (made non-blocking); `stop_fd` is borrowed and
  // becomes readable when the simulator stops.
  SocketWire(int fd, int stop_fd);
  ~SocketWire() override;
  SocketWire(const SocketWire&) = delete;
  SocketWire& operator=(const SocketWire&) = delete;

  // Sends "FB01", reads the host's handshake and agrees on the lower
  // version.
  IoResult Handshake(int timeout_ms) override;
  IoResult ReadHeader(uint64_t* length) override;
  IoResult ReadExact(void* dst, size_t n) override;
  IoResult SendPacket(const std::string& payload) override;
  IoResult WaitForClose(int timeout_ms) override;
  void Close() override;

  // Paces what follows by `link` (borrowed; null: as fast as loopback):
  // each packet from the host costs a transfer and its bytes and is read
  // only once the link carried the one before; each packet sent costs both
  // before it leaves.
  void SetLink(LinkModel* link) override;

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

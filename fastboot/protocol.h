// The host side of the fastboot command/response protocol over one
// UsbHandle: commands and their status packets, data phases, whole
// downloads of a buffer or of one sparse piece, and getvar queries.
// Failures leave their text in the state's FastbootErrorText; the ones that end
// the connection close the handle (it must not be used again).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fastboot/client_state.h"

struct sparse_file;

namespace fastboot {

struct UsbHandle;

inline constexpr size_t kResponseSize = 61;  // status text (60) and a zero

// Sends `command` and reads its final status. `accepted_data_size` 0 means
// no "DATA" is expected; `response` (61 bytes or null) is emptied first and
// receives the text of an "OKAY". Returns 0 for "OKAY", the announced size
// for an accepted "DATA" (at most INT_MAX), -1 for every failure.
int SendCommand(ClientState& state, const char* command, UsbHandle* handle,
                uint32_t accepted_data_size, char* response);

// The INFO lines one reply may carry before its final status. Terminals
// send a few dozen at most; a reply that goes on past this is a terminal
// stuck printing, and waiting for its end would wait for ever.
inline constexpr int kMaxInfoLines = 10000;

// Reads status packets until a final one; same results as SendCommand.
// "INFO" packets are written to the console as "(bootloader) %s\n"; one
// more than kMaxInfoLines of them fails the reply and closes the handle.
int ReadStatus(ClientState& state, UsbHandle* handle, uint32_t accepted_data_size, char* response);

// The data phase: returns `length`, or -1 after closing the handle.
int SendData(ClientState& state, UsbHandle* handle, const void* data, int length);
// The same with progress percentages posted to the station.
int SendDataProgress(ClientState& state, UsbHandle* handle, const void* data, int length);

// "download:%08x", the data with progress, the final status. 0 or -1; a
// size of 0 sends nothing and leaves the error text as it was.
int DownloadData(ClientState& state, UsbHandle* handle, const void* data, uint32_t size);

// Downloads one sparse piece in sparse form without a CRC chunk, staged in
// 512-byte blocks, posting the rising percentage of the piece's stream (0
// to 100) as it goes, then posts 100. 0 or -1 (no final 100 when the piece
// could not be measured, announced or streamed). The staging buffer is empty
// afterwards, whatever the outcome.
int DownloadSparse(ClientState& state, UsbHandle* handle, struct sparse_file* piece);

// The write callback of a sparse stream: gathers the bytes into 512-byte
// blocks and sends whole blocks. 0 or -1.
int SparseDataSink(ClientState& state, UsbHandle* handle, const void* data, size_t length);

// Sends "getvar:" and the formatted name (the command cut to 63
// characters). `response` must hold 65 bytes. Returns SendCommand's result.
int GetVar(ClientState& state, UsbHandle* handle, char* response, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The station's status code for a flash command it follows (system,
// userdata, dtbo, vbmeta, vendor), 0 for any other command. The queue
// announces only the exact commands; sending announces every command that
// starts with one, so "flash:system_b" counts as system there.
enum class FlashMatch { kExact, kPrefix };
int64_t FollowedFlashCode(const char* command, FlashMatch match);

// The number a "DATA" status announces: leading hexadecimal digits of
// `text`, 0 when there are none, saturated at the 32-bit maximum.
uint32_t ParseDataSize(const char* text);

}  // namespace fastboot

/* The device API of the fastboot client for outside callers: eight functions
   with C linkage, exported by Hollowstave_2 and by libHollowstave_2.so. A
   handle is opaque; every function runs on the caller's thread and keeps no
   state of its own besides the client's process-wide values. Usable from C. */
#ifndef HOLLOWSTAVE_FASTBOOT_DEVICE_FUNCTIONS_H_
#define HOLLOWSTAVE_FASTBOOT_DEVICE_FUNCTIONS_H_

#define WINFB_EXPORT __attribute__((visibility("default")))

/* Buffer sizes a caller must provide. */
#define WINFB_BOOT_VERSION_SIZE 61   /* WinFB_GetBootVersion */
#define WINFB_VARIOUS_INFO_SIZE 207  /* WinFB_GetVariousInfo */
#define WINFB_ERROR_TEXT_SIZE 128    /* WinFB_NewDownLoad's error text */

#ifdef __cplusplus
namespace fastboot {
struct UsbHandle;
}  // namespace fastboot
typedef fastboot::UsbHandle* WinFB_Handle;
extern "C" {
#else
typedef struct WinFB_UsbHandle* WinFB_Handle;
#endif

/* Opens the device at the interface path (8-bit text), e.g.
   "\\?\usb#vid_18d1&pid_4ee0#SERIAL#{...}" or "tcp:HOST:PORT". Returns a
   handle the caller closes with WinFB_CloseUsb, or null on failure. */
WINFB_EXPORT WinFB_Handle WinFB_OpenUsb(const char* path);

/* Asks the device for its variable "version" and stores the answer (up to
   60 characters) in `buffer` (at least 61 bytes); a refused query leaves it
   empty. Returns -1 for a null handle, else 0. */
WINFB_EXPORT int WinFB_GetBootVersion(WinFB_Handle handle, char* buffer);

/* Asks for product, serialno and secure and stores
   "product:<v>|serialno:<v>|secure:<v>" in `buffer` (at least 207 bytes);
   a refused query leaves its value empty, and once the device is lost the
   remaining values stay empty. Returns -1 for a null handle, else 0. */
WINFB_EXPORT int WinFB_GetVariousInfo(WinFB_Handle handle, char* buffer);

/* Flashes the image file at `path` into `partition`. `window` is the
   station window that receives the progress messages: a
   platform::StationWindow* from a C++ caller, or null for none; `port` is
   sent with every message. When `error_text` is not null it receives the
   latest failure text (at most 127 characters), after a success too.
   Returns 0 on success, -1 on failure (also for a null handle, partition
   or path). An image file that cannot be opened or loaded ends the
   process with exit code 1 and "error: ..." on standard error. */
WINFB_EXPORT int WinFB_NewDownLoad(WinFB_Handle handle, const char* partition,
                                   const char* path, void* window, int port,
                                   char* error_text);

/* Sends "reboot" / "reboot-bootloader". Returns -1 for a null handle, else
   0 when the device accepted it, -1 when not. */
WINFB_EXPORT int WinFB_Reboot(WinFB_Handle handle);
WINFB_EXPORT int WinFB_BootLoader(WinFB_Handle handle);

/* Closes and frees the handle (null does nothing). Always 0. */
WINFB_EXPORT int WinFB_CloseUsb(WinFB_Handle handle);

/* 1 once any handle has been closed in this process (on request or after a
   transport failure), else 0. After a failure a caller checks it: a closed
   handle must not be used again. */
WINFB_EXPORT int WinFB_GetHandle(void);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* HOLLOWSTAVE_FASTBOOT_DEVICE_FUNCTIONS_H_ */

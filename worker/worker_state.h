// The device worker's state: the package model loaded from the station's
// INI files, the process-wide values of the worker, and the worker state
// object CHollowstave_2Dlg whose operations make up one flashing run.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "worker/device_api.h"
#include "worker/signed_images.h"

namespace worker {

// Table limits of the package model. Counts read beyond them are cut to
// them; nothing past a limit is loaded.
inline constexpr int kMaxPackages = 50;       // slot 0 and slots 1..49
inline constexpr int kMaxGroups = 1000;       // groups per package
inline constexpr int kMaxGroupFiles = 20;     // file names per group
inline constexpr int kMaxModels = 50;         // model names in para.ini
inline constexpr size_t kModelSize = 50;      // bytes per model name, NUL included
inline constexpr int kMaxFileRecords = kMaxGroups * kMaxGroupFiles;
inline constexpr size_t kProfileBuffer = 256;  // the profile reads' buffer

// One [FILEn] section of a newconfig.ini.
struct PackageFile {
  std::string strFullName;  // image file name, relative to the package directory
  std::string strSector;    // partition the image goes to
  std::string strVer;
  std::string strIsUpdate;  // "1" when strVer is empty
};

// One [GROUPn] section.
struct FileGroup {
  int nFileCount = 0;
  std::string strVer;
  int nBoot = 0;
  std::vector<std::string> strFile;  // nFileCount entries (at most 20)
};

// One slot of the package table.
struct PackageDescription {
  std::string strPackVersion;
  int bLoaded = 0;
  int nGroupCount = -1;              // as read, cut to kMaxGroups
  std::vector<FileGroup> Arr_Group;  // max(nGroupCount, 0) entries
  std::vector<PackageFile> Arr_File;
};

// Partitions that hold per-device data rather than firmware. Group
// selection compares a package's first partition with them whole; the image
// runner's filter keeps every partition that contains one of them, so that
// slot variants such as "userdata_b" are kept too.
inline constexpr std::array<std::string_view, 3> kDataPartitions = {"userdata", "splash",
                                                                    "privdata1"};

// Values of PartitionFilterMode: which rule chose a configuration group.
// Under any of the three the image runner flashes only data partitions.
inline constexpr int kNoPartitionFilter = -1;
inline constexpr int kFilterModelKey = 0;
inline constexpr int kFilterSecondField = 1;
inline constexpr int kFilterVendorWord = 2;
inline bool FiltersToDataPartitions(int mode) {
  return mode >= kFilterModelKey && mode <= kFilterVendorWord;
}

// Whether group selection runs for the first package (slot 0) or for a
// numbered one; the rules differ in a few places.
enum class PackageVariant { kFirst, kNumbered };

// What group selection found.
struct GroupChoice {
  int nGroup = -1;         // index of the chosen group, -1 when none fits
  int nUpdateNeeded = 0;   // first package only: device older than the group
  bool found() const { return nGroup >= 0; }
};

// Values that exist once per worker process. Reset() gives tests a fresh
// process.
struct ProcessState {
  platform::Env* env = nullptr;  // the seam used by the free operations
  int nProcessId = 0;
  std::string DeviceModelKey;
  std::string DeviceSecondField;
  int PartitionFilterMode = kNoPartitionFilter;
  int SkipRestart = 0;

  void Reset(platform::Env* new_env) {
    *this = ProcessState();
    env = new_env;
  }
};
ProcessState& Process();

// "%d:%s" with the process id, to the system debug output.
void DebugTrace(const std::string& text);

// The text in the debug trace and as a line on standard error: for a loss
// that the run goes on without but a technician must hear of.
void TraceAndWarn(const std::string& text);

// `text` up to its first NUL, with every control character written as
// "\xNN" (platform/printable_text.h): a terminal's answer or a package's text
// written to the run log, boot.txt or the trace can never start a line of
// its own.
std::string PrintableText(std::string_view text);

// The version part of a package name ([VERSION] PACKNAME): after the last
// separator, after the first underscore twice, and before the last dot
// (empty without a dot). "D:\fw\FW_M50_V2.1.zip" gives "V2.1".
std::string CutPackVersion(std::string name);

// The second dot-separated field of a version text, or empty.
std::string ExtractSecondField(std::string t);

// True when a version text holds ".HD" or ".QHD" (case-sensitive): the mark
// of a device, and of a group, chosen by the device keys.
bool HasHdMarker(std::string_view version);

// The worker state object: everything of one run. The name is that of the
// dialog class of the Windows design, kept so that its parts read the same
// in both; on Linux there is no window. OnInitDialog, the dialog's
// initialisation handler there, is the whole run here, and EndDialog only
// records the result the dialog would have closed with. The operations are
// spread over one source file per concern, named in the sections below.
class CHollowstave_2Dlg {
 public:
  // `device` is the fastboot client in a real worker; without one the run
  // ends as if the device could not be opened.
  explicit CHollowstave_2Dlg(platform::Env* env, DeviceApi* device = nullptr);
  ~CHollowstave_2Dlg();
  CHollowstave_2Dlg(const CHollowstave_2Dlg&) = delete;
  CHollowstave_2Dlg& operator=(const CHollowstave_2Dlg&) = delete;

  // The whole run: start-up, then the run sequence. Ends the dialog.
  void OnInitDialog();
  // The result the dialog ended with (kIdCancel after a run).
  int ModalResult() const { return nModalResult; }
  static constexpr int kIdCancel = 2;

  // --- Start-up (startup.cpp) ---
  // Parses the raw command line, reads the station settings, finds the
  // station window and loads the packages. False on a rejected command line
  // (nothing else done then).
  bool StartUp(const std::string& command_line);

  // --- Settings and packages (package_loader.cpp) ---
  // Fill a slot of Arr_Nlc, and the model list; a missing file gives the
  // defaults. Nothing is reported.
  void LoadPackageDescription(int nIndex, const std::string& path);
  void LoadModelList(const std::string& path);

  // --- Run log (run_log.cpp) ---
  // Appends one time-stamped line to the day's log when logging is on; a
  // line that cannot be written is reported by TraceAndWarn, never to the
  // run.
  void AppendRunLog(const std::string& message);

  // --- Device information and boot.txt (device_info.cpp) ---
  std::string ExtractModelKey(std::string t);
  void WriteBootText(const std::string& text);

  // --- Group selection (group_selection.cpp) ---
  GroupChoice SelectGroup(PackageDescription& package, PackageVariant variant,
                          std::string& position_text);

  // --- Station notifications (notifications.cpp) ---
  void PostPortStatus(int64_t value);
  void PostNoMatch();
  void SendFailureText(const std::string& text);

  // --- Download plan (download_plan.cpp) ---
  // 0 when every loaded package was flashed; 1 when the first package
  // updated the boot loader and the device was sent into it (nothing else
  // flashed); -1 when a package had no fitting group, an image list was
  // refused or an image failed.
  int RunDownloadPlan(const std::string& base, platform::WindowHandle window,
                      int port);
  // Build strGroupList / strBootList: 0, or 1 (and an empty list) when the
  // package has no file records.
  int BuildGroupImageList(int slot, const FileGroup& group,
                          const std::string& directory);
  int BuildBootImageList(int slot, const std::string& directory,
                         const std::string& name);

  // --- Image runner and end of run (image_runner.cpp) ---
  // Flashes every image of `list` that the filters keep: 0 when all went
  // well, else the failing FlashImage result (-1); -1 when the list is
  // refused (RefuseImageList).
  int RunImageList(const std::string& list);
  // Refuses an image list before any of it is flashed: the device handle is
  // given up, the station gets status 0 and `why` as the failure text.
  // Returns -1, so that the run ends as after a failed image.
  int RefuseImageList(const std::string& why);
  // Ends the run after the plan's `result` (0, 1 or -1, as RunDownloadPlan).
  void FinishRun(int result);

  // --- Result file, only when the station asks for one (result_file.cpp) ---
  // How the run ended and what it flashed, for the station that set
  // HOLLOWSTAVE_RESULT_FILE; see result_file.cpp.
  struct FlashedPackage {
    int nSlot = 0;
    std::string strGroupVer;
    std::string strPackVersion;
  };
  std::vector<FlashedPackage> arrFlashed;
  std::string strEndPath = "rejected";
  // The terminal the open reached, as the driver saw it (bOpenedKnown):
  // its serial number and place, so that the station can check that it is
  // the one it started the worker for.
  bool bOpenedKnown = false;
  std::string strOpenedSerial;
  std::string strOpenedLocation;
  // Arms the file for an end through the client's fatal-error exit too.
  void ArmResultFile() const;
  void WriteResultFile() const;

  // --- Signed images (signed_images.cpp, image_runner.cpp) ---
  // Each loaded package's manifest, read at start-up; the station's
  // require_signed (kRequireSignedVariable).
  std::array<PackageManifest, kMaxPackages> arrManifest;
  bool bRequireSigned = false;
  // The package whose image list runs, and its folder as the list names it.
  int nListSlot = -1;
  std::string strListDir;
  // Every image sent whole, with the SHA-256 of the bytes that went out
  // (checked against the manifest when its package is signed).
  struct SentImage {
    int nSlot = 0;
    std::string strName;  // as the manifest lists it
    std::string strSha256;
  };
  std::vector<SentImage> arrSent;
  // Why the package in `slot` may not be flashed, or empty.
  std::string ManifestRefusal(int slot) const;
  // An image list's path without the package folder, and the check of its
  // bytes.
  std::string ListedName(const std::string& path) const;
  ImageDigestCheck DigestCheckFor(const std::string& path) const;

  // --- Run sequence (run_sequence.cpp) ---
  void RunSequence();
  void EndDialog(int result) { nModalResult = result; }
  platform::WindowHandle StationHandle() const { return pStationWnd.get(); }

  platform::Env* env;
  DeviceApi* device;

  // Launch parameters.
  std::string strBaseDir;  // ends with a separator, or empty
  std::string strUsbPath;
  int nMode = 0;
  int nPackCount = 0;
  int nPort = 0;

  // Station settings.
  std::string strCaption;
  std::unique_ptr<platform::StationWindow> pStationWnd;
  int nLogSwitch = -1;
  std::string strLogRoot;
  std::string strIniPath;
  int nModelCount = -1;
  std::array<std::array<char, kModelSize>, kMaxModels> szModel{};

  // Package table.
  std::array<PackageDescription, kMaxPackages> Arr_Nlc;

  // Device.
  fastboot::UsbHandle* pUsb = nullptr;
  std::array<char, 256> szBootVer{};
  std::array<char, 512> szVariousInfo{};
  std::string strDevInfo;

  // Plan.
  int bDeviceNewer = 0;
  std::string strGroupList;
  std::string strBootList;

 private:
  int nModalResult = 0;
};

// The application object: runs the worker dialog modally and ends.
class CHollowstave_2App {
 public:
  CHollowstave_2App(platform::Env* env, DeviceApi* device) : env_(env), device_(device) {}
  // Creates the worker dialog and runs it; always false (no message loop).
  bool InitInstance();

 private:
  platform::Env* env_;
  DeviceApi* device_;
};

}  // namespace worker

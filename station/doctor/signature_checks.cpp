// doctor's look at package signatures (doctor_checks.h).
#include "station/doctor/doctor_checks.h"
#include "station/packages/package_signature.h"
#include "station/packages/packages.h"

namespace station {

// Judges the signature of the package in each installed slot against the station's trust policy
// and adds one finding per slot to the report. The policy is worked out once, before the loop,
// because every verdict rests on it. With a usable policy and no installed slots, nothing is
// reported.
void CheckPackageSignatures(FileSystem& fs, const std::string& dir, const Settings& settings,
                            DoctorReport* report) {
  const StatusOr<signing::TrustPolicy> policy = TrustPolicyOf(fs, dir, settings);
  if (!policy.ok()) {
    // One problem stands for all slots, and the return keeps the loop from dereferencing a policy
    // that holds no value.
    report->Problem("package signatures cannot be judged: " + policy.status().message(),
                    "correct the trust settings in " + dir + "/station.ini (docs/signing.md)");
    return;
  }
  for (int slot : InstalledSlots(fs, dir)) {
    const std::string slot_name = "package in slot " + std::to_string(slot);
    const std::string fix =
        "add a package signed by a trusted key in its place: hollowstave "
        "package add " +
        dir + " FILE.zip --slot " + std::to_string(slot);
    const InstalledSignature signature =
        ReadInstalledSignature(fs, SlotDirectory(dir, slot), *policy);
    const std::string text = slot_name + " is " + DescribeSignature(signature);
    if (signature.state == InstalledSignature::kTrusted) {
      report->Ok(text);
    } else if (signature.state == InstalledSignature::kRefused) {
      // Tested before require_signed, so a refused signature is a problem even with
      // require_signed=0; that setting decides only the states left over.
      report->Problem(slot_name + ": " + DescribeSignature(signature), fix);
    } else if (policy->require_signed()) {
      report->Problem(text + ", and station.ini requires signed packages (require_signed=1)", fix);
    } else {
      report->Note(text + "; the station takes unsigned packages (require_signed=0)");
    }
  }
}

}  // namespace station

// The run after start-up. The device part of the run is not built yet: the
// worker ends right after start-up.
#include "worker/worker_state.h"

namespace worker {

void CHollowstave_2Dlg::RunSequence() {}

}  // namespace worker

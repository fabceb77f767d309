#pragma once

namespace wendrill {

// The whole "--metered-probe" mode: prints the probe answer on standard
// output (nothing when NetworkManager cannot be asked) and logs nothing.
void metered_probe_main();

}  // namespace wendrill

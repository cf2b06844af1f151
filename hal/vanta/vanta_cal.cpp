// Receiver calibration of the 802.11n family.
#include "hal/vanta/vanta.h"

// The PA offset calibration's search over the analog register arrives with
// the rest of the receiver calibration; until then a due calibration is
// only stepped through by the PA-calibration tick.
void wh_pa_offset_cal(wyn_hal *, BOOLEAN) {}

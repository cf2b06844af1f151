// The scan table is real now: programs that included this to link the
// stand-in's update link the driver's own table instead. Only the entry
// builder of scan_table_stand_in.h is left for its users.
#pragma once
#include "tools/wyn-sim/scan_table_stand_in.h"

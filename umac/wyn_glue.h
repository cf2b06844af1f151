// The glue that binds the upper MAC to the lower MAC.
#pragma once
#include "platform/types.h"

struct wyn_hw_device;

void wyn_glue_stop(wyn_hw_device *dev);

// The count of the Wi-Fi Direct client's TSF-change notices.
#include "umac/bcn_wait.h"

bcn_wait_calls g_bcn_wait_calls;

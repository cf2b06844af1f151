#include "platform_fixture.h"

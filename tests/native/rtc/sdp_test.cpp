#include <gtest/gtest.h>

#include "sdp.h"

using namespace quillo::rtc;

// The precompiled header of test binaries: ruvo_pch.h and GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include "cmake/ruvo_pch.h"

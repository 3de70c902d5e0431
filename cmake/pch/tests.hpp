// The common headers and the test framework, for the test binaries.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common.hpp"

#include <gtest/gtest.h>
TEST(PosixPort, Placeholder) {}

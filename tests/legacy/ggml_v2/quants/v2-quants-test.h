// Shared by the v2 block-format tests: the block records and the switch restored after each test.
#pragma once

#include "../v2-test.h"
#include "quants/v2-blocks.h"

namespace v2_test {

// Sets the layout switch for one test and restores the initial legacy layout afterwards.
class LayoutSwitch : public testing::Test {
protected:
    void SetUp() override { ensure_half_table(); }
    void TearDown() override { SetQuantsUnshuffled(false); }
};

} // namespace v2_test

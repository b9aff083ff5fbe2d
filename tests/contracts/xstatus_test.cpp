// The package's status codes: one list, unique values in their ranges, and
// values that survive the way they travel to user mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "xstatus.h"

namespace {

struct Code {
    const char* name;
    XSTATUS value;
};

#define XSTATUS_TEST_ROW_(name, value) {#name, value},
const std::vector<Code> kCodes = {XSTATUS_CODE_LIST(XSTATUS_TEST_ROW_)};
#undef XSTATUS_TEST_ROW_

TEST(XstatusCodes, EveryCodeIsListedOnceWithAUniqueValue) {
    EXPECT_EQ(kCodes.size(), 136u);
    EXPECT_EQ(kXstatusCodeCount, kCodes.size());
    std::set<XSTATUS> values;
    std::set<std::string> names;
    for (const Code& code : kCodes) {
        SCOPED_TRACE(code.name);
        EXPECT_TRUE(values.insert(code.value).second) << "value listed twice";
        EXPECT_TRUE(names.insert(code.name).second) << "name listed twice";
        EXPECT_EQ(std::string(code.name).rfind("XSTATUS_", 0), 0u);
    }
}

// Every code lies in one of the four ranges of the package, and USB codes
// carry the USBD marker bits.
TEST(XstatusCodes, EveryCodeLiesInItsRange) {
    for (const Code& code : kCodes) {
        SCOPED_TRACE(code.name);
        const XSTATUS v = code.value;
        const bool usb = std::string(code.name).rfind("XSTATUS_USBD_STATUS_", 0) == 0;
        if (v == 0) {
            EXPECT_STREQ(code.name, "XSTATUS_SUCCESS");
        } else if (usb) {
            EXPECT_EQ(v & kXstatusUsbdStatusBits, kXstatusUsbdStatusBits);
            const bool error = v >= 0xEF000001u && v <= 0xEF100009u;
            const bool warning = v >= 0xAF000200u && v <= 0xAF000900u;
            EXPECT_TRUE(error || warning);
        } else {
            const bool generic = v >= 0xEE000001u && v <= 0xEE000100u;
            const bool package = v >= 0xEE001001u && v <= 0xEE001100u;
            EXPECT_TRUE(generic || package);
        }
    }
}

// A failing request is completed with its status or-ed with the customer
// bit; every code must arrive in user mode unchanged, and be a failure.
TEST(XstatusCodes, FailuresKeepTheirValueThroughTheCustomerBit) {
    for (const Code& code : kCodes) {
        SCOPED_TRACE(code.name);
        if (code.value == 0) {
            EXPECT_TRUE(XstatusSucceeded(code.value));
            continue;
        }
        EXPECT_FALSE(XstatusSucceeded(code.value));
        EXPECT_EQ(code.value | kXstatusCustomerBit, code.value);
    }
}

// Names and values the other deliverables print or compare against.
TEST(XstatusCodes, KnownNamesHaveTheirValues) {
    const Code expected[] = {
        {"XSTATUS_SUCCESS", 0x00000000u},
        {"XSTATUS_NOT_POSSIBLE", 0xEE000031u},
        {"XSTATUS_FORMAT_NOT_SUPPORTED", 0xEE000037u},
        {"XSTATUS_INVALID_PARAMETER", 0xEE000041u},
        {"XSTATUS_INVALID_BUFFER_SIZE", 0xEE000043u},
        {"XSTATUS_INVALID_INDEX", 0xEE000047u},
        {"XSTATUS_INVALID_HANDLE", 0xEE000048u},
        {"XSTATUS_INVALID_CONFIGURATION", 0xEE000052u},
        {"XSTATUS_VERSION_MISMATCH", 0xEE000060u},
        {"XSTATUS_INTERFACE_USED", 0xEE000100u},
        {"XSTATUS_SOUND_DEVICE_IN_USE", 0xEE001001u},
        {"XSTATUS_DFU_STATE_ERROR", 0xEE001100u},
        {"XSTATUS_USBD_STATUS_STALL_PID", 0xEF000004u},
        {"XSTATUS_USBD_STATUS_DEVICE_GONE", 0xEF007000u},
        {"XSTATUS_USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR", 0xEF000F00u},
        {"XSTATUS_USBD_STATUS_INAVLID_PIPE_FLAGS", 0xEF005000u},
        {"XSTATUS_USBD_STATUS_BAD_ENDPOINT_ADDRESS", 0xEF100009u},
        {"XSTATUS_USBD_STATUS_ERROR_SHORT_TRANSFER", 0xAF000900u},
    };
    for (const Code& want : expected) {
        SCOPED_TRACE(want.name);
        bool found = false;
        for (const Code& code : kCodes) {
            if (std::string(code.name) == want.name) {
                found = true;
                EXPECT_EQ(code.value, want.value);
            }
        }
        EXPECT_TRUE(found);
    }
    // Values that name no code.
    for (XSTATUS unknown : {0xEE00000Bu, 0xEE001107u, 5u, 0xEE00100Au}) {
        SCOPED_TRACE(unknown);
        for (const Code& code : kCodes) EXPECT_NE(code.value, unknown) << code.name;
    }
}

}  // namespace

// The SPI and UART placeholders of the layer: they return at once, never look
// through their pointers, and DEV_UART_Init only keeps the pointer.
#include "DEV_Config.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>

namespace {

using namespace std::chrono_literals;

// A page that faults on any access: a placeholder that read its data would
// die here.
class NoAccessPage : public testing::Test {
protected:
    void SetUp() override {
        page_ = ::mmap(nullptr, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page_, MAP_FAILED);
    }
    void TearDown() override { ::munmap(page_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))); }
    const uint8_t *bytes() const { return static_cast<const uint8_t *>(page_); }

private:
    void *page_ = nullptr;
};

TEST_F(NoAccessPage, WritesNeverReadTheirData) {
    for (const uint8_t *data : {static_cast<const uint8_t *>(nullptr), bytes()}) {
        for (uint32_t count : {0u, 1u, 4096u, UINT32_MAX}) {
            DEV_SPI_Write_nByte(data, count);
            UART_Write_nByte(data, count);
        }
    }
    DEV_SPI_Init();
    DEV_SPI_WriteByte(0xA5);
    UART_Write_Byte(0x5A);
    UART_Set_Baudrate(115200);
    SUCCEED() << "no placeholder touched the memory";
}

TEST_F(NoAccessPage, UartInitKeepsTheLatestPointerWithoutReadingIt) {
    // Only this test stores a pointer, so the slot is still as it started.
    EXPECT_EQ(UART_Device, nullptr);
    static const char first[] = "/dev/ttyS0";
    DEV_UART_Init(first);
    EXPECT_EQ(UART_Device, first);
    const char *unreadable = reinterpret_cast<const char *>(bytes());
    DEV_UART_Init(unreadable);
    EXPECT_EQ(UART_Device, unreadable);
    DEV_UART_Init(nullptr);
    EXPECT_EQ(UART_Device, nullptr);
}

TEST(UartPlaceholder, ReadByteReturnsAtOnce) {
    // Generous bound: it only catches a read that waits for a byte.
    auto result = std::async(std::launch::async, [] {
        UART_Read_Byte();
        return UART_Read_Byte();
    });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
}

} // namespace

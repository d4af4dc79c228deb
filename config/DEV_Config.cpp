// Device access layer: public operations.
#include "DEV_Config.h"

#include "dev_hardware_i2c.h"
#include "sysfs_gpio.h"

// ---- Module lifecycle, delay, platform check, I2C -------------------------
// (lifecycle and I2C section)

// ---- GPIO pins ------------------------------------------------------------

extern "C" void DEV_GPIO_Mode(uint16_t Pin, uint16_t Mode) {
    // Pin numbers widen without sign; the results are not passed up.
    (void)SYSFS_GPIO_Export(Pin);
    (void)SYSFS_GPIO_Direction(Pin, Mode == 0 ? SYSFS_GPIO_IN : SYSFS_GPIO_OUT);
}

extern "C" void DEV_Digital_Write(uint16_t Pin, uint8_t Value) {
    (void)SYSFS_GPIO_Write(Pin, Value);
}

extern "C" uint8_t DEV_Digital_Read(uint16_t Pin) {
    // The low 8 bits of the driver's result: a failed read (-1) gives 255.
    return static_cast<uint8_t>(SYSFS_GPIO_Read(Pin) & 0xFF);
}

// ---- SPI and UART placeholders --------------------------------------------
// Entry points kept for code written against the full layer; they move no
// data and never look through their pointers.

extern "C" {

const char *UART_Device = nullptr;

void DEV_SPI_Init(void) {}

void DEV_SPI_WriteByte(uint8_t Value) { (void)Value; }

void DEV_SPI_Write_nByte(const uint8_t *pData, uint32_t Len) {
    (void)pData;
    (void)Len;
}

void DEV_UART_Init(const char *Device) { UART_Device = Device; }

void UART_Write_Byte(uint8_t data) { (void)data; }

int32_t UART_Read_Byte(void) { return 0; }

void UART_Set_Baudrate(uint32_t Baudrate) { (void)Baudrate; }

void UART_Write_nByte(const uint8_t *pData, uint32_t Length) {
    (void)pData;
    (void)Length;
}

} // extern "C"

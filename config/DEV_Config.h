/*
 * Device access layer: module start-up and shut-down, the millisecond delay,
 * the I2C bus, GPIO pins and the SPI/UART entry points.
 *
 * Usable from C and C++. One thread; the interrupt handler of a program may
 * call DEV_ModuleExit at any moment.
 */
#ifndef DEV_CONFIG_H
#define DEV_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Module lifecycle ---------------------------------------------------- */

/* puts "USE_DEV_LIB \r", then GPIO_Config (the platform check on /etc/issue).
 * Returns 0. On a platform the check does not accept it holds the start-up
 * until DEV_Request_Stop is called, and then returns 0 as well: the caller
 * is to look at DEV_Stop_Requested before it goes on. */
uint8_t DEV_ModuleInit(void);

/* Runs the platform check: reads the first word of /etc/issue (open
 * O_RDONLY, one byte per read, echoed after "Current environment: ") and
 * returns when it is accepted. The word ends at a blank, at the end of the
 * file, or when it fills the 24-byte buffer; fewer than 5 characters are
 * "Unrecognizable\r"; a first six of "Raspbi" is accepted as 'R', any other
 * word of 5 or more as 'J'. Otherwise puts
 * "Device read failed or unrecognized!!!\r" and holds the start-up, sleeping
 * (no busy loop) until DEV_Request_Stop is called from a signal handler;
 * then it returns, and the caller is to look at DEV_Stop_Requested. */
void GPIO_Config(void);

/* Closes the bus device if it is open (DEV_HARDWARE_I2C_end); touches
 * nothing else. Safe to call when the bus was never opened, and more than
 * once. */
void DEV_ModuleExit(void);

/* Blocks for xms milliseconds in one-millisecond steps, each sleeping to the
 * next absolute deadline on the monotonic clock. 0 returns at once. Once a
 * stop has been requested it returns at its next step. */
void DEV_Delay_ms(uint32_t xms);

/* Asks the layer's waits (DEV_Delay_ms, the held start-up of GPIO_Config)
 * to return. Async-signal-safe: it only sets a flag, and is meant to be
 * called from a program's signal handler. The program itself does the stop
 * work (its message, DEV_ModuleExit, exit) in its main flow. */
void DEV_Request_Stop(void);

/* 1 once DEV_Request_Stop has been called, else 0. */
uint8_t DEV_Stop_Requested(void);

/* ---- I2C bus 0 ----------------------------------------------------------- */

/* puts "DEV I2C Device\r", opens "/dev/i2c-0" and selects the bus address
 * (I2C_SLAVE). Returns only when both succeeded; otherwise the process ends
 * with status 1 after its message. */
void DEV_I2C_Init(uint8_t Add);

/* One write transaction of the two bytes Cmd, value. Failures are not
 * reported. */
void I2C_Write_Byte(uint8_t Cmd, uint8_t value);

/* Writes the register address Cmd, then reads one byte. The byte, 0 when the
 * read delivers nothing. */
uint8_t I2C_Read_Byte(uint8_t Cmd);

/* Writes the register address Cmd, then reads two bytes: first byte low,
 * second high. Bytes not delivered count as 0. */
uint16_t I2C_Read_Word(uint8_t Cmd);

/* ---- GPIO pins (sysfs) --------------------------------------------------- */

/* SYSFS_GPIO_Export(Pin), then SYSFS_GPIO_Direction(Pin, Mode ? out : in).
 * Failures are not passed up. */
void DEV_GPIO_Mode(uint16_t Pin, uint16_t Mode);

/* SYSFS_GPIO_Write(Pin, Value): "0" for 0, "1" otherwise. Failures are not
 * passed up. */
void DEV_Digital_Write(uint16_t Pin, uint8_t Value);

/* SYSFS_GPIO_Read(Pin), low 8 bits: 0 or 1, 255 when the read failed. */
uint8_t DEV_Digital_Read(uint16_t Pin);

/* ---- SPI and UART placeholders ------------------------------------------- */
/* These perform no transfer and no system call, read no memory through their
 * pointers, print nothing and cannot fail. */

void DEV_SPI_Init(void);
void DEV_SPI_WriteByte(uint8_t Value);
void DEV_SPI_Write_nByte(const uint8_t *pData, uint32_t Len);

/* Stores the pointer in UART_Device; nothing is read through it. */
void DEV_UART_Init(const char *Device);
void UART_Write_Byte(uint8_t data);
/* Returns 0 at once; the value carries no received data. */
int32_t UART_Read_Byte(void);
void UART_Set_Baudrate(uint32_t Baudrate);
void UART_Write_nByte(const uint8_t *pData, uint32_t Length);

/* The pointer last given to DEV_UART_Init; null before the first call. */
extern const char *UART_Device;

#ifdef __cplusplus
}
#endif

#endif

/*
 * Device access layer: module start-up and shut-down, the millisecond delay,
 * the I2C bus, GPIO pins and the SPI/UART entry points.
 *
 * Usable from C and C++; needs only the C library at run time. One thread;
 * the interrupt handler of a program may call DEV_Request_Stop and
 * DEV_ModuleExit at any moment.
 *
 * How each operation ends. The layer keeps the original interface: results
 * are fixed-width values, never errno codes, and two operations end the
 * process on failure.
 *
 *   operation           success              failure                 prints                    ends the process
 *   DEV_ModuleInit      0                    0, start-up held (a)    start-up lines (b)        no
 *   GPIO_Config         returns              held (a)                the platform lines (b)    no
 *   DEV_ModuleExit      -                    close errors ignored    on a failed bus close     no
 *   DEV_Delay_ms        after xms ms         - (ends early on stop)  nothing                   no
 *   DEV_Request_Stop    -                    cannot fail             nothing                   no
 *   DEV_Stop_Requested  1 or 0               cannot fail             nothing                   no
 *   DEV_I2C_Init        returns              -                       "DEV I2C Device\r";       exit(1) when the bus
 *                                                                    the failure's message     cannot be opened or
 *                                                                                              the address is refused
 *   I2C_Write_Byte      -                    not reported            nothing                   no
 *   I2C_Read_Byte/Word  the bytes read       missing bytes are 0     nothing                   no
 *   DEV_GPIO_Mode       -                    not reported            nothing                   no
 *   DEV_Digital_Write   -                    not reported            nothing                   no
 *   DEV_Digital_Read    0 or 1               255                     nothing                   no
 *   SPI/UART entries    no transfer          cannot fail             nothing                   no
 *
 *   (a) held until DEV_Request_Stop; the caller then looks at
 *       DEV_Stop_Requested before it goes on.
 *   (b) on standard output, flushed before the function returns or holds.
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

/* Runs the platform check, the one place its rule is written: reads the
 * first word of /etc/issue (open O_RDONLY, one byte per read, each byte of
 * the word echoed after "Current environment: ", then "\r\n") and returns
 * when it is accepted. Only a blank (0x20) ends the word; so do the end of
 * the file and a word that fills the 24-byte buffer (then those 24 bytes
 * are the word). Fewer than 5 characters print "Unrecognizable\r" and are
 * refused; a failed read is refused without a line end. A word whose first
 * six bytes are "Raspbi" is accepted as 'R', any other word of 5 or more as
 * 'J'. When the file cannot be opened or the word is refused it puts
 * "Device read failed or unrecognized!!!\r" and holds the start-up,
 * sleeping as DEV_Delay_ms does but with no deadline, until DEV_Request_Stop
 * is called from a signal handler; then it returns, and the caller is to
 * look at DEV_Stop_Requested. */
void GPIO_Config(void);

/* Closes the bus device if it is open (DEV_HARDWARE_I2C_end), the waits'
 * descriptors if a wait opened them, and releases the GPIO lines held
 * on a chip (closing their descriptors); touches nothing else. Safe to call
 * when nothing was opened, more than once, and from a signal handler at any
 * point of the program: it makes only close(2) calls and, when the bus
 * close fails, one write(2) of DEV_HARDWARE_I2C_end's line, and keeps
 * errno. A later wait opens its descriptors again. */
void DEV_ModuleExit(void);

/* Blocks for xms milliseconds: sleeps once, waking once, to the absolute
 * deadline xms after the call on the monotonic clock, and returns between
 * xms and xms + 1 ms after it was called. 0 returns at once. Other signals
 * do not shorten it: after their handlers it sleeps on to the same
 * deadline. Once a stop has been requested, before the call or during it,
 * it returns at once.
 *
 * Needs no DEV_ModuleInit. The first wait of a process opens two
 * close-on-exec descriptors, kept until DEV_ModuleExit: an eventfd that
 * DEV_Request_Stop writes and a timerfd armed at each deadline. A child
 * made by fork() gives up its copies and opens its own at its first wait,
 * so its stop requests and deadlines touch only its own waits; it inherits
 * a stop already requested. When they cannot be opened the wait blocks
 * signals around its sleep instead and works the same, except that the
 * kernel may then end it up to 0.1 % of xms late (at least 50 us). */
void DEV_Delay_ms(uint32_t xms);

/* Asks the layer's waits (DEV_Delay_ms, the held start-up of GPIO_Config)
 * to return, within a millisecond, and every later wait to return at once;
 * a request cannot be taken back. Async-signal-safe: it sets a flag and
 * writes the waits' descriptor (errno is kept), and is meant to be called
 * from a program's signal handler. The program itself does the stop work
 * (its message, DEV_ModuleExit, exit) in its main flow. */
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

/* ---- GPIO pins on the GPIO character device ------------------------------ */
/* By default the three calls above use sysfs GPIO with kernel GPIO numbers.
 * Once a chip is selected (DEV_GPIO_Use_Chip, or the environment variable
 * DEV_GPIO_CHIP read at the first pin call) they use that chip's character
 * device instead: Pin is the line offset on the chip, DEV_GPIO_Mode requests
 * the line (or changes its direction when this process holds it already)
 * and keeps it held, DEV_Digital_Write/DEV_Digital_Read set and get its
 * level, and DEV_ModuleExit releases every held line. Failures show as they
 * do on sysfs (DEV_Digital_Read gives 255); DEV_GPIO_Request says why. */

/* Most lines held at once. */
#define DEV_GPIO_HELD_MAX 32

/* Selects the chip for the pin calls: a path ("/dev/gpiochip0"), a chip name
 * ("gpiochip0") or a label; NULL or "" goes back to sysfs. Lines held on a
 * previous chip are released first. 0; -ENOENT when no such chip is found
 * (the pin calls then fail rather than fall back to sysfs), -errno. */
int32_t DEV_GPIO_Use_Chip(const char *chip);

/* DEV_GPIO_Mode with its result: 0, or a negative errno. On a chip: -ENOSPC
 * when DEV_GPIO_HELD_MAX lines are held already, -EBUSY when another
 * consumer holds the line, -EINVAL for an offset past the chip's lines,
 * -ENOENT when the selected chip cannot be opened. On sysfs: the errno of
 * the failed direction write (the export's own answer is not looked at). */
int32_t DEV_GPIO_Request(uint16_t Pin, uint16_t Mode);

/* The sysfs GPIO number of line `Line` of `chip` (path, name or label):
 * the chip's sysfs base plus the offset (on kernels that number from 512,
 * line 17 is 529). A number >= 0, or -ENOENT when there is no such chip or
 * the kernel has no sysfs GPIO for it. Selects nothing; exports nothing. */
int32_t DEV_GPIO_Sysfs_Number(const char *chip, uint16_t Line);

/* ---- SPI and UART placeholders ------------------------------------------- */
/* These perform no transfer and no system call, read no memory through their
 * pointers, print nothing and cannot fail. They are kept for code written
 * against the full layer. A program that talks to a serial port uses the
 * serial port driver in dev_hardware_UART.h (DEV_HARDWARE_UART_begin and the
 * calls after it) instead. There is no SPI driver in the layer: SPI devices
 * are not supported. */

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

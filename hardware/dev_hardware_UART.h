/*
 * Serial port over the POSIX terminal interface.
 *
 * One port is open at a time; its descriptor lives in this module's record
 * from DEV_HARDWARE_UART_begin until DEV_HARDWARE_UART_end. Before the first
 * begin and after end the record holds no descriptor: transfers, setting
 * changes and end then make no system call on any descriptor, print nothing
 * and leave the line settings record alone; they return their usual results
 * (0, readByte 0, Set 0 because no settings are in force). The line settings
 * record starts all zero and keeps its contents across end and a later
 * begin, so a later port first receives the previous port's settings with
 * the speed 9600.
 */
#ifndef DEV_HARDWARE_UART_H
#define DEV_HARDWARE_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* open(path, O_RDWR | O_NOCTTY), then setBaudrate(9600) and Set(8, 1, 'N').
 * A port still open is closed first. When the open fails: the line perror
 * writes for "Failed to open UART device.\n" (one write on standard error),
 * exit(1). Failures of the two setting
 * steps are reported by them and leave the port open. */
void DEV_HARDWARE_UART_begin(const char *UART_device);

/* close() the port; afterwards no descriptor is held, even when close
 * failed (reported as perror's line "Failed to close UART device.\n"). The line
 * settings record is kept. No port open: nothing happens. */
void DEV_HARDWARE_UART_end(void);

/* tcflush(TCIOFLUSH), set the input and output speed of the settings record
 * from the selector (Linux speed value or bits per second; 0 and unknown
 * selectors give 9600), apply the whole record with tcsetattr(TCSANOW)
 * without reading the device first. A failed tcsetattr is reported with
 * perror's line "tcsetattr fd" (the record keeps the new speed). No port open:
 * nothing happens, the record keeps its speed, nothing is printed. */
void DEV_HARDWARE_UART_setBaudrate(uint32_t Baudrate);

/* Read the device's settings into the record (tcgetattr; failure: perror
 * "tcgetattr fd"), set CLOCAL and CREAD, data bits (5-8), parity ('N','O',
 * 'E','S', either case) and stop bits (1, 2), raw mode, discard pending
 * input, VTIME 150 and VMIN 1, apply with tcsetattr(TCSANOW) (failure:
 * perror's line "tcsetattr fd"). 1 when the settings are in force, 0 on any
 * failure. A bad argument writes "Unsupported data size.\n",
 * "Unsupported parity.\n" or "Unsupported stopbits.\n" to standard error,
 * judged in that order so only the first bad one is reported; the device is
 * then untouched but the record keeps the changes made before the bad
 * argument, and the next setBaudrate applies them. No port open: 0, nothing
 * printed, record untouched. */
int32_t DEV_HARDWARE_UART_Set(int32_t databits, int32_t stopbits, int32_t parity);

/* One write() of the byte; its result is not looked at. Always 0. */
int DEV_HARDWARE_UART_writeByte(uint8_t buf);

/* One write() of len bytes; bytes it does not take are not sent again.
 * Always 0. */
int DEV_HARDWARE_UART_write(const uint8_t *buf, uint32_t len);

/* One read() of one byte (blocks until a byte arrives under the raw
 * settings). The byte, or 0 when the read fails or brings nothing. */
uint8_t DEV_HARDWARE_UART_readByte(void);

/* One read() of at most len bytes into buf; the rest of buf is left as it
 * was. Always 0. */
int DEV_HARDWARE_UART_read(uint8_t *buf, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif

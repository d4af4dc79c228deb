/*
 * serial_echo: send one line on a serial device and print the line that
 * comes back, through the device access layer's serial port driver.
 *
 *   serial_echo DEVICE [TEXT]     TEXT defaults to "hello"
 *
 * Opens DEVICE (for example /dev/ttyS0 or /dev/ttyUSB0) in raw mode,
 * switches it to 115200 bits per second, 8 data bits, no parity, 1 stop bit,
 * writes TEXT and a line feed, then reads the answer byte by byte until a
 * line feed or MAX_ANSWER bytes, prints it and closes the port. The reads
 * block until the far end sends something. Exits with 1 when the device
 * cannot be opened or configured, 2 on a bad command line.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dev_hardware_UART.h"

enum { MAX_ANSWER = 80, RATE = 115200 };

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s DEVICE [TEXT]\n", argv[0]);
        return 2;
    }
    const char *device = argv[1];
    const char *text = argc > 2 ? argv[2] : "hello";

    /* Opens the device at 9600 8N1 raw; ends the process when it cannot. */
    DEV_HARDWARE_UART_begin(device);
    DEV_HARDWARE_UART_setBaudrate(RATE);
    if (DEV_HARDWARE_UART_Set(8, 1, 'N') != 1) {
        DEV_HARDWARE_UART_end();
        return 1;
    }

    DEV_HARDWARE_UART_write((const uint8_t *)text, (uint32_t)strlen(text));
    DEV_HARDWARE_UART_writeByte('\n');
    printf("sent: %s\n", text);

    char answer[MAX_ANSWER + 1];
    size_t len = 0;
    while (len < MAX_ANSWER) {
        const uint8_t c = DEV_HARDWARE_UART_readByte();
        if (c == '\n')
            break;
        answer[len++] = (char)c;
    }
    answer[len] = '\0';
    printf("received: %s\n", answer);

    DEV_HARDWARE_UART_end();
    return 0;
}

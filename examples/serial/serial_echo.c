/*
 * serial_echo: send one line on a serial device and print the line that
 * comes back, through the device access layer's serial port driver.
 *
 *   serial_echo [-t SECONDS] DEVICE [TEXT]     TEXT defaults to "hello"
 *
 * Opens DEVICE (for example /dev/ttyS0 or /dev/ttyUSB0) in raw mode,
 * switches it to 115200 bits per second, 8 data bits, no parity, 1 stop bit,
 * writes TEXT and a line feed, then waits for the far end's answer: the
 * bytes up to a line feed (or MAX_ANSWER bytes), which it prints before it
 * closes the port. It waits SECONDS for the whole answer (default 5; 0
 * waits without limit). NUL bytes are not part of the answer: they are
 * what a read gives when the line hangs up.
 *
 * Exits 0 with an answer; 3 when none came in time (what came of it goes
 * to standard error); 1 when the device cannot be opened or configured;
 * 2 on a bad command line.
 */
#define _DEFAULT_SOURCE /* setitimer, usleep */

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "dev_hardware_UART.h"

enum { MAX_ANSWER = 80, RATE = 115200, DEFAULT_TIMEOUT_S = 5, MAX_TIMEOUT_S = 86400 };

static volatile sig_atomic_t timed_out = 0;

static void on_alarm(int sig) {
    (void)sig;
    timed_out = 1;
}

/* SIGALRM after `seconds`, then every 100 ms: a read that starts just after
 * the first one is still interrupted by the next. No SA_RESTART, so the
 * blocked read returns. */
static int start_timer(long seconds) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, NULL) != 0)
        return -1;
    struct itimerval timer;
    memset(&timer, 0, sizeof timer);
    timer.it_value.tv_sec = seconds;
    timer.it_interval.tv_usec = 100000;
    return setitimer(ITIMER_REAL, &timer, NULL);
}

static void stop_timer(void) {
    struct itimerval off;
    memset(&off, 0, sizeof off);
    setitimer(ITIMER_REAL, &off, NULL);
}

static void usage(const char *self) {
    fprintf(stderr, "usage: %s [-t SECONDS] DEVICE [TEXT]\n", self);
}

int main(int argc, char **argv) {
    long timeout_s = DEFAULT_TIMEOUT_S;
    int opt;
    while ((opt = getopt(argc, argv, "t:")) != -1) {
        char *end = NULL;
        switch (opt) {
        case 't':
            timeout_s = strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || timeout_s < 0 || timeout_s > MAX_TIMEOUT_S) {
                fprintf(stderr, "%s: -t takes whole seconds from 0 to %d\n", argv[0],
                        MAX_TIMEOUT_S);
                return 2;
            }
            break;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    if (argc - optind < 1 || argc - optind > 2) {
        usage(argv[0]);
        return 2;
    }
    const char *device = argv[optind];
    const char *text = argc - optind > 1 ? argv[optind + 1] : "hello";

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
    fflush(stdout);

    if (timeout_s > 0 && start_timer(timeout_s) != 0) {
        perror("setitimer");
        DEV_HARDWARE_UART_end();
        return 1;
    }
    char answer[MAX_ANSWER + 1];
    size_t len = 0;
    int whole = 0; /* a line feed ended the answer, or it filled the buffer */
    while (!whole && !timed_out) {
        const uint8_t c = DEV_HARDWARE_UART_readByte();
        if (c == '\n') {
            whole = 1;
        } else if (c == '\0') {
            if (!timed_out)
                usleep(10000); /* a hung-up line reads as NUL at once: do not spin */
        } else {
            answer[len++] = (char)c;
            whole = len == MAX_ANSWER;
        }
    }
    answer[len] = '\0';
    stop_timer();
    DEV_HARDWARE_UART_end();
    if (!whole) {
        fprintf(stderr, "%s: no answer within %ld s (received \"%s\")\n", argv[0], timeout_s,
                answer);
        return 3;
    }
    printf("received: %s\n", answer);
    return 0;
}

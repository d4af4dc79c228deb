/*
 * GPIO lines over the kernel's GPIO character device (/dev/gpiochipN, the
 * line interface of Linux 5.10 and later).
 *
 * Handle-based: the caller owns a struct gpio_chip for an open chip and a
 * struct gpio_lines for each request of lines. Every call returns 0 (or a
 * count where it says so) or a negative errno. Nothing is printed, nothing
 * is allocated, and every descriptor is opened close-on-exec. Usable from C
 * and C++.
 *
 * What a call can judge wrong by itself (a null pointer, a closed handle,
 * no lines or too many, a line twice, flags that do not fit together, a
 * mask outside the request) is refused before any ioctl: a bad request
 * never reaches the device. Offsets past the chip's lines are the kernel's
 * to refuse.
 */
#ifndef GPIO_CHIP_H
#define GPIO_CHIP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest name, label or consumer the kernel keeps, terminator included. */
#define GPIO_CHIP_NAME_SIZE 32
/* Most lines one request may hold. */
#define GPIO_CHIP_LINES_MAX 64
/* Chips looked at when a chip is searched by label or line name:
 * /dev/gpiochip0 to /dev/gpiochip(N-1). */
#define GPIO_CHIP_SEARCH_MAX 64

/* Line flags, as in the line info and in a request (values of the kernel's
 * line interface). A request gives a direction (INPUT or OUTPUT) and any
 * of the others that fit it: edges only on inputs, drive only on outputs,
 * at most one bias, at most one edge clock. */
#define GPIO_LINE_USED (1ULL << 0) /* info only: a consumer holds the line */
#define GPIO_LINE_ACTIVE_LOW (1ULL << 1)
#define GPIO_LINE_INPUT (1ULL << 2)
#define GPIO_LINE_OUTPUT (1ULL << 3)
#define GPIO_LINE_EDGE_RISING (1ULL << 4)
#define GPIO_LINE_EDGE_FALLING (1ULL << 5)
#define GPIO_LINE_EDGE_BOTH (GPIO_LINE_EDGE_RISING | GPIO_LINE_EDGE_FALLING)
#define GPIO_LINE_OPEN_DRAIN (1ULL << 6)
#define GPIO_LINE_OPEN_SOURCE (1ULL << 7)
#define GPIO_LINE_BIAS_PULL_UP (1ULL << 8)
#define GPIO_LINE_BIAS_PULL_DOWN (1ULL << 9)
#define GPIO_LINE_BIAS_DISABLED (1ULL << 10)
#define GPIO_LINE_EVENT_CLOCK_REALTIME (1ULL << 11) /* else CLOCK_MONOTONIC */

/* Edge event kinds. */
#define GPIO_EDGE_RISING 1
#define GPIO_EDGE_FALLING 2

struct gpio_chip {
    int fd; /* the chip's descriptor; -1 when closed */
};

struct gpio_chip_info {
    char name[GPIO_CHIP_NAME_SIZE];  /* "gpiochip0" */
    char label[GPIO_CHIP_NAME_SIZE]; /* the driver's label */
    uint32_t lines;
};

struct gpio_line_info {
    char name[GPIO_CHIP_NAME_SIZE];     /* empty when the line has none */
    char consumer[GPIO_CHIP_NAME_SIZE]; /* empty when not held */
    uint32_t offset;
    uint64_t flags; /* GPIO_LINE_* */
};

/* The options of a request. Zero-filled means: consumer empty, default
 * event buffer, and whatever `flags` says for every line. */
struct gpio_lines_config {
    const char *consumer;       /* cut to 31 bytes; NULL: empty */
    uint64_t flags;             /* GPIO_LINE_*, for every line of the request */
    uint64_t values;            /* outputs: bit i is the initial level of line i */
    uint32_t event_buffer_size; /* events the kernel keeps; 0: its default */
};

struct gpio_lines {
    int fd; /* the request's descriptor; -1 when released */
    uint32_t num_lines;
    uint32_t offsets[GPIO_CHIP_LINES_MAX];
};

struct gpio_edge_event {
    uint64_t timestamp_ns; /* kernel time stamp on the request's event clock */
    uint32_t kind;         /* GPIO_EDGE_RISING or GPIO_EDGE_FALLING */
    uint32_t offset;       /* the line */
    uint32_t seqno;        /* 1, 2, ... over all lines of the request */
    uint32_t line_seqno;   /* 1, 2, ... on this line */
};

/* ---- Chips ---------------------------------------------------------------- */

/* Opens the chip device at `path` (read-write). 0; -ENOENT when there is no
 * such file, -ENOTTY when it answers no chip info (not a GPIO chip), other
 * errors of open. chip->fd is -1 on failure. */
int gpio_chip_open(struct gpio_chip *chip, const char *path);

/* Opens the first of /dev/gpiochip0.. whose label is `label`. 0, or -ENOENT
 * when no chip has it. */
int gpio_chip_open_by_label(struct gpio_chip *chip, const char *label);

/* Opens `name`: a path (it holds a '/'), a chip name ("gpiochip0", opened
 * under /dev), else a label. Results as the two above. */
int gpio_chip_open_named(struct gpio_chip *chip, const char *name);

/* Opens the first chip that has a line named `line_name` and gives that
 * line's offset. 0, or -ENOENT when no chip has such a line. */
int gpio_chip_open_by_line_name(struct gpio_chip *chip, const char *line_name, uint32_t *offset);

/* Closes the chip descriptor (requests made through it stay). Safe on a
 * closed chip. */
void gpio_chip_close(struct gpio_chip *chip);

/* The chip's name, label and number of lines. 0 or -errno. */
int gpio_chip_get_info(const struct gpio_chip *chip, struct gpio_chip_info *info);

/* One line's name, consumer and flags. 0; -EINVAL for an offset past the
 * chip's lines. */
int gpio_chip_line_info(const struct gpio_chip *chip, uint32_t offset, struct gpio_line_info *info);

/* Looks a line up by name on this chip. 0 and its offset, or -ENOENT. */
int gpio_chip_find_line(const struct gpio_chip *chip, const char *line_name, uint32_t *offset);

/* The sysfs GPIO number of a line of this chip: the base of the chip's
 * /sys/class/gpio/gpiochipB entry (found by label and line count) plus
 * `offset`. 0 and the number; -ENOENT when sysfs GPIO shows no such chip,
 * -EINVAL for an offset past the chip's lines. Nothing is exported. */
int gpio_chip_sysfs_number(const struct gpio_chip *chip, uint32_t offset, int32_t *number);

/* ---- Requests --------------------------------------------------------------- */

/* Requests `num_lines` lines (1 to GPIO_CHIP_LINES_MAX, each at most once)
 * with the config's flags, initial output levels and consumer. 0 and `lines`
 * filled; -EBUSY when another consumer holds one of them, -EINVAL for bad
 * offsets or flags, -E2BIG for too many lines. Outputs take their levels
 * at once. */
int gpio_lines_request(const struct gpio_chip *chip, const uint32_t *offsets, uint32_t num_lines,
                       const struct gpio_lines_config *config, struct gpio_lines *lines);

/* Levels of the lines in `mask` (bit i: line i of the request), as logical
 * values (active-low inverts). 0 and *bits; -errno. */
int gpio_lines_get(const struct gpio_lines *lines, uint64_t mask, uint64_t *bits);

/* Drives the output lines in `mask` to the levels in `bits`. 0; -EPERM when
 * a line in the mask is an input; -errno. */
int gpio_lines_set(const struct gpio_lines *lines, uint64_t mask, uint64_t bits);

/* Changes every line's flags (and, for outputs, levels) while holding them.
 * 0; -EINVAL for flags that do not fit. */
int gpio_lines_reconfigure(const struct gpio_lines *lines, uint64_t flags, uint64_t values);

/* Waits up to timeout_ms (negative: without limit; 0: only looks) for the
 * next edge event of the request and reads it. 0 and *event; -ETIMEDOUT when
 * none came in time; -EINTR when a signal interrupted the wait; -errno. */
int gpio_lines_read_event(const struct gpio_lines *lines, int timeout_ms,
                          struct gpio_edge_event *event);

/* Releases the lines (closes the request). Safe on a released request. */
void gpio_lines_release(struct gpio_lines *lines);

/* The index of `offset` within the request, or -ENOENT. */
int gpio_lines_index(const struct gpio_lines *lines, uint32_t offset);

#ifdef __cplusplus
}
#endif

#endif

/* The peer of clock_demo's start-up and memory figures: a dynamically
 * linked C program that prints one line. */
#include <stdio.h>

int main(void) {
    puts("hello");
    return 0;
}

// dev_hardware_UART.cpp: being written.

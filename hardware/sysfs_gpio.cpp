// sysfs_gpio.cpp: being written.

// dev_hardware_i2c.cpp: being written.

// DS3231.cpp: being written.

"""The DS3231 real-time clock from Python, over the project's shared
libraries (libds3231.so.1 and libdevlayer.so.1, Debian package libclockdemo1).

    import clockdemo
    with clockdemo.DS3231(bus=1) as rtc:
        if rtc.lost_power:
            print("the time is not valid")
        print(rtc.now().isoformat())

GPIO lines on the kernel's character device are in clockdemo.gpio
(gpio.Chip("gpiochip0").request_lines(...)).

Importing raises ImportError, naming the library, when a shared library is
not found.
"""

from . import gpio
from .ds3231 import (
    ALARM1_MODES,
    ALARM2_MODES,
    DEFAULT_ADDRESS,
    DS3231,
    Alarm,
    AlarmMode,
    AlarmSetting,
    SquareWave,
    Status,
    find_bus,
)
from .errors import (
    AddressBusyError,
    BusNotFoundError,
    BusPermissionError,
    ChipTimeoutError,
    DeviceError,
    InvalidDataError,
    NoAnswerError,
)

__version__ = "1.0.0"

__all__ = [
    "ALARM1_MODES",
    "ALARM2_MODES",
    "DEFAULT_ADDRESS",
    "DS3231",
    "Alarm",
    "AlarmMode",
    "AlarmSetting",
    "SquareWave",
    "Status",
    "find_bus",
    "AddressBusyError",
    "BusNotFoundError",
    "BusPermissionError",
    "ChipTimeoutError",
    "DeviceError",
    "InvalidDataError",
    "NoAnswerError",
    "gpio",
    "__version__",
]

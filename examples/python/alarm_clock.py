#!/usr/bin/env python3
"""Reads a DS3231's time, sets it from the system clock when the chip lost
power, then sets alarm 1 a few seconds ahead and waits for its flag.

    python3 examples/python/alarm_clock.py --bus 1 --seconds 5
"""

import argparse
import datetime as dt
import sys
import time

import clockdemo


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bus", type=int, default=0, help="I2C bus number (default 0)")
    parser.add_argument("--seconds", type=int, default=5, help="alarm this far ahead (default 5)")
    args = parser.parse_args()
    try:
        with clockdemo.DS3231(bus=args.bus) as rtc:
            if rtc.lost_power:
                print("the chip lost power: setting it from the system clock")
                rtc.set(dt.datetime.now(dt.timezone.utc))
            now = rtc.now()
            print(f"chip time {now.isoformat()}, {rtc.temperature:.2f} C")
            at = now + dt.timedelta(seconds=args.seconds)
            rtc.alarm1.clear()
            rtc.alarm1.set_at(at)
            rtc.alarm1.interrupt = True
            print(f"alarm 1 at {at.isoformat()}")
            deadline = time.monotonic() + args.seconds + 5
            while not rtc.alarm1.fired:
                if time.monotonic() > deadline:
                    print("alarm 1 did not fire", file=sys.stderr)
                    return 1
                time.sleep(0.1)
            rtc.alarm1.clear()
            rtc.alarm1.interrupt = False
            print(f"alarm 1 fired, chip time {rtc.now().isoformat()}")
    except clockdemo.DeviceError as e:
        print(f"alarm_clock: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

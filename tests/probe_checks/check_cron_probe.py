#!/usr/bin/env python3
"""cron_probe against a brute-force reference.

The reference below knows nothing of the engine: it reads the six fields
into sets of allowed values and walks forward from the start one second at
a time, taking every second whose wall-clock fields (in UTC) are all
allowed. Days whose date fields cannot match are stepped over whole, so
that expressions due once in years stay quick to check.
"""
import datetime
import unittest

from check_probes import ProbeCase, Row, run_probe, table

UTC = {"TZ": "UTC"}

MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"]
DAYS = ["MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"]
# (lowest, highest) of second, minute, hour, day of month, month, day of week.
BOUNDS = [(0, 59), (0, 59), (0, 23), (1, 31), (1, 12), (0, 7)]


def allowed(text, index):
    lo, hi = BOUNDS[index]
    names = MONTHS if index == 4 else DAYS if index == 5 else []
    text = text.upper()
    for number, name in enumerate(names, start=1):
        text = text.replace(name, str(number))
    values = set()
    for item in text.split(","):
        part, _, step = item.partition("/")
        if part == "*":
            first, last = lo, hi
        elif "-" in part:
            first, last = (int(x) for x in part.split("-"))
        else:
            first = int(part)
            last = hi if step else first
        values.update(range(first, last + 1, int(step) if step else 1))
    if index == 5 and 0 in values:  # Sunday is 0 or 7
        values.add(7)
    return values


def reference(expr, start, count):
    """The next `count` matching times after `start`, walking second by second."""
    sec, minute, hour, dom, month, dow = (allowed(f, i) for i, f in enumerate(expr.split()))
    first = start + datetime.timedelta(seconds=1)
    day = datetime.datetime(first.year, first.month, first.day)
    second_of_day = first.hour * 3600 + first.minute * 60 + first.second
    horizon = start + datetime.timedelta(days=366 * 40)
    found = []
    while len(found) < count and day < horizon:
        if day.day in dom and day.month in month and day.isoweekday() in dow:
            for s in range(second_of_day, 86400):
                if s // 3600 in hour and s // 60 % 60 in minute and s % 60 in sec:
                    found.append(day + datetime.timedelta(seconds=s))
                    if len(found) == count:
                        break
        day += datetime.timedelta(days=1)
        second_of_day = 0
    return found


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


EXPRESSIONS = [
    "0 0 22 */5 * *",
    "0 0 0 2,31 * *",
    "*/20 */30 */6 */5 */2 *",
    "10,40 5,35 0,12 1,15,31 1,3,5,7,8,10,12 *",
    "0 30 23 29-31 */3 *",
    "59 59 23 28,29 2 *",
    "0 0 0 * * SUN,WED",
    "*/7 */13 */5 1-31/3 */3 MON-FRI/2",
    "0 0 12 30,31 4-12/2 *",
    "0 0 0 1-7 * MON",
    "0 0 0 29 2 *",
    "0 0 0 31 */2 *",
    "30 59 23 * * *",
    "0 0 0 31 12 SAT",
    "0 0 0,12 29,30,31 JAN,FEB,MAR 0,6",
]

STARTS = [
    "2025-04-30T00:00:00Z",  # last day of 30-day months
    "2025-06-30T12:00:00Z",
    "2025-09-30T23:59:59Z",
    "2025-11-30T23:59:59Z",
    "2025-01-31T23:59:59Z",  # last day of 31-day months
    "2025-07-31T12:00:00Z",
    "2025-12-31T23:59:59Z",
    "2024-02-28T23:59:59Z",  # February of a leap year
    "2024-02-29T23:59:59Z",
    "2025-02-28T23:59:59Z",  # February of common years
    "2100-02-28T23:59:59Z",
]

COUNT = 4


class CronProbeAgainstReference(ProbeCase):
    probe = "cron_probe"

    def test_agrees_with_second_by_second_walk(self):
        for expr in EXPRESSIONS:
            for start_text in STARTS:
                with self.subTest(expr=expr, start=start_text):
                    start = datetime.datetime.strptime(start_text, "%Y-%m-%dT%H:%M:%SZ")
                    want = [rfc3339(t) for t in reference(expr, start, COUNT)]
                    res = run_probe(self.probe, [expr, start_text, str(COUNT)], env=UTC)
                    self.assertEqual(res.returncode, 0, res.stdout)
                    self.assertEqual(res.stdout.decode().split(), want)


@table([
    # A day asked of a month too short for it must not push the search past
    # the next allowed day: 1 July matches */5.
    Row("short_month_rolls_to_the_first", ["0 0 22 */5 * *", "2025-06-30T12:00:00Z", "2"], env=UTC,
        out="2025-07-01T22:00:00Z\n2025-07-06T22:00:00Z"),
    Row("start_beyond_the_clock_range", ["0 0 0 1 1 *", "2300-01-01T00:00:00Z", "1"], env=UTC,
        out='parsing time "2300-01-01T00:00:00Z": time outside the supported range '
            '1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z', code=1),
    Row("next_time_beyond_the_clock_range", ["0 0 0 1 1 *", "2262-01-01T00:00:00Z", "1"], env=UTC, out=""),
    Row("last_times_the_clock_holds", ["* * * * * *", "2262-04-11T23:47:14Z", "3"], env=UTC,
        out="2262-04-11T23:47:15Z\n2262-04-11T23:47:16Z"),
])
class CronProbeRange(ProbeCase):
    probe = "cron_probe"


if __name__ == "__main__":
    unittest.main()

"""Dates as the engines read and write them: epoch milliseconds inside,
ISO-8601 text outside, date math ("now-1d/d") and calendar rounding."""

import datetime as _dt
import re
import time

UTC = _dt.timezone.utc
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=UTC)

DEFAULT_FORMAT = "strict_date_optional_time||epoch_millis"
DYNAMIC_FORMATS = "strict_date_optional_time||yyyy/MM/dd HH:mm:ss Z||yyyy/MM/dd Z"

_ISO = re.compile(
    r"^([+-]?\d{4,9})(?:-(\d{1,2})(?:-(\d{1,2})"
    r"(?:T(\d{1,2})(?::(\d{1,2})(?::(\d{1,2})(?:[.,](\d{1,9}))?)?)?)?)?)?"
    r"\s*(Z|[+-]\d{2}(?::?\d{2})?)?$")
_SLASH = re.compile(
    r"^(\d{4})/(\d{1,2})/(\d{1,2})(?: (\d{2}):(\d{2}):(\d{2}))?(?: ?(Z|[+-]\d{2}:?\d{2}))?$")


def now_ms():
    return int(time.time() * 1000)


def tz_of(name):
    if name is None or name in ("UTC", "Z", "utc", "GMT", "+00:00"):
        return UTC
    m = re.match(r"^([+-])(\d{1,2})(?::?(\d{2}))?$", name)
    if m:
        delta = _dt.timedelta(hours=int(m.group(2)), minutes=int(m.group(3) or 0))
        return _dt.timezone(-delta if m.group(1) == "-" else delta)
    try:
        from zoneinfo import ZoneInfo
        return ZoneInfo(name)
    except Exception:
        raise ValueError("unknown time zone [%s]" % name)


def _offset(text):
    if text is None or text == "Z":
        return UTC
    sign = -1 if text[0] == "-" else 1
    digits = text[1:].replace(":", "")
    hours = int(digits[:2])
    minutes = int(digits[2:4] or 0)
    return _dt.timezone(sign * _dt.timedelta(hours=hours, minutes=minutes))


def _to_ms(d):
    return (d - _EPOCH) // _dt.timedelta(milliseconds=1)


def from_ms(ms, tz=UTC):
    return (_EPOCH + _dt.timedelta(milliseconds=ms)).astimezone(tz)


def _parse_iso(text, tz):
    if len(text) >= 10 and text[4] == "-" and text[7] == "-" and (len(text) == 10 or
                                                                  text[10] == "T"):
        # The common full forms go through the C parser.
        try:
            d = _dt.datetime.fromisoformat(text)
        except ValueError:
            d = None
        if d is not None and text[:4].isdigit():
            if d.tzinfo is None:
                d = d.replace(tzinfo=tz)
            return _to_ms(d)
    m = _ISO.match(text)
    if not m:
        return None
    year, month, day, hour, minute, sec, frac, off = m.groups()
    micro = 0
    if frac:
        micro = int((frac + "000000")[:6])
    zone = _offset(off) if off else tz
    d = _dt.datetime(int(year), int(month or 1), int(day or 1), int(hour or 0),
                     int(minute or 0), int(sec or 0), micro, tzinfo=zone)
    return _to_ms(d)


def _java_to_regex(pattern):
    """Translates a simple Java date pattern into a regex with named groups."""
    out = []
    i = 0
    groups = {"yyyy": r"(?P<y>\d{4})", "uuuu": r"(?P<y>\d{4})", "MM": r"(?P<mo>\d{1,2})",
              "dd": r"(?P<d>\d{1,2})", "HH": r"(?P<h>\d{1,2})", "mm": r"(?P<mi>\d{1,2})",
              "ss": r"(?P<s>\d{1,2})", "SSS": r"(?P<f>\d{1,9})", "XXX": r"(?P<z>Z|[+-]\d{2}:\d{2})",
              "Z": r"(?P<z>Z|[+-]\d{2}:?\d{2})", "ZZ": r"(?P<z>Z|[+-]\d{2}:?\d{2})",
              "X": r"(?P<z>Z|[+-]\d{2})", "yy": r"(?P<yy>\d{2})", "M": r"(?P<mo>\d{1,2})",
              "d": r"(?P<d>\d{1,2})", "H": r"(?P<h>\d{1,2})"}
    while i < len(pattern):
        ch = pattern[i]
        if ch == "'":
            j = pattern.index("'", i + 1)
            out.append(re.escape(pattern[i + 1:j]))
            i = j + 1
            continue
        j = i
        while j < len(pattern) and pattern[j] == ch:
            j += 1
        token = pattern[i:j]
        if token in groups:
            out.append(groups[token])
        elif ch.isalpha():
            raise ValueError("unsupported date pattern [%s]" % pattern)
        else:
            out.append(re.escape(token))
        i = j
    return re.compile("^" + "".join(out) + "$")


_PATTERN_CACHE = {}


def _parse_one(text, fmt, tz):
    if fmt in ("strict_date_optional_time", "date_optional_time", "strict_date_time",
               "date_time", "strict_date", "date", "strict_date_optional_time_nanos",
               "iso8601"):
        return _parse_iso(text, tz)
    if fmt == "epoch_millis":
        if re.match(r"^-?\d+(\.\d+)?$", text):
            return int(float(text)) if "." in text else int(text)
        return None
    if fmt == "epoch_second":
        if re.match(r"^-?\d+(\.\d+)?$", text):
            return int(float(text) * 1000)
        return None
    if fmt in ("yyyy/MM/dd HH:mm:ss Z", "yyyy/MM/dd Z", "yyyy/MM/dd HH:mm:ss", "yyyy/MM/dd"):
        m = _SLASH.match(text)
        if not m:
            return None
        y, mo, d, h, mi, s, off = m.groups()
        if "HH" in fmt and h is None:
            return None
        return _to_ms(_dt.datetime(int(y), int(mo), int(d), int(h or 0), int(mi or 0),
                                   int(s or 0), tzinfo=_offset(off) if off else tz))
    rx = _PATTERN_CACHE.get(fmt)
    if rx is None:
        rx = _PATTERN_CACHE[fmt] = _java_to_regex(fmt)
    m = rx.match(text)
    if not m:
        return None
    g = m.groupdict()
    year = int(g["y"]) if g.get("y") else (2000 + int(g["yy"]) if g.get("yy") else 1970)
    micro = int((g["f"] + "000000")[:6]) if g.get("f") else 0
    zone = _offset(g["z"]) if g.get("z") else tz
    return _to_ms(_dt.datetime(year, int(g.get("mo") or 1), int(g.get("d") or 1),
                               int(g.get("h") or 0), int(g.get("mi") or 0),
                               int(g.get("s") or 0), micro, tzinfo=zone))


def parse_date(value, fmt=None, tz=UTC):
    """Answers epoch milliseconds or raises ValueError."""
    fmt = fmt or DEFAULT_FORMAT
    if isinstance(value, bool):
        raise ValueError("failed to parse date field [%s]" % value)
    if isinstance(value, (int, float)):
        if "epoch_second" in fmt and "epoch_millis" not in fmt:
            return int(value * 1000)
        return int(value)
    if not isinstance(value, str):
        raise ValueError("failed to parse date field [%s]" % value)
    text = value.strip()
    if fmt is DEFAULT_FORMAT:
        got = _parse_iso(text, tz)
        if got is not None:
            return got
    for one in fmt.split("||"):
        try:
            got = _parse_one(text, one.strip(), tz)
        except (ValueError, OverflowError):
            got = None
        if got is not None:
            return got
    raise ValueError("failed to parse date field [%s] with format [%s]" % (value, fmt))


def looks_like_date(text):
    try:
        parse_date(text, "strict_date_optional_time||yyyy/MM/dd HH:mm:ss Z||yyyy/MM/dd Z")
    except ValueError:
        return False
    # A bare year or number is not detected as a date by dynamic mapping.
    return "-" in text or "/" in text


def format_date(ms, fmt=None, tz=UTC):
    d = from_ms(int(ms), tz)
    fmt = (fmt or DEFAULT_FORMAT).split("||")[0]
    if fmt == "epoch_millis":
        return str(int(ms))
    if fmt == "epoch_second":
        return str(int(ms) // 1000)
    if fmt in ("strict_date_optional_time", "date_optional_time", "strict_date_time",
               "date_time", "strict_date_optional_time_nanos"):
        base = d.strftime("%Y-%m-%dT%H:%M:%S") + ".%03d" % (d.microsecond // 1000)
        off = d.utcoffset()
        if not off:
            return base + "Z"
        total = int(off.total_seconds() // 60)
        sign = "+" if total >= 0 else "-"
        total = abs(total)
        return base + "%s%02d:%02d" % (sign, total // 60, total % 60)
    if fmt in ("strict_date", "date", "yyyy-MM-dd"):
        return d.strftime("%Y-%m-%d")
    out = fmt
    out = out.replace("yyyy", "%Y").replace("uuuu", "%Y").replace("MM", "%m").replace(
        "dd", "%d").replace("HH", "%H").replace("mm", "%M").replace("ss", "%S")
    out = out.replace("SSS", "%03d" % (d.microsecond // 1000)).replace("'", "")
    return d.strftime(out)


_UNITS_MS = {"ms": 1, "s": 1000, "m": 60000, "h": 3600000, "d": 86400000}


def parse_time_value(text, default_unit="ms"):
    """"1m" -> milliseconds."""
    if isinstance(text, (int, float)):
        return int(text)
    m = re.match(r"^\s*(-?\d+(?:\.\d+)?)\s*(nanos|micros|ms|s|m|h|d)?\s*$", str(text))
    if not m:
        raise ValueError("failed to parse setting [%s]" % text)
    unit = m.group(2) or default_unit
    if unit == "nanos":
        return int(float(m.group(1)) / 1e6)
    if unit == "micros":
        return int(float(m.group(1)) / 1e3)
    return int(float(m.group(1)) * _UNITS_MS[unit])


_CAL_ALIASES = {
    "1m": "minute", "minute": "minute", "1h": "hour", "hour": "hour",
    "1d": "day", "day": "day", "1w": "week", "week": "week", "1M": "month",
    "month": "month", "1q": "quarter", "quarter": "quarter", "1y": "year", "year": "year",
}


def calendar_unit(text):
    return _CAL_ALIASES.get(text)


def round_down(ms, unit, tz=UTC):
    """Start of the calendar unit holding `ms`, in the given zone."""
    d = from_ms(ms, tz)
    if unit == "second":
        d = d.replace(microsecond=0)
    elif unit == "minute":
        d = d.replace(second=0, microsecond=0)
    elif unit == "hour":
        d = d.replace(minute=0, second=0, microsecond=0)
    elif unit == "day":
        d = d.replace(hour=0, minute=0, second=0, microsecond=0)
    elif unit == "week":
        d = d.replace(hour=0, minute=0, second=0, microsecond=0) - _dt.timedelta(days=d.weekday())
    elif unit == "month":
        d = d.replace(day=1, hour=0, minute=0, second=0, microsecond=0)
    elif unit == "quarter":
        d = d.replace(month=(d.month - 1) // 3 * 3 + 1, day=1, hour=0, minute=0, second=0,
                      microsecond=0)
    elif unit == "year":
        d = d.replace(month=1, day=1, hour=0, minute=0, second=0, microsecond=0)
    if hasattr(tz, "key"):
        d = d.replace(tzinfo=tz)   # re-resolve the offset after moving across DST
    return _to_ms(d)


def add_units(ms, amount, unit, tz=UTC):
    d = from_ms(ms, tz)
    if unit in ("y", "year"):
        d = d.replace(year=d.year + amount)
    elif unit in ("M", "month", "quarter"):
        months = amount * (3 if unit == "quarter" else 1)
        total = d.month - 1 + months
        year = d.year + total // 12
        month = total % 12 + 1
        day = min(d.day, [31, 29 if year % 4 == 0 and (year % 100 or year % 400 == 0) else 28,
                          31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1])
        d = d.replace(year=year, month=month, day=day)
    elif unit in ("w", "week"):
        d = d + _dt.timedelta(weeks=amount)
    else:
        step = {"d": 86400000, "day": 86400000, "h": 3600000, "H": 3600000, "hour": 3600000,
                "m": 60000, "minute": 60000, "s": 1000, "second": 1000}[unit]
        return ms + amount * step
    return _to_ms(d)


_MATH_UNIT = {"y": "year", "M": "month", "w": "week", "d": "day", "h": "hour", "H": "hour",
              "m": "minute", "s": "second"}


def date_math(expr, fmt=None, round_up=False, tz=UTC, now=None):
    """Evaluates "now-1d/d" or "2024-01-01||+1M" into epoch milliseconds."""
    if not isinstance(expr, str):
        return parse_date(expr, fmt, tz)
    if expr.startswith("now"):
        base = now if now is not None else now_ms()
        rest = expr[3:]
    elif "||" in expr and not expr.startswith("strict"):
        anchor, rest = expr.split("||", 1)
        base = parse_date(anchor, fmt, tz)
    else:
        return parse_date(expr, fmt, tz)
    i = 0
    while i < len(rest):
        op = rest[i]
        if op == "/":
            unit = _MATH_UNIT.get(rest[i + 1])
            if unit is None:
                raise ValueError("unit [%s] not supported for date math [%s]" % (rest[i + 1], expr))
            low = round_down(base, unit, tz)
            if round_up:
                base = add_units(low, 1, unit, tz) - 1
            else:
                base = low
            i += 2
        elif op in "+-":
            j = i + 1
            while j < len(rest) and rest[j].isdigit():
                j += 1
            amount = int(rest[i + 1:j] or 1)
            unit = rest[j]
            base = add_units(base, amount if op == "+" else -amount, unit, tz)
            i = j + 1
        else:
            raise ValueError("operator not supported for date math [%s]" % expr)
    return base

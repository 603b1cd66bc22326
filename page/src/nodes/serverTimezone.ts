// Turns the account service's time-of-day rules, written in the server's time zone, into the
// user's local time. Everything here takes the current time as an argument.

export type ServerTimezone =
  | { kind: 'local' }
  | { kind: 'offset'; offsetMinutes: number }
  | { kind: 'iana'; timeZone: string };

const OFFSET_FORM = /^([+-])(\d{1,2})(?::?(\d{2}))?$/;
const SHORT_OFFSET_NAME = /^GMT(?:([+-])(\d{1,2})(?::(\d{2}))?)?$/;
const TIME_OF_DAY = /\b(\d{1,2}):([0-5]\d)(?::([0-5]\d))?\b/g;
const TIME_RANGE = /^(\d{1,2}):([0-5]\d)(?::([0-5]\d))?\s*-\s*(\d{1,2}):([0-5]\d)(?::([0-5]\d))?$/;
const MINUTE_MS = 60_000;
const DAY_SECONDS = 86_400;

// Formatters are costly to build and the same few zones come back at every node list.
const offsetFormatters = new Map<string, Intl.DateTimeFormat | null>();
const dateFormatters = new Map<string, Intl.DateTimeFormat | null>();

function formatterFor(
  cache: Map<string, Intl.DateTimeFormat | null>,
  timeZone: string,
  options: Intl.DateTimeFormatOptions,
): Intl.DateTimeFormat | null {
  if (!cache.has(timeZone)) {
    let formatter: Intl.DateTimeFormat | null;
    try {
      formatter = new Intl.DateTimeFormat('en-US', { ...options, timeZone });
    } catch {
      formatter = null;
    }
    cache.set(timeZone, formatter);
  }
  return cache.get(timeZone) ?? null;
}

export function parseServerTimezone(value: unknown): ServerTimezone {
  if (typeof value !== 'string' || value.trim() === '') return { kind: 'local' };
  const trimmed = value.trim();
  const offsetText = trimmed.toUpperCase().replace(/^(GMT|UTC)/, '');
  if (offsetText === 'Z') return { kind: 'offset', offsetMinutes: 0 };
  const offset = OFFSET_FORM.exec(offsetText);
  if (offset) {
    const hours = Number(offset[2]);
    const minutes = offset[3] === undefined ? 0 : Number(offset[3]);
    if (hours <= 23 && minutes <= 59) {
      const total = hours * 60 + minutes;
      return { kind: 'offset', offsetMinutes: offset[1] === '-' ? -total : total };
    }
  }
  const timeZone = trimmed.toUpperCase() === 'PRC' ? 'Asia/Shanghai' : trimmed;
  return formatterFor(offsetFormatters, timeZone, { timeZoneName: 'shortOffset' })
    ? { kind: 'iana', timeZone }
    : { kind: 'local' };
}

// The zone's offset from UTC in minutes at an instant, read from its short offset name.
function zoneOffsetMinutes(timeZone: string, instant: number): number | null {
  const formatter = formatterFor(offsetFormatters, timeZone, { timeZoneName: 'shortOffset' });
  if (!formatter) return null;
  let name: string | undefined;
  try {
    name = formatter.formatToParts(instant).find((part) => part.type === 'timeZoneName')?.value;
  } catch {
    return null;
  }
  const match = name === undefined ? null : SHORT_OFFSET_NAME.exec(name);
  if (!match) return null;
  if (match[1] === undefined) return 0;
  const total = Number(match[2]) * 60 + (match[3] === undefined ? 0 : Number(match[3]));
  return match[1] === '-' ? -total : total;
}

type CalendarDate = { year: number; month: number; day: number };

function serverDate(zone: ServerTimezone, now: number): CalendarDate | null {
  if (zone.kind === 'offset') {
    const shifted = new Date(now + zone.offsetMinutes * MINUTE_MS);
    return {
      year: shifted.getUTCFullYear(),
      month: shifted.getUTCMonth(),
      day: shifted.getUTCDate(),
    };
  }
  if (zone.kind !== 'iana') return null;
  const formatter = formatterFor(dateFormatters, zone.timeZone, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
  });
  if (!formatter) return null;
  try {
    const parts = formatter.formatToParts(now);
    const read = (type: string) => Number(parts.find((part) => part.type === type)?.value);
    const date = { year: read('year'), month: read('month') - 1, day: read('day') };
    return Number.isInteger(date.year) && Number.isInteger(date.month) && Number.isInteger(date.day)
      ? date
      : null;
  } catch {
    return null;
  }
}

type TimeOfDay = { seconds: number; dayOffset: number; hasSeconds: boolean };

function readTimeOfDay(hours: string, minutes: string, seconds: string | undefined): TimeOfDay | null {
  const h = Number(hours);
  const m = Number(minutes);
  const s = seconds === undefined ? 0 : Number(seconds);
  const hasSeconds = seconds !== undefined;
  if (h === 24) return m === 0 && s === 0 ? { seconds: 0, dayOffset: 1, hasSeconds } : null;
  if (h > 24) return null;
  return { seconds: h * 3600 + m * 60 + s, dayOffset: 0, hasSeconds };
}

function toInstant(zone: ServerTimezone, date: CalendarDate, time: TimeOfDay): number | null {
  const wallClock = Date.UTC(date.year, date.month, date.day + time.dayOffset, 0, 0, time.seconds);
  if (zone.kind === 'offset') return wallClock - zone.offsetMinutes * MINUTE_MS;
  if (zone.kind !== 'iana') return null;
  const atGuess = zoneOffsetMinutes(zone.timeZone, wallClock);
  if (atGuess === null) return null;
  const first = wallClock - atGuess * MINUTE_MS;
  const atResult = zoneOffsetMinutes(zone.timeZone, first);
  if (atResult === null) return null;
  // Near a change of the zone's offset the guess lands on the other side of it.
  return atResult === atGuess ? first : wallClock - atResult * MINUTE_MS;
}

function pad(value: number): string {
  return String(value).padStart(2, '0');
}

function localTimeText(instant: number, hasSeconds: boolean): string {
  const local = new Date(instant);
  const text = `${pad(local.getHours())}:${pad(local.getMinutes())}`;
  return hasSeconds ? `${text}:${pad(local.getSeconds())}` : text;
}

// A rule period as the user reads it: "other" becomes the translated text, ranges and times of
// day written in the server's zone become local times, anything unconvertible stays as written.
export function convertPeriodToLocal(
  period: string,
  zone: ServerTimezone,
  otherText: string,
  now: number,
): string {
  if (period.toLowerCase() === 'other') return otherText;
  if (zone.kind === 'local') return period;
  const date = serverDate(zone, now);
  if (!date) return period;

  const range = TIME_RANGE.exec(period);
  if (range) {
    const start = readTimeOfDay(range[1], range[2], range[3]);
    const end = readTimeOfDay(range[4], range[5], range[6]);
    if (start && end) {
      if (end.dayOffset === 0 && end.seconds < start.seconds + start.dayOffset * DAY_SECONDS) {
        end.dayOffset = 1;
      }
      const startInstant = toInstant(zone, date, start);
      const endInstant = toInstant(zone, date, end);
      if (startInstant !== null && endInstant !== null) {
        return `${localTimeText(startInstant, start.hasSeconds)}-${localTimeText(endInstant, end.hasSeconds)}`;
      }
    }
  }

  return period.replace(TIME_OF_DAY, (whole, hours: string, minutes: string, seconds?: string) => {
    const time = readTimeOfDay(hours, minutes, seconds);
    const instant = time === null ? null : toInstant(zone, date, time);
    return instant === null || time === null ? whole : localTimeText(instant, time.hasSeconds);
  });
}

// Seconds since midnight of the first time of day in a text, or null.
export function firstTimeOfDaySeconds(text: string): number | null {
  const match = new RegExp(TIME_OF_DAY.source).exec(text);
  if (!match) return null;
  return Number(match[1]) * 3600 + Number(match[2]) * 60 + Number(match[3] ?? 0);
}

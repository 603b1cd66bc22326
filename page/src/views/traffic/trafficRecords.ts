import { parseServerTimezone, type ServerTimezone } from '../../nodes/serverTimezone';
import { toLenientNumber, toTrimmedText } from '../../shared/values';
import { formatBytes } from '../../vpn/formatTraffic';

// What the account service sends in a package's usage lists, read leniently: nothing is
// rejected, a missing or malformed member takes its default.
export type UsageRecord = {
  uploadBytes: number;
  downloadBytes: number;
  totalBytes: number;
  nodeName: string;
  countRate: number | null;
  timestampSeconds: number;
};

export const STALE_AFTER_MS = 300_000;

export const CHART = {
  minWidth: 360,
  height: 156,
  marginX: 30,
  marginTop: 16,
  marginBottom: 22,
  pointSpacing: 64,
  minHitWidth: 44,
  activeDotRadius: 4.5,
  dotRadius: 3,
} as const;

const INNER_HEIGHT = CHART.height - CHART.marginTop - CHART.marginBottom;

function bytesOf(value: unknown): number {
  const number = toLenientNumber(value);
  return number === null ? 0 : Math.max(0, number);
}

function readRecord(value: Record<string, unknown>): UsageRecord {
  const uploadBytes = bytesOf(value.u);
  const downloadBytes = bytesOf(value.d);
  const timestamp = toLenientNumber(value.t);
  return {
    uploadBytes,
    downloadBytes,
    totalBytes: uploadBytes + downloadBytes,
    nodeName: toTrimmedText(value.node) ?? '',
    countRate: toLenientNumber(value.count_rate),
    timestampSeconds: timestamp === null ? 0 : Math.max(0, Math.trunc(timestamp)),
  };
}

export function readUsageRecords(list: unknown): UsageRecord[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((item): item is Record<string, unknown> => typeof item === 'object' && item !== null && !Array.isArray(item))
    .map(readRecord);
}

// The cached package list is fresh while the service's answer is at most five minutes old.
export function isPackageDataFresh(responseAt: number | null | undefined, nowMs: number): boolean {
  if (typeof responseAt !== 'number' || !Number.isFinite(responseAt)) return false;
  return nowMs - responseAt * 1000 <= STALE_AFTER_MS;
}

// Labels follow the webview's own locale conventions, in the service's time zone.
function labelFormatter(zone: ServerTimezone, options: Intl.DateTimeFormatOptions): (instantMs: number) => string {
  if (zone.kind === 'offset') {
    const format = new Intl.DateTimeFormat(undefined, { ...options, timeZone: 'UTC' });
    return (instant) => format.format(instant + zone.offsetMinutes * 60_000);
  }
  const format = new Intl.DateTimeFormat(undefined, zone.kind === 'iana' ? { ...options, timeZone: zone.timeZone } : options);
  return (instant) => format.format(instant);
}

const DAY_OPTIONS: Intl.DateTimeFormatOptions = { month: '2-digit', day: '2-digit' };
const TIME_OPTIONS: Intl.DateTimeFormatOptions = {
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
};

export type LabelledRecord = UsageRecord & { label: string };

function labelled(records: UsageRecord[], format: (instantMs: number) => string): LabelledRecord[] {
  return records.map((record) => ({
    ...record,
    label: record.timestampSeconds === 0 ? '' : format(record.timestampSeconds * 1000),
  }));
}

// Daily points oldest first, recent rows newest first.
export function dailyPoints(pkg: unknown, serverTimezone: unknown): LabelledRecord[] {
  const records = readUsageRecords(memberOf(pkg, 'usage_day'));
  records.sort((a, b) => a.timestampSeconds - b.timestampSeconds);
  return labelled(records, labelFormatter(parseServerTimezone(serverTimezone), DAY_OPTIONS));
}

export function recentRows(pkg: unknown, serverTimezone: unknown): LabelledRecord[] {
  const records = readUsageRecords(memberOf(pkg, 'usage_log'));
  records.sort((a, b) => b.timestampSeconds - a.timestampSeconds);
  return labelled(records, labelFormatter(parseServerTimezone(serverTimezone), TIME_OPTIONS));
}

function memberOf(pkg: unknown, key: string): unknown {
  return typeof pkg === 'object' && pkg !== null ? (pkg as Record<string, unknown>)[key] : undefined;
}

export function formatSize(bytes: number): string {
  const { value, unit } = formatBytes(bytes);
  return `${value} ${unit}`;
}

export function formatRate(rate: number | null): string {
  if (rate === null || !Number.isFinite(rate)) return '-';
  return `${Number(rate.toFixed(2))}x`;
}

export type ChartPoint = { x: number; y: number };

export type ChartLayout = {
  width: number;
  points: ChartPoint[];
  hitWidth: number;
  gridY: number[];
  path: string;
};

export function chartWidth(pointCount: number, visibleWidth: number): number {
  const spread = pointCount > 1 ? 2 * CHART.marginX + (pointCount - 1) * CHART.pointSpacing : 0;
  return Math.max(CHART.minWidth, visibleWidth, spread);
}

export function chartLayout(totals: readonly number[], visibleWidth: number): ChartLayout {
  const width = chartWidth(totals.length, visibleWidth);
  const scale = Math.max(1, ...totals);
  const innerWidth = Math.max(1, width - 2 * CHART.marginX);
  const points = totals.map((total, i) => {
    const ratio = Math.min(1, Math.max(0, 1 - total / scale));
    return {
      x: totals.length === 1 ? width / 2 : CHART.marginX + (i * innerWidth) / (totals.length - 1),
      y: CHART.marginTop + ratio * INNER_HEIGHT,
    };
  });
  const hitWidth =
    points.length === 1
      ? width
      : points.length > 1
        ? Math.min(CHART.pointSpacing, Math.max(CHART.minHitWidth, points[1].x - points[0].x))
        : 0;
  const path = points.map((p, i) => `${i === 0 ? 'M' : 'L'}${p.x.toFixed(2)} ${p.y.toFixed(2)}`).join(' ');
  const gridY = [CHART.marginTop, CHART.marginTop + INNER_HEIGHT / 2, CHART.marginTop + INNER_HEIGHT];
  return { width, points, hitWidth, gridY, path };
}

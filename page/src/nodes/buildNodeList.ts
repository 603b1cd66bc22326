import { toLenientNumber, toTrimmedText } from '../shared/values';
import {
  convertPeriodToLocal,
  firstTimeOfDaySeconds,
  parseServerTimezone,
  type ServerTimezone,
} from './serverTimezone';

export type DynamicRateRule = { period: string; rateText: string };

export type NodeRecord = {
  id: string;
  name: string;
  tag: string;
  // False when the service sent no tag and `tag` holds the fallback text.
  hasTag: boolean;
  countryCode: string | null;
  nodeTypeLabel: string | null;
  tls: string | null;
  network: string | null;
  encryption: string | null;
  rateText: string;
  rateSource: 'traffic' | 'dynamic';
  dynamicRateRules: DynamicRateRule[];
  speedLimit: number | null;
};

export type NodeListFallbackText = { unnamedNode: string; noTag: string; other: string };

export const DEFAULT_NODE_LIST_FALLBACK_TEXT: NodeListFallbackText = {
  unnamedNode: 'Unnamed node',
  noTag: 'No tag',
  other: 'Other',
};

const NODE_TYPE_LABELS: Readonly<Record<string, string>> = {
  vmess: 'VM',
  vless: 'VL',
  shadowsocks: 'SS',
  socks: 'S5',
  http: 'HP',
  anytls: 'AN',
  hysteria2: 'HY',
  tuic: 'TU',
};

const CASE_KEY_SEPARATORS = /[,\uFF0C;\uFF1B|/\\\s]+/;

type RawObject = Readonly<Record<string, unknown>>;

function asObject(value: unknown): RawObject | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
    ? (value as RawObject)
    : null;
}

// Whole multipliers as integers, others to two decimals without trailing zeros.
export function formatMultiplier(value: number): string {
  return Number.isInteger(value) ? String(value) : String(Number(value.toFixed(2)));
}

function caseKeyCandidates(value: unknown): string[] {
  const candidates: string[] = [];
  const add = (key: string) => {
    if (!candidates.includes(key)) candidates.push(key);
  };
  if (typeof value === 'number') {
    if (Number.isFinite(value)) add(String(value));
    return candidates;
  }
  const text = toTrimmedText(value);
  if (text === null) return candidates;
  for (const raw of text.split(CASE_KEY_SEPARATORS)) {
    const part = raw.trim();
    if (part === '') continue;
    add(part);
    const number = toLenientNumber(part);
    if (number !== null) add(String(number));
  }
  return candidates;
}

function findDynamicCase(candidates: string[], cases: RawObject): RawObject | null {
  const qualifies = (entry: unknown) => {
    const record = asObject(entry);
    return record && toTrimmedText(record.name) !== null ? record : null;
  };
  for (const key of candidates) {
    if (!Object.prototype.hasOwnProperty.call(cases, key)) continue;
    const found = qualifies(cases[key]);
    if (found) return found;
  }
  const wanted = candidates.map(toLenientNumber).filter((number) => number !== null);
  if (wanted.length === 0) return null;
  for (const [key, entry] of Object.entries(cases)) {
    const number = toLenientNumber(key);
    if (number === null || !wanted.includes(number)) continue;
    const found = qualifies(entry);
    if (found) return found;
  }
  return null;
}

type SortableRule = DynamicRateRule & { position: number; start: number | null; isOther: boolean };

function compareRules(a: SortableRule, b: SortableRule): number {
  if (a.isOther !== b.isOther) return a.isOther ? 1 : -1;
  if ((a.start === null) !== (b.start === null)) return a.start === null ? 1 : -1;
  if (a.start !== null && b.start !== null && a.start !== b.start) return a.start - b.start;
  return a.position - b.position;
}

function dynamicRules(
  rule: unknown,
  zone: ServerTimezone,
  otherText: string,
  now: number,
): DynamicRateRule[] {
  const entries = asObject(rule);
  if (!entries) return [];
  const rows: SortableRule[] = [];
  Object.entries(entries).forEach(([key, value], position) => {
    const period = key.trim();
    const rate = toLenientNumber(value);
    if (period === '' || rate === null) return;
    const shown = convertPeriodToLocal(period, zone, otherText, now);
    rows.push({
      period: shown,
      rateText: `${formatMultiplier(rate)}x`,
      position,
      start: firstTimeOfDaySeconds(shown),
      isOther: period.toLowerCase() === 'other',
    });
  });
  return rows.sort(compareRules).map(({ period, rateText }) => ({ period, rateText }));
}

function nonNegative(value: unknown): number | null {
  const number = toLenientNumber(value);
  return number === null || number < 0 ? null : number;
}

type BuildContext = {
  pkg: RawObject;
  cases: RawObject;
  zone: ServerTimezone;
  fallback: NodeListFallbackText;
  now: number;
};

function buildNodeRecord(raw: unknown, { pkg, cases, zone, fallback, now }: BuildContext): NodeRecord | null {
  const node = asObject(raw);
  if (!node || typeof node.id !== 'string' || node.id === '') return null;

  const type = typeof node.type === 'string' ? node.type.trim().toLowerCase() : '';
  const country = toTrimmedText(node.country)?.toUpperCase() ?? null;
  const tag = toTrimmedText(node.tag);

  let rateText: string;
  let rateSource: NodeRecord['rateSource'] = 'traffic';
  let dynamicRateRules: DynamicRateRule[] = [];
  const dynamicCase = findDynamicCase(caseKeyCandidates(node.dynamic_rate_case), cases);
  if (dynamicCase) {
    rateText = toTrimmedText(dynamicCase.name) as string;
    rateSource = 'dynamic';
    dynamicRateRules = dynamicRules(dynamicCase.rule, zone, fallback.other, now);
  } else {
    const multiplier = toLenientNumber(node.traffic_rate);
    rateText = multiplier !== null && multiplier > 0 ? `${formatMultiplier(multiplier)}x` : '1x';
  }

  const nodeLimit = nonNegative(node.speed_limit);
  const packageLimit = nonNegative(type === 'shadowsocks' ? pkg.ss_speed_limit : pkg.other_speed_limit);
  const speedLimit =
    nodeLimit !== null && packageLimit !== null
      ? Math.min(nodeLimit, packageLimit)
      : (nodeLimit ?? packageLimit);

  return {
    id: node.id,
    name: toTrimmedText(node.name) ?? fallback.unnamedNode,
    tag: tag ?? fallback.noTag,
    hasTag: tag !== null,
    countryCode: country === 'UK' ? 'GB' : country,
    nodeTypeLabel: NODE_TYPE_LABELS[type] ?? null,
    tls: toTrimmedText(node.tls),
    network: toTrimmedText(node.network),
    encryption: toTrimmedText(node.encryption),
    rateText,
    rateSource,
    dynamicRateRules,
    speedLimit,
  };
}

// A later copy of a node wins only when it knows more than the one kept.
function knowsMore(kept: NodeRecord, candidate: NodeRecord): boolean {
  return (
    (kept.rateSource === 'traffic' && candidate.rateSource === 'dynamic') ||
    (kept.speedLimit === null && candidate.speedLimit !== null) ||
    (kept.dynamicRateRules.length === 0 && candidate.dynamicRateRules.length > 0)
  );
}

// The display records of the packages' nodes, one per id, in first-seen order.
export function buildNodeList(
  packages: unknown,
  dynamicRateCases: unknown = {},
  serverTimezone: unknown = null,
  fallback: NodeListFallbackText = DEFAULT_NODE_LIST_FALLBACK_TEXT,
  now: number = Date.now(),
): NodeRecord[] {
  const records: NodeRecord[] = [];
  const positionById = new Map<string, number>();
  const cases = asObject(dynamicRateCases) ?? {};
  const zone = parseServerTimezone(serverTimezone);
  for (const rawPackage of Array.isArray(packages) ? packages : []) {
    const pkg = asObject(rawPackage);
    if (!pkg || !Array.isArray(pkg.node)) continue;
    for (const rawNode of pkg.node) {
      const record = buildNodeRecord(rawNode, { pkg, cases, zone, fallback, now });
      if (!record) continue;
      const position = positionById.get(record.id);
      if (position === undefined) {
        positionById.set(record.id, records.length);
        records.push(record);
      } else if (knowsMore(records[position], record)) {
        records[position] = record;
      }
    }
  }
  return records;
}

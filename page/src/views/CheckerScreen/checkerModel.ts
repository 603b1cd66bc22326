import { latencyLevelOf, type LatencyLevel } from '../../shared/latencyBand';
import { toHttpUrl } from '../../shared/values';

export const EXIT_IP_BATCH = 5;
export const STUN_BATCH = 3;
export const STUN_ANSWERS_WANTED = 4;
export const REACHABILITY_BATCH = 2;
export const PROBES_PER_SERVICE = 10;
export const FAILED_PROBE_MS = 8000;
export const STUN_TIME_LIMIT_MS = 5000;

export type CheckStatus = 'loading' | 'ready' | 'failed' | 'unavailable' | 'unreachable' | 'unsupported';

export type StunList = string[];
export type ReachableEntry = { name: string; logo: string; testUrl: string };
export type SplitEntry = { name: string; trace: string; logo: string };

function text(value: unknown): string {
  return typeof value === 'string' ? value.trim() : '';
}

function entries(doc: unknown): Record<string, unknown>[] {
  if (!Array.isArray(doc)) return [];
  return doc.map((item) => (typeof item === 'object' && item !== null ? (item as Record<string, unknown>) : {}));
}

export function readStunList(doc: unknown): StunList {
  if (!Array.isArray(doc)) return [];
  return doc.filter((item): item is string => typeof item === 'string' && item.trim() !== '').map((item) => item.trim());
}

export function readReachableList(doc: unknown): ReachableEntry[] {
  return entries(doc).map((item) => ({
    name: text(item.name) || '-',
    logo: text(item.logo),
    testUrl: text(item.test_url),
  }));
}

export function readSplitList(doc: unknown): SplitEntry[] {
  return entries(doc).map((item) => ({
    name: text(item.name) || '-',
    trace: text(item.trace),
    logo: text(item.logo),
  }));
}

// A logo from a remote list is loaded only from an absolute http or https address; anything else
// (a file, a script, a relative path) gets the letter badge.
export function logoAddress(logo: string): string | null {
  return toHttpUrl(logo);
}

export function logoInitial(name: string): string {
  return Array.from(name.trim())[0]?.toUpperCase() ?? '-';
}

function randomToken(): string {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  let out = '';
  for (let i = 0; i < 10; i += 1) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

// Every trace and probe asks past any cache on the way.
export function withCacheBuster(
  url: string,
  parameter: '_checker_nonce' | '_checker_probe',
  now: number = Date.now(),
  token: string = randomToken(),
): string {
  const joiner = url.includes('?') ? '&' : '?';
  return `${url}${joiner}${parameter}=${encodeURIComponent(`${now}_${token}`)}`;
}

export type IpLookup = {
  asn: string;
  isp: string;
  asnOrganization: string;
  country: string;
  countryCode: string;
  region: string;
};

export function readIpLookup(data: unknown): IpLookup {
  const record = typeof data === 'object' && data !== null ? (data as Record<string, unknown>) : {};
  return {
    asn: text(record.asn),
    isp: text(record.isp) || text(record.organization),
    asnOrganization: text(record.asnOrganization),
    country: text(record.country),
    countryCode: text(record.countryCode),
    region: text(record.region),
  };
}

export function ispText({ isp, asnOrganization }: Pick<IpLookup, 'isp' | 'asnOrganization'>): string {
  const a = isp.trim();
  const b = asnOrganization.trim();
  if (a === '' || b === '') return a || b;
  return a.toLowerCase() === b.toLowerCase() ? a : `${a} - ${b}`;
}

export type ProbeResult = { duration: number | null; level: LatencyLevel };

export function probeResultOf(durationMs: number | null): ProbeResult {
  if (durationMs === null) return { duration: null, level: 'high' };
  const duration = Math.round(durationMs);
  return { duration, level: latencyLevelOf(duration) };
}

// The probe list of a finished row, exactly ten long, and its average with failures at 8000 ms.
export function finishProbes(probes: readonly ProbeResult[]): { probes: ProbeResult[]; averageMs: number } {
  const list = probes.slice(0, PROBES_PER_SERVICE);
  while (list.length < PROBES_PER_SERVICE) list.push({ duration: null, level: 'unknown' });
  const values = list.map((probe) => (probe.duration === null ? FAILED_PROBE_MS : probe.duration));
  const sum = values.reduce((total, value) => total + value, 0);
  return { probes: list, averageMs: Math.round(sum / values.length) };
}

export type Stability = 'stable' | 'fair' | 'unstable' | 'unknown';

export type ProbeStatistics = {
  successRate: number | null;
  successLevel: LatencyLevel;
  stability: Stability;
  stabilityLevel: LatencyLevel;
};

const STABILITY_LEVEL: Readonly<Record<Stability, LatencyLevel>> = {
  stable: 'good',
  fair: 'warn',
  unstable: 'high',
  unknown: 'unknown',
};

export function probeStatistics(probes: readonly ProbeResult[]): ProbeStatistics {
  const attempts = probes.filter((probe) => probe.duration !== null || probe.level !== 'unknown');
  const successes = attempts.filter((probe) => probe.duration !== null && probe.duration > 0);
  const ratio = attempts.length === 0 ? null : successes.length / attempts.length;
  const successLevel: LatencyLevel =
    ratio === null ? 'unknown' : ratio >= 0.9 ? 'good' : ratio >= 0.6 ? 'warn' : 'high';

  let stability: Stability;
  if (attempts.length < 3) {
    stability = 'unknown';
  } else if (successes.length === 0) {
    stability = 'unstable';
  } else {
    const durations = successes.map((probe) => probe.duration as number);
    const mean = durations.reduce((a, b) => a + b, 0) / durations.length;
    const deviation = Math.sqrt(durations.reduce((a, b) => a + (b - mean) ** 2, 0) / durations.length);
    const variation = mean === 0 ? 0 : deviation / mean;
    const loss = 1 - successes.length / attempts.length;
    if (loss >= 0.45 || variation >= 0.6) stability = 'unstable';
    else if (loss >= 0.15 || variation >= 0.28) stability = 'fair';
    else stability = 'stable';
  }
  return {
    successRate: ratio === null ? null : Math.round(ratio * 100),
    successLevel,
    stability,
    stabilityLevel: STABILITY_LEVEL[stability],
  };
}

const IPV4_FORM = /^[0-9.]+$/;
const IPV6_FORM = /^[0-9a-fA-F:]+$/;

export function isIpv4Form(address: string): boolean {
  return IPV4_FORM.test(address);
}

export function isIpv6Form(address: string): boolean {
  return IPV6_FORM.test(address) && address.includes(':');
}

// The address of a server-reflexive candidate line, or null.
export function srflxAddress(candidate: string): string | null {
  const fields = candidate.trim().split(/\s+/);
  if (fields.length < 8) return null;
  const typ = fields.indexOf('typ');
  if (typ < 0 || fields[typ + 1] !== 'srflx') return null;
  const address = fields[4];
  return IPV4_FORM.test(address) || IPV6_FORM.test(address) ? address : null;
}

// Lower case, eight groups without leading zeros; a text that is not such an address stays as it is.
export function canonicalAddress(address: string): string {
  if (!isIpv6Form(address)) return address;
  const lower = address.toLowerCase();
  const halves = lower.split('::');
  if (halves.length > 2) return address;
  const head = halves[0] === '' ? [] : halves[0].split(':');
  const tail = halves.length === 2 ? (halves[1] === '' ? [] : halves[1].split(':')) : [];
  const missing = 8 - head.length - tail.length;
  if (halves.length === 2 ? missing < 1 : head.length !== 8) return address;
  const groups = [...head, ...Array<string>(halves.length === 2 ? missing : 0).fill('0'), ...tail];
  if (groups.some((group) => group === '' || group.length > 4)) return address;
  return groups.map((group) => parseInt(group, 16).toString(16)).join(':');
}

// The address that makes up more than half of the pooled addresses of one family, if any.
export function majorityAddress(pool: readonly string[], family: 'ipv4' | 'ipv6'): string | null {
  const matching = pool.filter(family === 'ipv4' ? isIpv4Form : isIpv6Form);
  const counts = new Map<string, number>();
  for (const address of matching) counts.set(address, (counts.get(address) ?? 0) + 1);
  for (const [address, count] of counts) {
    if (count * 2 > matching.length) return address;
  }
  return null;
}

export type ExitRow = {
  id: string;
  name: string;
  trace: string;
  logo: string;
  ip: string;
  isp: string;
  country: string;
  countryCode: string;
  status: { ip: CheckStatus; isp: CheckStatus; country: CheckStatus };
};

export type ExitGroup = {
  key: string;
  ip: string;
  isp: string;
  ispStatus: CheckStatus;
  country: string;
  countryCode: string;
  countryStatus: CheckStatus;
  rows: ExitRow[];
};

// Rows with an address, one group per address in the order of first appearance.
export function groupExitRows(rows: readonly ExitRow[]): ExitGroup[] {
  const groups = new Map<string, ExitRow[]>();
  for (const row of rows) {
    if (row.ip === '') continue;
    const members = groups.get(row.ip);
    if (members) members.push(row);
    else groups.set(row.ip, [row]);
  }
  return [...groups].map(([ip, members]) => {
    const withIsp = members.find((row) => row.status.isp === 'ready' && row.isp !== '') ?? members[0];
    const withCountry = members.find((row) => row.status.country === 'ready' && row.country !== '') ?? members[0];
    return {
      key: `ip:${ip}`,
      ip,
      isp: withIsp.isp,
      ispStatus: withIsp.status.isp,
      country: withCountry.country,
      countryCode: withCountry.countryCode,
      countryStatus: withCountry.status.country,
      rows: members,
    };
  });
}

import type { AppBridge, InvokeMethod } from '../../bridge/createAppBridge';
import type { TranslateFn } from '../../i18n/translate';
import { toLenientNumber } from '../../shared/values';
import {
  EXIT_IP_BATCH,
  finishProbes,
  isIpv6Form,
  ispText,
  majorityAddress,
  probeResultOf,
  PROBES_PER_SERVICE,
  REACHABILITY_BATCH,
  readIpLookup,
  readReachableList,
  readSplitList,
  readStunList,
  STUN_ANSWERS_WANTED,
  STUN_BATCH,
  withCacheBuster,
  type CheckStatus,
  type ExitRow,
  type IpLookup,
  type ProbeResult,
} from './checkerModel';
import { queryStunServer, type PeerConnectionFactory } from './stunQuery';

export type AddressCard = {
  ip: string;
  asn: string;
  isp: string;
  country: string;
  countryCode: string;
  region: string;
  status: { ip: CheckStatus; asn: CheckStatus; isp: CheckStatus; country: CheckStatus; region: CheckStatus };
};

export type ReachableRow = {
  id: string;
  name: string;
  logo: string;
  testUrl: string;
  probes: ProbeResult[];
  averageMs: number | null;
  status: 'loading' | 'ready' | 'unavailable' | 'failed';
};

export type AddressFamily = 'ipv4' | 'ipv6';

export function addressCardOf(status: CheckStatus, ip = ''): AddressCard {
  return {
    ip,
    asn: '',
    isp: '',
    country: '',
    countryCode: '',
    region: '',
    status: { ip: status, asn: status, isp: status, country: status, region: status },
  };
}

export function exitRowOf(id: string, name: string, trace: string, logo: string, status: CheckStatus): ExitRow {
  return {
    id,
    name,
    trace,
    logo,
    ip: '',
    isp: '',
    country: '',
    countryCode: '',
    status: { ip: status, isp: status, country: status },
  };
}

// What one run writes into the view; every write is dropped once the run is no longer current.
export type CheckSink = {
  setAddressCard: (family: AddressFamily, card: AddressCard) => void;
  updateAddressCard: (family: AddressFamily, update: (card: AddressCard) => AddressCard) => void;
  setReachableRows: (rows: ReachableRow[]) => void;
  replaceReachableRow: (row: ReachableRow) => void;
  setExitRows: (rows: ExitRow[]) => void;
  replaceExitRow: (row: ExitRow) => void;
  setError: (text: string | null) => void;
};

export type CheckDeps = {
  checker: AppBridge['checker'];
  peerConnections: PeerConnectionFactory | null;
  isCurrent: () => boolean;
  // The translation current at the moment a text is written.
  t: () => TranslateFn;
  sink: CheckSink;
};

async function request(method: InvokeMethod, payload?: unknown): Promise<unknown> {
  const reply = payload === undefined ? await method() : await method(payload);
  if (!reply || !reply.ok) {
    throw new Error(reply?.error?.message || 'IPC request failed');
  }
  return reply.data;
}

async function inBatches<T>(items: readonly T[], size: number, work: (item: T) => Promise<void>, isCurrent: () => boolean) {
  for (let at = 0; at < items.length; at += size) {
    if (!isCurrent()) return;
    await Promise.all(items.slice(at, at + size).map(work));
  }
}

// One whole check: the three sections side by side, one lookup per address for the run.
export async function runConnectivityCheck({ checker, peerConnections, isCurrent, t, sink }: CheckDeps): Promise<void> {
  const lookups = new Map<string, Promise<IpLookup>>();
  const lookUp = (ip: string) => {
    let pending = lookups.get(ip);
    if (!pending) {
      pending = request(checker.lookupIp, { ip }).then(readIpLookup);
      lookups.set(ip, pending);
    }
    return pending;
  };
  const guard = <A extends unknown[]>(write: (...args: A) => void) => (...args: A) => {
    if (isCurrent()) write(...args);
  };
  const out: CheckSink = {
    setAddressCard: guard(sink.setAddressCard),
    updateAddressCard: guard(sink.updateAddressCard),
    setReachableRows: guard(sink.setReachableRows),
    replaceReachableRow: guard(sink.replaceReachableRow),
    setExitRows: guard(sink.setExitRows),
    replaceExitRow: guard(sink.replaceExitRow),
    setError: guard(sink.setError),
  };

  await Promise.all([
    checkAddresses(checker, peerConnections, lookUp, isCurrent, t, out),
    checkReachability(checker, isCurrent, out),
    checkExitIps(checker, lookUp, isCurrent, t, out),
  ]);
}

async function checkAddresses(
  checker: AppBridge['checker'],
  peerConnections: PeerConnectionFactory | null,
  lookUp: (ip: string) => Promise<IpLookup>,
  isCurrent: () => boolean,
  t: () => TranslateFn,
  out: CheckSink,
): Promise<void> {
  const failBoth = () => {
    out.setAddressCard('ipv4', addressCardOf('failed'));
    out.setAddressCard('ipv6', addressCardOf('failed'));
  };
  let servers: string[];
  try {
    servers = readStunList(await request(checker.getConfig, { filename: 'stun.json' }));
  } catch {
    servers = [];
  }
  if (!isCurrent()) return;
  if (servers.length === 0 || peerConnections === null) {
    failBoth();
    return;
  }

  const pool: string[] = [];
  let answers = 0;
  for (let at = 0; at < servers.length && answers < STUN_ANSWERS_WANTED; at += STUN_BATCH) {
    const batch = servers.slice(at, at + STUN_BATCH);
    const results = await Promise.all(batch.map((url) => queryStunServer(url, peerConnections)));
    if (!isCurrent()) return;
    for (const addresses of results) {
      if (answers >= STUN_ANSWERS_WANTED) break;
      if (addresses.length === 0) continue;
      pool.push(...addresses);
      answers += 1;
    }
  }

  const ipv4 = majorityAddress(pool, 'ipv4');
  let ipv6 = majorityAddress(pool, 'ipv6');
  try {
    const data = (await request(checker.lookupIpv6)) as { ip?: unknown } | null;
    const reported = typeof data?.ip === 'string' ? data.ip.trim() : '';
    if (isIpv6Form(reported)) ipv6 = reported;
  } catch {
    // The STUN result stands.
  }
  if (!isCurrent()) return;
  if (ipv4 === null && ipv6 === null) {
    failBoth();
    return;
  }
  out.setAddressCard('ipv4', ipv4 === null ? addressCardOf('failed') : addressCardOf('loading', ipv4));
  out.setAddressCard('ipv6', ipv6 === null ? addressCardOf('unsupported') : addressCardOf('loading', ipv6));
  if (ipv4 !== null) out.updateAddressCard('ipv4', (card) => ({ ...card, status: { ...card.status, ip: 'ready' } }));
  if (ipv6 !== null) out.updateAddressCard('ipv6', (card) => ({ ...card, status: { ...card.status, ip: 'ready' } }));

  const fill = async (family: AddressFamily, ip: string) => {
    try {
      const found = await lookUp(ip);
      const unknown = t()('checker.status.unknown');
      out.updateAddressCard(family, (card) => ({
        ...card,
        asn: found.asn || unknown,
        isp: ispText(found) || unknown,
        country: found.country || unknown,
        countryCode: found.countryCode,
        region: found.region,
        status: {
          ip: 'ready',
          asn: 'ready',
          isp: 'ready',
          country: 'ready',
          region: found.region === '' ? 'unsupported' : 'ready',
        },
      }));
    } catch {
      out.updateAddressCard(family, (card) => ({
        ...card,
        status: { ip: 'ready', asn: 'failed', isp: 'failed', country: 'failed', region: 'failed' },
      }));
    }
  };
  await Promise.all([
    ipv4 === null ? null : fill('ipv4', ipv4),
    ipv6 === null ? null : fill('ipv6', ipv6),
  ]);
}

async function checkReachability(checker: AppBridge['checker'], isCurrent: () => boolean, out: CheckSink) {
  let rows: ReachableRow[];
  try {
    const list = readReachableList(await request(checker.getConfig, { filename: 'reachable.json' }));
    rows = list.map((entry, index) => ({
      id: `reachable:${index}`,
      name: entry.name,
      logo: entry.logo,
      testUrl: entry.testUrl,
      probes: [],
      averageMs: null,
      status: 'loading',
    }));
  } catch {
    out.setReachableRows([
      { id: 'reachable:0', name: '-', logo: '', testUrl: '', probes: [], averageMs: null, status: 'failed' },
    ]);
    return;
  }
  out.setReachableRows(rows);

  await inBatches(
    rows,
    REACHABILITY_BATCH,
    async (row) => {
      if (row.testUrl === '') {
        out.replaceReachableRow({ ...row, status: 'unavailable' });
        return;
      }
      let current = row;
      for (let i = 0; i < PROBES_PER_SERVICE; i += 1) {
        if (!isCurrent()) return;
        let result: ProbeResult;
        try {
          const data = (await request(checker.probe, { url: withCacheBuster(row.testUrl, '_checker_probe') })) as {
            durationMs?: unknown;
          } | null;
          const duration = toLenientNumber(data?.durationMs);
          result = probeResultOf(duration);
        } catch {
          result = probeResultOf(null);
        }
        current = { ...current, probes: [...current.probes, result] };
        out.replaceReachableRow(current);
      }
      const finished = finishProbes(current.probes);
      out.replaceReachableRow({ ...current, probes: finished.probes, averageMs: finished.averageMs, status: 'ready' });
    },
    isCurrent,
  );
}

async function checkExitIps(
  checker: AppBridge['checker'],
  lookUp: (ip: string) => Promise<IpLookup>,
  isCurrent: () => boolean,
  t: () => TranslateFn,
  out: CheckSink,
) {
  let rows: ExitRow[];
  try {
    const list = readSplitList(await request(checker.getConfig, { filename: 'split.json' }));
    rows = list.map((entry, index) => exitRowOf(`split:${index}`, entry.name, entry.trace, entry.logo, 'loading'));
  } catch {
    out.setError(t()('checker.error.loadConfig'));
    out.setExitRows([exitRowOf('split:0', '-', '', '', 'failed')]);
    return;
  }
  out.setExitRows(rows);

  await inBatches(
    rows,
    EXIT_IP_BATCH,
    async (row) => {
      if (row.trace === '') {
        out.replaceExitRow({ ...row, status: { ip: 'unavailable', isp: 'unavailable', country: 'unavailable' } });
        return;
      }
      let ip = '';
      let loc = '';
      try {
        const data = (await request(checker.trace, { url: withCacheBuster(row.trace, '_checker_nonce') })) as {
          ip?: unknown;
          loc?: unknown;
        } | null;
        ip = typeof data?.ip === 'string' ? data.ip.trim() : '';
        loc = typeof data?.loc === 'string' ? data.loc.trim() : '';
      } catch {
        ip = '';
      }
      if (ip === '') {
        out.replaceExitRow({ ...row, status: { ip: 'failed', isp: 'failed', country: 'failed' } });
        return;
      }
      const traced: ExitRow = { ...row, ip, countryCode: loc, status: { ...row.status, ip: 'ready' } };
      out.replaceExitRow(traced);
      try {
        const found = await lookUp(ip);
        const unknown = t()('checker.status.unknown');
        out.replaceExitRow({
          ...traced,
          isp: ispText(found) || unknown,
          country: found.country || unknown,
          countryCode: found.countryCode || loc,
          status: { ip: 'ready', isp: 'ready', country: 'ready' },
        });
      } catch {
        out.replaceExitRow({ ...traced, status: { ip: 'ready', isp: 'failed', country: 'failed' } });
      }
    },
    isCurrent,
  );
}

import { act, render, screen, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../../../src/i18n/I18nProvider';
import { SettingsProvider } from '../../../src/settings/SettingsProvider';
import {
  canonicalAddress,
  finishProbes,
  groupExitRows,
  ispText,
  logoAddress,
  majorityAddress,
  probeResultOf,
  probeStatistics,
  readReachableList,
  readSplitList,
  readStunList,
  srflxAddress,
  withCacheBuster,
  type ExitRow,
} from '../../../src/views/CheckerScreen/checkerModel';
import { CheckerScreen } from '../../../src/views/CheckerScreen/CheckerScreen';
import { queryStunServer, type PeerConnectionFactory } from '../../../src/views/CheckerScreen/stunQuery';
import { flushPromises } from '../fakeShell';
import { settlePage as settle } from '../settle';
import { fail, ok, removeShell, ScriptedShell } from '../scriptedShell';

// Long enough for a machine under load; the wait ends as soon as the view is there.
const WAIT = { timeout: 10_000 };

function Providers({ children }: { children: ReactNode }) {
  return (
    <SettingsProvider>
      <I18nProvider>{children}</I18nProvider>
    </SettingsProvider>
  );
}

afterEach(() => {
  removeShell();
  vi.useRealTimers();
});

describe('probe statistics', () => {
  const probes = (durations: Array<number | null>) => durations.map(probeResultOf);

  it.each([
    ['ten failures', Array(10).fill(null), 8000, 0, 'high', 'unstable'],
    ['a steady 100 ms', [100, 110, 90, 105, 95, 100, 100, 100, 100, 100], 100, 100, 'good', 'stable'],
    ['2 of 10 failed', [100, 100, null, 100, 100, null, 100, 100, 100, 100], 1680, 80, 'warn', 'fair'],
    ['wildly varying', [100, 900, 100, 900, 100, 900, 100, 900, 100, 900], 500, 100, 'good', 'unstable'],
  ])('%s', (_, durations, average, rate, rateLevel, stability) => {
    const finished = finishProbes(probes(durations));
    expect(finished.averageMs).toBe(average);
    const stats = probeStatistics(finished.probes);
    expect([stats.successRate, stats.successLevel, stats.stability]).toEqual([rate, rateLevel, stability]);
  });

  it('counts unprobed entries as no attempt, and needs three attempts for a stability', () => {
    const finished = finishProbes(probes([120, 130]));
    expect(finished.probes).toHaveLength(10);
    expect(finished.probes[9]).toEqual({ duration: null, level: 'unknown' });
    expect(probeStatistics(finished.probes)).toMatchObject({ successRate: 100, stability: 'unknown' });
    expect(probeStatistics([])).toMatchObject({ successRate: null, successLevel: 'unknown' });
  });
});

describe('checker values', () => {
  it.each([
    [{ isp: '', asnOrganization: 'EXAMPLE NET' }, '', 'EXAMPLE NET'],
    [{ isp: 'Example Net', asnOrganization: 'EXAMPLE NET' }, '', 'Example Net'],
    [{ isp: ' Acme ', asnOrganization: 'Example Net' }, '', 'Acme - Example Net'],
    [{ isp: '', asnOrganization: '' }, '', ''],
  ])('joins the ISP %j', (lookup, _, shown) => {
    expect(ispText(lookup)).toBe(shown);
  });

  it('reads the lists leniently', () => {
    expect(readStunList([' stun:a:3478 ', '', 4, null, 'stun:b'])).toEqual(['stun:a:3478', 'stun:b']);
    expect(readStunList({ servers: [] })).toEqual([]);
    expect(readReachableList([{ name: ' A ', logo: 3, test_url: ' https://a/ ' }, 'x'])).toEqual([
      { name: 'A', logo: '', testUrl: 'https://a/' },
      { name: '-', logo: '', testUrl: '' },
    ]);
    expect(readSplitList('nope')).toEqual([]);
  });

  it.each([
    ['https://cdn.example/a.png', 'https://cdn.example/a.png'],
    ['http://127.0.0.1:8/logo.svg', 'http://127.0.0.1:8/logo.svg'],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['data:image/png;base64,AAAA', null],
    ['/relative/logo.png', null],
    ['', null],
  ])('accepts the logo %j only as an absolute web address', (logo, address) => {
    expect(logoAddress(logo)).toBe(address);
  });

  it('appends one cache-busting parameter', () => {
    expect(withCacheBuster('https://a/t', '_checker_nonce', 5, 'x y')).toBe('https://a/t?_checker_nonce=5_x%20y');
    expect(withCacheBuster('https://a/t?k=1', '_checker_probe', 5, 'u')).toBe('https://a/t?k=1&_checker_probe=5_u');
  });

  it.each([
    ['candidate:1 1 udp 1686052607 203.0.113.5 54321 typ srflx raddr 10.0.0.2 rport 5000', '203.0.113.5'],
    ['candidate:2 1 udp 1686052607 2001:DB8::5 54321 typ srflx raddr :: rport 0', '2001:DB8::5'],
    ['candidate:3 1 udp 2122260223 10.0.0.2 5000 typ host generation 0', null],
    ['candidate:4 1 udp 1 host.local 5000 typ srflx raddr 0 rport 0', null],
    ['candidate:5 1 udp 1 203.0.113.5 typ srflx', null],
  ])('reads the reflexive address of %j', (line, address) => {
    expect(srflxAddress(line)).toBe(address);
  });

  it('compares IPv6 addresses in one canonical form', () => {
    expect(canonicalAddress('2001:DB8:0:0:0:0:0:05')).toBe('2001:db8:0:0:0:0:0:5');
    expect(canonicalAddress('2001:db8::5')).toBe('2001:db8:0:0:0:0:0:5');
    expect(canonicalAddress('1:2:3')).toBe('1:2:3');
    expect(canonicalAddress('203.0.113.5')).toBe('203.0.113.5');
  });

  it.each([
    [['203.0.113.5', '203.0.113.5', '198.51.100.7'], '203.0.113.5'],
    [['203.0.113.5', '198.51.100.7'], null],
    [['203.0.113.5', '2001:db8::1'], '203.0.113.5'],
  ])('the IPv4 majority of %j is %s', (pool, address) => {
    expect(majorityAddress(pool, 'ipv4')).toBe(address);
  });

  it('groups exit rows by address in order of first appearance', () => {
    const row = (id: string, ip: string, isp: string, ispStatus: 'ready' | 'failed'): ExitRow => ({
      id,
      name: id,
      trace: '',
      logo: '',
      ip,
      isp,
      country: ispStatus === 'ready' ? 'Japan' : '',
      countryCode: 'jp',
      status: { ip: ip ? 'ready' : 'failed', isp: ispStatus, country: ispStatus },
    });
    const groups = groupExitRows([
      row('a', '198.51.100.7', '', 'failed'),
      row('b', '203.0.113.5', 'Acme', 'ready'),
      row('c', '', '', 'failed'),
      row('d', '198.51.100.7', 'Example Net', 'ready'),
    ]);
    expect(groups.map((g) => [g.key, g.isp, g.country, g.rows.map((r) => r.id)])).toEqual([
      ['ip:198.51.100.7', 'Example Net', 'Japan', ['a', 'd']],
      ['ip:203.0.113.5', 'Acme', 'Japan', ['b']],
    ]);
  });
});

// A peer connection that reports, for each STUN server, the reflexive addresses scripted for it.
function stubPeers(addressesByServer: Record<string, string[]>): { factory: () => PeerConnectionFactory; closed: string[] } {
  const closed: string[] = [];
  const factory: PeerConnectionFactory = (configuration) => {
    const url = String((configuration.iceServers?.[0] as RTCIceServer).urls);
    const peer = {
      onicecandidate: null as ((event: { candidate: { candidate: string } | null }) => void) | null,
      onicecandidateerror: null as unknown,
      createDataChannel: vi.fn(),
      createOffer: () => Promise.resolve({ type: 'offer', sdp: '' }),
      setLocalDescription: () => {
        setTimeout(() => {
          for (const [i, address] of (addressesByServer[url] ?? []).entries()) {
            peer.onicecandidate?.({ candidate: { candidate: `candidate:${i} 1 udp 1 ${address} 4${i} typ srflx raddr 0.0.0.0 rport 0` } });
          }
          peer.onicecandidate?.({ candidate: { candidate: 'candidate:9 1 udp 2 10.0.0.2 5000 typ host' } });
          peer.onicecandidate?.({ candidate: null });
        }, 0);
        return Promise.resolve();
      },
      close: () => closed.push(url),
    };
    return peer as unknown as RTCPeerConnection;
  };
  return { factory: () => factory, closed };
}

describe('one STUN query', () => {
  it('ends once at the time limit with what it gathered, each address once, and closes its connection', async () => {
    vi.useFakeTimers();
    let peer: Record<string, unknown> = {};
    let closes = 0;
    const factory: PeerConnectionFactory = (configuration) => {
      expect(configuration.iceServers).toEqual([{ urls: 'stun:s1' }]);
      peer = {
        onicecandidate: null,
        onicecandidateerror: null,
        createDataChannel: (label: string) => expect(label).toBe('stun-ip-check'),
        createOffer: () => Promise.resolve({ type: 'offer', sdp: '' }),
        setLocalDescription: () => Promise.resolve(),
        close: () => {
          closes += 1;
        },
      };
      return peer as unknown as RTCPeerConnection;
    };
    const result = queryStunServer('stun:s1', factory);
    await vi.advanceTimersByTimeAsync(10);
    const deliver = peer.onicecandidate as (event: { candidate: { candidate: string } | null }) => void;
    for (const address of ['2001:DB8::5', '2001:db8:0:0:0:0:0:5', '203.0.113.5']) {
      deliver({ candidate: { candidate: `candidate:1 1 udp 1 ${address} 4000 typ srflx raddr 0.0.0.0 rport 0` } });
    }
    await vi.advanceTimersByTimeAsync(4980);
    expect(closes).toBe(0);
    await vi.advanceTimersByTimeAsync(20);
    await expect(result).resolves.toEqual(['2001:DB8::5', '203.0.113.5']);
    expect(closes).toBe(1);
    expect(peer.onicecandidate).toBeNull();
  });

  it('a connection that cannot be made gives no address', async () => {
    await expect(
      queryStunServer('stun:bad', () => {
        throw new Error('no ICE server');
      }),
    ).resolves.toEqual([]);
  });
});

const LOOKUPS: Record<string, unknown> = {
  '203.0.113.5': { asn: 'AS64500', isp: 'Acme', asnOrganization: 'Example Net', country: 'Japan', countryCode: 'JP', region: '' },
  '2001:db8::5': { asn: 'AS64501', isp: '', organization: 'V6 Net', country: 'Germany', countryCode: 'DE', region: 'Hesse' },
  '198.51.100.7': { asn: 'AS64502', isp: 'Exit Co', country: 'Netherlands', countryCode: '', region: '' },
};

function checkerShell(overrides: Record<string, unknown> = {}) {
  const lists: Record<string, unknown> = {
    'stun.json': ['stun:s1', 'stun:s2', 'stun:s3'],
    'reachable.json': [
      { name: 'Alpha', logo: 'https://logo.example/a.png', test_url: 'https://alpha.example/' },
      { name: 'beta', logo: 'javascript:alert(1)', test_url: '' },
    ],
    'split.json': [
      { name: 'One', trace: 'https://one.example/trace', logo: '' },
      { name: 'Two', trace: 'https://two.example/trace?x=1', logo: '' },
      { name: 'Three', trace: 'https://three.example/trace', logo: '' },
    ],
    ...overrides,
  };
  for (const [name, list] of Object.entries(lists)) if (list === undefined) delete lists[name];
  const traces: Record<string, unknown> = {
    one: ok({ ip: '198.51.100.7', loc: 'NL', raw: '' }),
    two: ok({ ip: '198.51.100.7', loc: 'NL', raw: '' }),
    three: fail('API_HTTP_ERROR'),
  };
  return new ScriptedShell({
    'checker:getConfig': (payload) => {
      const name = (payload as { filename: string }).filename;
      return name in lists ? ok(lists[name]) : fail('API_HTTP_ERROR');
    },
    'checker:lookupIp': (payload) => {
      const ip = (payload as { ip: string }).ip;
      return ip in LOOKUPS ? ok(LOOKUPS[ip]) : fail('API_HTTP_ERROR');
    },
    'checker:lookupIpv6': ok({ ip: null }),
    'checker:trace': (payload) => traces[new URL((payload as { url: string }).url).hostname.split('.')[0]] as never,
    'checker:probe': ok({ durationMs: 120.4 }),
  });
}

function card(name: string) {
  return within(screen.getByRole('article', { name }));
}

function metric(scope: ReturnType<typeof within>, label: string): string {
  const term = scope.getAllByText(label, { selector: 'dt' })[0];
  return term.nextElementSibling?.textContent ?? '';
}

describe('CheckerScreen', () => {
  it('fills the three sections, sharing one lookup per address', async () => {
    const shell = checkerShell();
    const peers = stubPeers({ 'stun:s1': ['203.0.113.5'], 'stun:s2': ['203.0.113.5', '2001:db8::5'], 'stun:s3': ['198.51.100.7'] });
    render(
      <Providers>
        <CheckerScreen onBack={vi.fn()} peerConnections={peers.factory} />
      </Providers>,
    );
    await settle();
    await vi.waitFor(() => expect(metric(card('IPv4'), 'ASN')).toBe('AS64500'), WAIT);
    const ipv4 = card('IPv4');
    expect(metric(ipv4, 'IPv4')).toBe('203.0.113.5');
    expect(metric(ipv4, 'ISP')).toBe('Acme - Example Net');
    expect(metric(ipv4, 'Region')).toBe('Unsupported');
    expect(metric(card('IPv6'), 'IPv6')).toBe('2001:db8::5');
    expect(metric(card('IPv6'), 'ISP')).toBe('V6 Net');
    expect(peers.closed.sort()).toEqual(['stun:s1', 'stun:s2', 'stun:s3']);

    await vi.waitFor(() => expect(metric(card('Alpha'), 'Average')).toBe('120ms'), WAIT);
    expect(metric(card('Alpha'), 'Success rate')).toBe('100%');
    expect(metric(card('Alpha'), 'Stability')).toBe('Stable');
    expect(shell.callsOf('checker:probe')).toHaveLength(10);
    expect(String((shell.callsOf('checker:probe')[0].payload as { url: string }).url)).toMatch(
      /^https:\/\/alpha\.example\/\?_checker_probe=\d+_/,
    );
    expect(metric(card('beta'), 'Average')).toBe('Unavailable');
    // The mended logo: only an absolute web address is loaded, without a referrer.
    const logo = card('Alpha').getByRole('presentation', { hidden: true }) as HTMLImageElement;
    expect(logo.getAttribute('referrerpolicy')).toBe('no-referrer');
    expect(card('beta').queryByRole('presentation', { hidden: true })).toBeNull();
    expect(card('beta').getByText('B')).toBeTruthy();

    await vi.waitFor(() => expect(metric(card('198.51.100.7'), 'ISP')).toBe('Exit Co'), WAIT);
    const exit = card('198.51.100.7');
    expect(exit.getByText('One')).toBeTruthy();
    expect(exit.getByText('Two')).toBeTruthy();
    expect(metric(exit, 'Country')).toBe('Netherlands');
    // The lookup had no country code: the flag comes from the trace's loc.
    expect(screen.getByRole('article', { name: '198.51.100.7' }).querySelector('.checker-flag')).not.toBeNull();
    expect(screen.queryByText('Three')).toBeNull();
    expect(shell.callsOf('checker:lookupIp').map((c) => (c.payload as { ip: string }).ip).sort()).toEqual([
      '198.51.100.7',
      '2001:db8::5',
      '203.0.113.5',
    ]);
    expect(String((shell.callsOf('checker:trace')[1].payload as { url: string }).url)).toMatch(
      /^https:\/\/two\.example\/trace\?x=1&_checker_nonce=\d+_/,
    );
  });

  it.each([
    ['two different addresses', { 'stun:s1': ['203.0.113.5'], 'stun:s2': ['198.51.100.7'] }, null, 'Failed', 'Failed'],
    ['a majority and no IPv6', { 'stun:s1': ['203.0.113.5'], 'stun:s2': ['203.0.113.5'], 'stun:s3': ['198.51.100.7'] }, null, '203.0.113.5', 'Unsupported'],
    ['an IPv6 lookup that overrides STUN', { 'stun:s1': ['203.0.113.5', '2001:db8::9'] }, ' 2001:db8::5 ', '203.0.113.5', '2001:db8::5'],
    ['an IPv6 lookup without a colon', { 'stun:s1': ['203.0.113.5', '2001:db8::9'] }, '203.0.113.9', '203.0.113.5', '2001:db8::9'],
  ])('STUN with %s', async (_, addresses, ipv6Lookup, ipv4Shown, ipv6Shown) => {
    const shell = checkerShell();
    shell.script('checker:lookupIpv6', ok({ ip: ipv6Lookup }));
    render(
      <Providers>
        <CheckerScreen onBack={vi.fn()} peerConnections={stubPeers(addresses).factory} />
      </Providers>,
    );
    await vi.waitFor(() => expect(metric(card('IPv4'), 'IPv4')).toBe(ipv4Shown), WAIT);
    expect(metric(card('IPv6'), 'IPv6')).toBe(ipv6Shown);
    if (ipv6Shown === 'Unsupported') expect(metric(card('IPv6'), 'Region')).toBe('Unsupported');
  });

  it('without WebRTC or a STUN list both cards fail; a failed split list shows its notice', async () => {
    checkerShell({ 'split.json': undefined, 'stun.json': ['stun:s1'] });
    render(
      <Providers>
        <CheckerScreen onBack={vi.fn()} peerConnections={() => null} />
      </Providers>,
    );
    await settle();
    expect(metric(card('IPv4'), 'IPv4')).toBe('Failed');
    expect(metric(card('IPv6'), 'ASN')).toBe('Failed');
    expect(screen.getByText('Failed to load the test list. Please try again later')).toBeTruthy();
  });

  it.each([
    ['empty', []],
    ['not an array', { services: [] }],
  ])('an %s list leaves the loading cards in place', async (_, list) => {
    checkerShell({ 'reachable.json': list, 'split.json': list });
    render(
      <Providers>
        <CheckerScreen onBack={vi.fn()} peerConnections={() => null} />
      </Providers>,
    );
    await settle();
    for (const title of ['Reachability', 'Exit IP']) {
      expect(within(screen.getByRole('region', { name: title })).getByRole('status').textContent).toBe('Checking');
    }
  });

  it('outside the app window both cards are unavailable and the notice names the bridge', async () => {
    render(
      <Providers>
        <CheckerScreen onBack={vi.fn()} peerConnections={() => null} />
      </Providers>,
    );
    await settle();
    expect(metric(card('IPv4'), 'IPv4')).toBe('Unavailable');
    expect(screen.getByText('Connectivity test must run inside the Wevra app window')).toBeTruthy();
  });

  it("a refresh empties the rows at once, and the old run's late results never land", async () => {
    const shell = checkerShell({ 'split.json': [] });
    shell.script('checker:probe', 'pending');
    render(
      <Providers>
        <CheckerScreen onBack={vi.fn()} peerConnections={() => null} />
      </Providers>,
    );
    await settle();
    expect(shell.waiting('checker:probe')).toBe(1);
    act(() => screen.getByRole('button', { name: 'Run the test again' }).click());
    expect(within(screen.getByRole('region', { name: 'Reachability' })).getByRole('status').textContent).toBe('Checking');
    await settle();
    expect(shell.waiting('checker:probe')).toBe(2);
    // The old run's probe answers slowly and badly; the new run's answers well.
    await act(async () => {
      shell.release('checker:probe', ok({ durationMs: 3000 }));
      await flushPromises();
    });
    shell.script('checker:probe', ok({ durationMs: 90 }));
    await act(async () => {
      shell.release('checker:probe', ok({ durationMs: 90 }));
      await flushPromises();
    });
    await vi.waitFor(() => expect(metric(card('Alpha'), 'Average')).toBe('90ms'), WAIT);
    await settle();
    expect(metric(card('Alpha'), 'Average')).toBe('90ms');
    // The old run stopped at its first answer: one old probe, ten new ones.
    expect(shell.callsOf('checker:probe')).toHaveLength(11);
  });
});

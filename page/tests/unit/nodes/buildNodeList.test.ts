import { describe, expect, it } from 'vitest';
import { buildNodeList, type NodeListFallbackText } from '../../../src/nodes/buildNodeList';
import { convertPeriodToLocal, parseServerTimezone } from '../../../src/nodes/serverTimezone';

// 2025-03-10 12:00 UTC: the same calendar day in Shanghai, Tehran and Tokyo (the run's zone).
const NOW = Date.UTC(2025, 2, 10, 12, 0);
const FALLBACK: NodeListFallbackText = { unnamedNode: 'Nameless', noTag: 'Untagged', other: 'Rest' };

function nodesOf(nodes: unknown[], extra: Record<string, unknown> = {}) {
  return [{ sid: 1, node: nodes, ...extra }];
}

describe('the run', () => {
  it('runs in the zone the local times below are written for', () => {
    expect(new Date(NOW).getHours()).toBe(21);
  });
});

describe('buildNodeList', () => {
  it('drops nodes without a text id and fills the fallbacks', () => {
    const list = buildNodeList(
      nodesOf([
        { id: '', name: 'empty id' },
        { id: 7, name: 'numeric id' },
        { name: 'no id' },
        'not a node',
        { id: 'a', name: '  ', tag: ' ', country: ' uk ', type: ' Shadowsocks ', tls: ' reality ' },
        { id: 'b', name: ' Tokyo 1 ', tag: 'Netflix', country: 'jp', type: 'trojan' },
      ]),
      {},
      null,
      FALLBACK,
      NOW,
    );
    expect(list).toEqual([
      {
        id: 'a',
        name: 'Nameless',
        tag: 'Untagged',
        hasTag: false,
        countryCode: 'GB',
        nodeTypeLabel: 'SS',
        tls: 'reality',
        network: null,
        encryption: null,
        rateText: '1x',
        rateSource: 'traffic',
        dynamicRateRules: [],
        speedLimit: null,
      },
      expect.objectContaining({
        id: 'b',
        name: 'Tokyo 1',
        tag: 'Netflix',
        hasTag: true,
        countryCode: 'JP',
        nodeTypeLabel: null,
      }),
    ]);
  });

  it('skips packages without a node array', () => {
    const list = buildNodeList([null, { node: 'x' }, { node: [{ id: 'n' }] }], undefined, undefined, FALLBACK, NOW);
    expect(list.map((node) => node.id)).toEqual(['n']);
  });

  it.each([
    ['a text list takes the first key with a named entry', '3, 5', { '3': { rule: {} }, '5': { name: ' Night ' } }, 'Night'],
    ['full-width and other separators split the text', '9；5|x', { '5': { name: 'Night' } }, 'Night'],
    ['a number finds a key written with decimals', 2, { '2.0': { name: 'Peak' } }, 'Peak'],
    ['a text finds a key written with decimals', ' 2 ', { '2.0': { name: 'Peak' } }, 'Peak'],
    ['an exact key wins over the numeric pass', '02', { '2': { name: 'Numeric' }, '02': { name: 'Exact' } }, 'Exact'],
    ['an entry with a blank name does not qualify', '4', { '4': { name: '  ' } }, null],
    ['a blank case is no case', '  ', { '': { name: 'Empty' } }, null],
  ])('dynamic rate case: %s', (_label, dynamicCase, cases, expected) => {
    const [node] = buildNodeList(nodesOf([{ id: 'n', dynamic_rate_case: dynamicCase, traffic_rate: 3 }]), cases, null, FALLBACK, NOW);
    if (expected === null) {
      expect(node).toMatchObject({ rateSource: 'traffic', rateText: '3x', dynamicRateRules: [] });
    } else {
      expect(node).toMatchObject({ rateSource: 'dynamic', rateText: expected });
    }
  });

  it.each([
    [1.5, '1.5x'],
    [1.333, '1.33x'],
    ['2', '2x'],
    [0, '1x'],
    [-1, '1x'],
    ['fast', '1x'],
    [undefined, '1x'],
  ])('traffic rate %j is shown as %s', (rate, expected) => {
    const [node] = buildNodeList(nodesOf([{ id: 'n', traffic_rate: rate }]), {}, null, FALLBACK, NOW);
    expect(node.rateText).toBe(expected);
  });

  it('sorts rule rows by start time with "other" last, keeping periods as written without a zone', () => {
    const cases = {
      '1': {
        name: 'Evening',
        rule: { other: 1, 'weekend': 0.5, '22:00-02:00': 2, '08:00-12:00': 1.5, ' ': 3, '13:00': 'x' },
      },
    };
    const [node] = buildNodeList(nodesOf([{ id: 'n', dynamic_rate_case: 1 }]), cases, null, FALLBACK, NOW);
    expect(node.dynamicRateRules).toEqual([
      { period: '08:00-12:00', rateText: '1.5x' },
      { period: '22:00-02:00', rateText: '2x' },
      { period: 'weekend', rateText: '0.5x' },
      { period: 'Rest', rateText: '1x' },
    ]);
  });

  it('shows a server-zone range in local time, the end on the next day', () => {
    const cases = { '1': { name: 'Night', rule: { 'OTHER': 1, '22:00-02:00': 2, '08:00 - 12:00': 1 } } };
    const [node] = buildNodeList(nodesOf([{ id: 'n', dynamic_rate_case: 1 }]), cases, 'PRC', FALLBACK, NOW);
    expect(node.dynamicRateRules).toEqual([
      { period: '09:00-13:00', rateText: '1x' },
      { period: '23:00-03:00', rateText: '2x' },
      { period: 'Rest', rateText: '1x' },
    ]);
  });

  it('keeps the first position of a duplicate id and upgrades it to the dynamic copy', () => {
    const cases = { '1': { name: 'Night', rule: { '00:00-06:00': 0.5 } } };
    const packages = [
      { node: [{ id: 'dup', name: 'plain' }, { id: 'other' }] },
      { node: [{ id: 'dup', name: 'dynamic', dynamic_rate_case: '1' }, { id: 'dup', name: 'third' }] },
    ];
    const list = buildNodeList(packages, cases, null, FALLBACK, NOW);
    expect(list.map((node) => [node.id, node.name, node.rateSource])).toEqual([
      ['dup', 'dynamic', 'dynamic'],
      ['other', 'Nameless', 'traffic'],
    ]);
  });

  it('upgrades a duplicate that brings a speed limit, never one that brings less', () => {
    const packages = [
      { node: [{ id: 'dup', name: 'first' }] },
      { other_speed_limit: 50, node: [{ id: 'dup', name: 'limited' }] },
      { other_speed_limit: 10, node: [{ id: 'dup', name: 'later' }] },
    ];
    const [node] = buildNodeList(packages, {}, null, FALLBACK, NOW);
    expect([node.name, node.speedLimit]).toEqual(['limited', 50]);
  });

  it.each([
    ['Shadowsocks takes the package limit for its type', { type: 'Shadowsocks' }, { ss_speed_limit: 30, other_speed_limit: 100 }, 30],
    ['other types take the other limit', { type: 'vmess' }, { ss_speed_limit: 30, other_speed_limit: 100 }, 100],
    ['the smaller of node and package limit', { type: 'vless', speed_limit: '40' }, { other_speed_limit: 100 }, 40],
    ['a limit of 0 is a limit', { type: 'vless', speed_limit: 0 }, { other_speed_limit: 100 }, 0],
    ['a negative limit is none', { type: 'vless', speed_limit: -1 }, { other_speed_limit: -5 }, null],
    ['the node limit alone', { speed_limit: 25 }, {}, 25],
  ])('speed limit: %s', (_label, node, pkg, expected) => {
    const [record] = buildNodeList(nodesOf([{ id: 'n', ...node }], pkg), {}, null, FALLBACK, NOW);
    expect(record.speedLimit).toBe(expected);
  });
});

describe('parseServerTimezone', () => {
  it.each([
    [undefined, { kind: 'local' }],
    ['  ', { kind: 'local' }],
    [8, { kind: 'local' }],
    ['+0330', { kind: 'offset', offsetMinutes: 210 }],
    ['UTC+3:30', { kind: 'offset', offsetMinutes: 210 }],
    ['gmt-08', { kind: 'offset', offsetMinutes: -480 }],
    ['+08:00', { kind: 'offset', offsetMinutes: 480 }],
    ['Z', { kind: 'offset', offsetMinutes: 0 }],
    ['+24:00', { kind: 'local' }],
    ['PRC', { kind: 'iana', timeZone: 'Asia/Shanghai' }],
    ['UTC', { kind: 'iana', timeZone: 'UTC' }],
    [' Europe/Berlin ', { kind: 'iana', timeZone: 'Europe/Berlin' }],
    ['Mars/Olympus_Mons', { kind: 'local' }],
  ])('%j gives %j', (text, expected) => {
    expect(parseServerTimezone(text)).toEqual(expected);
  });
});

describe('convertPeriodToLocal', () => {
  const convert = (period: string, zone: string | null, now = NOW) =>
    convertPeriodToLocal(period, parseServerTimezone(zone), 'Rest', now);

  it.each([
    ['an offset zone', '08:00-12:00', '+0330', '13:30-17:30'],
    ['UTC, offset 0', '08:00-12:00', 'UTC', '17:00-21:00'],
    ['a zone the formatter refuses', '22:00-02:00', 'Mars/Olympus_Mons', '22:00-02:00'],
    ['no zone', '22:00-02:00', null, '22:00-02:00'],
    ['seconds kept only where written', '08:00:30-12:00', '+00:00', '17:00:30-21:00'],
    ['24:00 is midnight of the next day', '20:00-24:00', 'PRC', '21:00-01:00'],
    ['times inside free text', 'from 08:00 until 25:00 or 9:30', 'PRC', 'from 09:00 until 25:00 or 10:30'],
    ['"other" in any case', 'Other', 'PRC', 'Rest'],
  ])('%s: %s', (_label, period, zone, expected) => {
    expect(convert(period, zone)).toBe(expected);
  });

  it('places a time after a daylight-saving change with the offset that holds then', () => {
    // New York switches from -05:00 to -04:00 at 07:00 UTC on 2025-03-09.
    const dstDay = Date.UTC(2025, 2, 9, 12, 0);
    expect(convert('01:00-03:00', 'America/New_York', dstDay)).toBe('15:00-16:00');
  });
});

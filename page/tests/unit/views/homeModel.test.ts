import { describe, expect, it } from 'vitest';
import { translate } from '../../../src/i18n/translate';
import { EN_MESSAGES } from '../../../src/i18n/messages';
import { buildNodeList } from '../../../src/nodes/buildNodeList';
import {
  buildRateChartPaths,
  formatConnectedDuration,
  homeRingClass,
  homeStatusKey,
  isPaused,
  nodeAreaCard,
  pauseProgress,
  pauseRingStart,
  vpnNoticeText,
} from '../../../src/views/HomeScreen/homeModel';
import type { TrafficSample } from '../../../src/vpn/useVpnRuntime';

const t = (key: string, params?: Record<string, unknown>) => translate(EN_MESSAGES, key, params);

function samples(rates: Array<[number, number]>): TrafficSample[] {
  return rates.map(([up, down], index) => ({ uploadRateBytes: up, downloadRateBytes: down, ts: index }));
}

function points(path: string | null): Array<[string, number, number]> {
  const tokens = (path ?? '').split(' ').filter(Boolean);
  const out: Array<[string, number, number]> = [];
  for (let i = 0; i < tokens.length; i += 3) out.push([tokens[i], Number(tokens[i + 1]), Number(tokens[i + 2])]);
  return out;
}

describe('rate chart', () => {
  it('puts a single sample at the right edge', () => {
    const chart = buildRateChartPaths(samples([[0, 100]]));
    expect(chart.download).toBe('M 320.00 8.00');
    // Upload 0 against a scale top of 100 sits on the floor.
    expect(chart.upload).toBe('M 320.00 76.00');
  });

  it('draws only the last 36 of 40 samples, newest at the right edge, on one scale', () => {
    const rates: Array<[number, number]> = Array.from({ length: 40 }, (_, i) => [i, 2 * i]);
    const chart = buildRateChartPaths(samples(rates));
    const download = points(chart.download);
    expect(download).toHaveLength(36);
    expect(download.map(([letter]) => letter)).toEqual(['M', ...Array(35).fill('L')]);
    expect(download[0][1]).toBe(0);
    expect(download[35][1]).toBe(320);
    // The window's top is the largest rate of either line: download 78 of the newest sample.
    expect(download[35][2]).toBe(8);
    const upload = points(chart.upload);
    expect(upload[35][2]).toBeCloseTo(8 + (1 - 39 / 78) * 68, 2);
    // Every coordinate has two decimals.
    expect(chart.download).toMatch(/^M \d+\.\d{2} \d+\.\d{2}( L \d+\.\d{2} \d+\.\d{2})*$/);
  });

  it('draws no line without samples and keeps a flat zero line on a scale of at least 1', () => {
    expect(buildRateChartPaths([])).toEqual({ download: null, upload: null });
    const chart = buildRateChartPaths(samples([[0, 0], [0, 0]]));
    expect(chart.download).toBe(`M ${(320 - 320 / 35).toFixed(2)} 76.00 L 320.00 76.00`);
  });
});

describe('connected duration', () => {
  it.each([
    [0, '00:00:00'],
    [-5, '00:00:00'],
    [59.9, '00:00:59'],
    [3661, '01:01:01'],
    [360000, '100:00:00'],
    [Number.NaN, '00:00:00'],
  ])('%s seconds show %s', (seconds, text) => {
    expect(formatConnectedDuration(seconds)).toBe(text);
  });
});

describe('status', () => {
  it.each([
    ['connected', true, 'home.status.connected', 'home-status-ring--connected'],
    ['connecting', true, 'home.status.connecting', 'home-status-ring--connecting'],
    ['disconnected', true, 'home.status.paused', 'home-status-ring--paused'],
    ['error', true, 'home.status.paused', 'home-status-ring--paused'],
    ['error', false, 'home.status.error', 'home-status-ring--disconnected'],
    ['disconnected', false, 'home.status.disconnected', 'home-status-ring--disconnected'],
  ] as const)('%s with a pause window %s reads %s', (state, paused, key, ring) => {
    expect(homeStatusKey(state, paused)).toBe(key);
    expect(homeRingClass(state, paused)).toBe(ring);
  });

  it.each([
    [1000, 2000, true],
    [0, 2000, false],
    [2000, 2000, false],
    [null, 2000, false],
    [1000, null, false],
  ])('a pause window %s..%s is paused: %s', (from, until, expected) => {
    expect(isPaused(from, until)).toBe(expected);
  });
});

describe('pause progress', () => {
  it.each([
    [1000, 1000, 2000, 0, '100%'],
    [1250, 1000, 2000, 0.25, '75%'],
    [5000, 1000, 2000, 1, '0%'],
    [500, 1000, 2000, 0, '100%'],
    [1500, 1000, 1000, 0, '100%'],
    [1500, Number.NaN, 2000, 0, '100%'],
    [1500, null, 2000, 0, '100%'],
  ])('at %s in %s..%s the progress is %s', (now, from, until, progress, start) => {
    expect(pauseProgress(now, from, until)).toBe(progress);
    expect(pauseRingStart(progress)).toBe(start);
  });
});

describe('error notice', () => {
  it.each([
    ['disconnected', 'RECOVERED_FROM_UNCLEAN_SHUTDOWN', null, t('error.RECOVERED_FROM_UNCLEAN_SHUTDOWN')],
    ['connected', 'SELECTOR_SYNC_FAILED', null, t('error.SELECTOR_SYNC_FAILED')],
    ['connecting', 'SELECTOR_SYNC_FAILED', null, t('error.SELECTOR_SYNC_FAILED')],
    ['error', 'Engine went away', null, 'Engine went away'],
    ['disconnected', 'VPN_STOP_UNCONFIRMED', null, null],
    ['connected', 'Engine went away', null, null],
    ['error', '', null, null],
    ['error', null, null, null],
    ['disconnected', 'RECOVERED_FROM_UNCLEAN_SHUTDOWN', 'RECOVERED_FROM_UNCLEAN_SHUTDOWN', null],
    ['error', 'Another failure', 'RECOVERED_FROM_UNCLEAN_SHUTDOWN', 'Another failure'],
  ] as const)('%s with detail %j (dismissed %j) shows %j', (state, detail, dismissed, text) => {
    expect(vpnNoticeText(state, detail, dismissed, t as never)).toBe(text);
  });
});

describe('node area', () => {
  const [node] = buildNodeList([{ node: [{ id: 'n1', name: 'Tokyo' }] }], {});
  const pkg = { sid: 1 };
  it.each([
    [null, 'mode.global', node, 'no-package'],
    [null, 'mode.direct', null, 'no-package'],
    [pkg, 'mode.direct', node, 'direct-mode'],
    [pkg, 'mode.smart', node, 'smart-mode'],
    [pkg, 'mode.global', null, 'no-node'],
    [pkg, 'mode.split', null, 'no-node'],
    [pkg, 'mode.split', node, null],
    [pkg, 'mode.global', node, null],
  ] as const)('package %j in %s with node %# shows %s', (selected, mode, picked, card) => {
    expect(nodeAreaCard(selected, mode, picked)).toBe(card);
  });
});

import { describe, expect, it } from 'vitest';
import { formatBitRate, formatBytes } from '../../../src/vpn/formatTraffic';

describe('formatBytes', () => {
  it.each([
    [1536, '1.50', 'KB'],
    [150_000, '146', 'KB'],
    [512, '512', 'B'],
    [1023, '1023', 'B'],
    [15 * 1024 * 1024, '15.0', 'MB'],
    [2 * 1024 ** 6, '2048', 'PB'],
    [0, '0', 'B'],
    [-5, '0', 'B'],
    [Number.NaN, '0', 'B'],
    [Number.POSITIVE_INFINITY, '0', 'B'],
  ])('%d bytes are %s %s', (bytes, value, unit) => {
    expect(formatBytes(bytes)).toEqual({ value, unit });
  });
});

describe('formatBitRate', () => {
  it.each([
    [125_000, '1.0', 'Mbps'],
    [250_000_000, '2.0', 'Gbps'],
    [124_999_999, '1000.0', 'Mbps'],
    [10, '0.0', 'Mbps'],
    [0, '0', 'Mbps'],
    [Number.NaN, '0', 'Mbps'],
  ])('%d bytes per second are %s %s', (rate, value, unit) => {
    expect(formatBitRate(rate)).toEqual({ value, unit });
  });
});

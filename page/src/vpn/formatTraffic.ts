export type FormattedAmount = { value: string; unit: string };

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'] as const;

export function formatBytes(bytes: number): FormattedAmount {
  if (!Number.isFinite(bytes) || bytes <= 0) return { value: '0', unit: 'B' };
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = value >= 100 || unit === 0 ? 0 : value >= 10 ? 1 : 2;
  return { value: value.toFixed(decimals), unit: BYTE_UNITS[unit] };
}

// Bytes per second as a network rate in bits.
export function formatBitRate(bytesPerSecond: number): FormattedAmount {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return { value: '0', unit: 'Mbps' };
  const bits = bytesPerSecond * 8;
  return bits >= 1e9
    ? { value: (bits / 1e9).toFixed(1), unit: 'Gbps' }
    : { value: (bits / 1e6).toFixed(1), unit: 'Mbps' };
}

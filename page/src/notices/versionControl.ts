import { toHttpUrl } from '../shared/values';

export type VersionControlNotice = {
  kind: 'required' | 'optional';
  currentVersion: string;
  minVersion: string;
  latestVersion: string;
  // An absolute http or https address, or null: nothing else is ever handed to the opener.
  downloadUrl: string | null;
};

// The runs of decimal digits, each a whole number; null for a text without digits.
export function parseVersion(value: unknown): number[] | null {
  if (typeof value !== 'string') return null;
  const runs = value.match(/\d+/g);
  return runs ? runs.map(Number) : null;
}

// Element by element over the longer length, a missing element counting as 0.
export function compareVersions(a: readonly number[], b: readonly number[]): number {
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    const difference = (a[i] ?? 0) - (b[i] ?? 0);
    if (difference !== 0) return Math.sign(difference);
  }
  return 0;
}

function field(reply: unknown, key: string): unknown {
  return typeof reply === 'object' && reply !== null ? (reply as Record<string, unknown>)[key] : undefined;
}

function textField(reply: unknown, key: string): string {
  const value = field(reply, key);
  return typeof value === 'string' ? value : '';
}

export function buildVersionControlNotice(reply: unknown): VersionControlNotice | null {
  const current = parseVersion(field(reply, 'currentVersion'));
  const minimum = parseVersion(field(reply, 'minVersion'));
  const latest = parseVersion(field(reply, 'latestVersion'));
  if (!current || !minimum || !latest) return null;
  const belowMinimum = compareVersions(current, minimum) < 0;
  if (!belowMinimum && compareVersions(current, latest) >= 0) return null;
  return {
    kind: belowMinimum ? 'required' : 'optional',
    currentVersion: textField(reply, 'currentVersion'),
    minVersion: textField(reply, 'minVersion'),
    latestVersion: textField(reply, 'latestVersion'),
    downloadUrl: toHttpUrl(field(reply, 'downloadUrl')),
  };
}

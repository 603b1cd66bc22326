export type LatencyLevel = 'good' | 'warn' | 'high' | 'unknown';

// The page's latency bands; a value that is missing, not finite or not above 0 is unknown.
export function latencyLevelOf(latencyMs: unknown): LatencyLevel {
  if (typeof latencyMs !== 'number' || !Number.isFinite(latencyMs) || latencyMs <= 0) return 'unknown';
  if (latencyMs < 1300) return 'good';
  return latencyMs < 2500 ? 'warn' : 'high';
}

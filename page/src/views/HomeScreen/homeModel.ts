import type { MessageKey } from '../../i18n/messages';
import type { TranslateFn } from '../../i18n/translate';
import type { NodeRecord } from '../../nodes/buildNodeList';
import type { ModeKey, ServicePackage } from '../../selection/useSelectionState';
import type { IconName } from '../../icons/iconGlyphs';
import type { TrafficSample, VpnState } from '../../vpn/useVpnRuntime';

export const HOME_MODES: ReadonlyArray<{ key: ModeKey; label: MessageKey; icon: IconName }> = [
  { key: 'mode.direct', label: 'home.mode.direct', icon: 'lightbulb' },
  { key: 'mode.split', label: 'home.mode.split', icon: 'fire' },
  { key: 'mode.smart', label: 'home.mode.smart', icon: 'brain' },
  { key: 'mode.global', label: 'home.mode.global', icon: 'globe' },
];

// These two are worth a notice whatever the state: the tunnel runs, or ran, but not as chosen.
export const VPN_DETAIL_NOTICE_CODES: readonly string[] = ['SELECTOR_SYNC_FAILED', 'RECOVERED_FROM_UNCLEAN_SHUTDOWN'];

export type ModeCardKind = 'no-package' | 'direct-mode' | 'smart-mode' | 'no-node';

export const MODE_CARDS: Readonly<
  Record<ModeCardKind, { prefix: string; icon: IconName; variant: string }>
> = {
  'no-package': { prefix: 'home.modeCard.noProduct.', icon: 'frog', variant: 'no-product' },
  'direct-mode': { prefix: 'home.modeCard.direct.', icon: 'ghost', variant: 'direct' },
  'smart-mode': { prefix: 'home.modeCard.smart.', icon: 'robot', variant: 'smart' },
  'no-node': { prefix: 'home.modeCard.emptyNode.', icon: 'toilet-paper', variant: 'empty-node' },
};

export function isPaused(pauseStartedAtMs: number | null, pauseUntilMs: number | null): boolean {
  return (
    pauseStartedAtMs !== null &&
    pauseUntilMs !== null &&
    pauseStartedAtMs > 0 &&
    pauseUntilMs > pauseStartedAtMs
  );
}

// Being connected or connecting wins over a pause window that is still set.
export function homeStatusKey(vpnState: VpnState, paused: boolean): MessageKey {
  if (vpnState === 'connected') return 'home.status.connected';
  if (vpnState === 'connecting') return 'home.status.connecting';
  if (paused) return 'home.status.paused';
  if (vpnState === 'error') return 'home.status.error';
  return 'home.status.disconnected';
}

export function homeRingClass(vpnState: VpnState, paused: boolean): string {
  if (vpnState === 'connected') return 'home-status-ring--connected';
  if (vpnState === 'connecting') return 'home-status-ring--connecting';
  return paused ? 'home-status-ring--paused' : 'home-status-ring--disconnected';
}

// The first rule that applies; null means the selected node's own row.
export function nodeAreaCard(
  selectedPackage: ServicePackage | null,
  modeKey: ModeKey,
  node: NodeRecord | null,
): ModeCardKind | null {
  if (!selectedPackage) return 'no-package';
  if (modeKey === 'mode.direct') return 'direct-mode';
  if (modeKey === 'mode.smart') return 'smart-mode';
  return node ? null : 'no-node';
}

// The notice text for the current detail, or null when nothing is to be shown.
export function vpnNoticeText(
  vpnState: VpnState,
  vpnDetail: string | null,
  dismissedDetail: string | null,
  t: TranslateFn,
): string | null {
  if (typeof vpnDetail !== 'string' || vpnDetail === '' || vpnDetail === dismissedDetail) return null;
  if (vpnState !== 'error' && !VPN_DETAIL_NOTICE_CODES.includes(vpnDetail)) return null;
  const key = `error.${vpnDetail}`;
  const text = t(key as MessageKey);
  return text === key ? vpnDetail : text;
}

function twoDigits(value: number): string {
  return String(value).padStart(2, '0');
}

export function formatConnectedDuration(seconds: number): string {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  return `${twoDigits(hours)}:${twoDigits(minutes)}:${twoDigits(whole % 60)}`;
}

export const CHART_WIDTH = 320;
export const CHART_HEIGHT = 84;
const CHART_POINTS = 36;
const CHART_TOP = 8;
const CHART_SPAN = 68;

export type RateChartPaths = { download: string | null; upload: string | null };

function pathOf(values: readonly number[], top: number): string {
  const step = CHART_WIDTH / (CHART_POINTS - 1);
  const first = CHART_WIDTH - (values.length - 1) * step;
  return values
    .map((value, index) => {
      const ratio = top > 0 ? Math.min(1, Math.max(0, value / top)) : 0;
      const x = first + index * step;
      const y = CHART_TOP + (1 - ratio) * CHART_SPAN;
      return `${index === 0 ? 'M' : 'L'} ${x.toFixed(2)} ${y.toFixed(2)}`;
    })
    .join(' ');
}

function finiteRate(value: number): number {
  return Number.isFinite(value) ? value : 0;
}

// The newest point always stands at the right edge; both lines share one scale.
export function buildRateChartPaths(samples: readonly TrafficSample[]): RateChartPaths {
  const window = samples.slice(-CHART_POINTS);
  if (window.length === 0) return { download: null, upload: null };
  const downloads = window.map((sample) => finiteRate(sample.downloadRateBytes));
  const uploads = window.map((sample) => finiteRate(sample.uploadRateBytes));
  const top = Math.max(1, ...downloads, ...uploads);
  return { download: pathOf(downloads, top), upload: pathOf(uploads, top) };
}

// Share of the pause window that has run out, 0 to 1.
export function pauseProgress(nowMs: number, pauseStartedAtMs: number | null, pauseUntilMs: number | null): number {
  if (
    pauseStartedAtMs === null ||
    pauseUntilMs === null ||
    !Number.isFinite(nowMs) ||
    !Number.isFinite(pauseStartedAtMs) ||
    !Number.isFinite(pauseUntilMs) ||
    pauseUntilMs <= pauseStartedAtMs
  ) {
    return 0;
  }
  return Math.min(1, Math.max(0, (nowMs - pauseStartedAtMs) / (pauseUntilMs - pauseStartedAtMs)));
}

export function pauseRingStart(progress: number): string {
  return `${(1 - progress) * 100}%`;
}

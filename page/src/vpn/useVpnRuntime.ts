import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { appBridge, type IpcInvokeResponse } from '../bridge/createAppBridge';
import { useDiscordPresenceFeed } from '../discord/useDiscordPresenceFeed';
import { formatIpcError } from '../i18n/formatIpcError';
import type { TranslateFn } from '../i18n/translate';
import type { NodeRecord } from '../nodes/buildNodeList';

export const VPN_STATES = ['disconnected', 'connecting', 'connected', 'error'] as const;
export type VpnState = (typeof VPN_STATES)[number];

export type PauseWindow = { startedAtMs: number; untilMs: number };
export type TrafficSnapshot = { uploadTotalBytes: number; downloadTotalBytes: number; ts: number };
export type TrafficSample = { uploadRateBytes: number; downloadRateBytes: number; ts: number };
export type SingboxDownloadProgress = { downloadedBytes: number; totalBytes: number };

export const TRAFFIC_SAMPLE_LIMIT = 36;
const TICK_MS = 1000;

export type UseVpnRuntimeOptions = {
  affiliateInviteUrl: string | null;
  isHomeView: boolean;
  isMountedRef: RefObject<boolean>;
  isRendererVisible: boolean;
  selectedModeKey: string;
  selectedNode: NodeRecord | null;
  selectedNodeId: string | null;
  t: TranslateFn;
};

type StatusRecord = Readonly<Record<string, unknown>>;

function asStatus(value: unknown): StatusRecord | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as StatusRecord;
  return VPN_STATES.includes(record.state as VpnState) ? record : null;
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function readCounter(value: unknown): number {
  const number = Number(value);
  return Number.isFinite(number) ? Math.max(0, number) : 0;
}

function emptySnapshot(now: number): TrafficSnapshot {
  return { uploadTotalBytes: 0, downloadTotalBytes: 0, ts: now };
}

// The page's view of the VPN: what the back end last reported, the user's start and toggle one
// at a time, the engine download, and the traffic rates while the home view is on screen.
export function useVpnRuntime({
  affiliateInviteUrl,
  isHomeView,
  isMountedRef,
  isRendererVisible,
  selectedModeKey,
  selectedNode,
  selectedNodeId,
  t,
}: UseVpnRuntimeOptions) {
  const [vpnState, setVpnState] = useState<VpnState>('disconnected');
  const [vpnDetail, setVpnDetail] = useState<string | null>(null);
  // Held here rather than in the home view, which is rebuilt at every visit: a notice the user
  // closed stays closed across views while its detail is still the current one.
  const [dismissedVpnDetail, setDismissedVpnDetail] = useState<string | null>(null);
  const [connectedAtMs, setConnectedAtMs] = useState<number | null>(null);
  const [connectedDurationSeconds, setConnectedDurationSeconds] = useState(0);
  const [pauseWindow, setPauseWindow] = useState<PauseWindow | null>(null);
  const [isVpnActionInFlight, setIsVpnActionInFlight] = useState(false);
  const [isSingboxDownloadDialogOpen, setIsSingboxDownloadDialogOpen] = useState(false);
  const [singboxDownloadProgress, setSingboxDownloadProgress] = useState<SingboxDownloadProgress | null>(null);
  const [trafficSnapshot, setTrafficSnapshot] = useState<TrafficSnapshot>(() => emptySnapshot(0));
  const [trafficSamples, setTrafficSamples] = useState<TrafficSample[]>([]);

  const connectedAtRef = useRef<number | null>(null);
  const pauseWindowRef = useRef<PauseWindow | null>(null);
  const actionRef = useRef(false);
  const previousSnapshotRef = useRef<TrafficSnapshot | null>(null);
  const trafficInFlightRef = useRef(false);
  const tRef = useRef(t);
  tRef.current = t;

  const applyVpnStatus = useCallback((value: unknown) => {
    const status = asStatus(value);
    if (!status) return;
    const state = status.state as VpnState;
    setVpnState(state);
    setVpnDetail(typeof status.detail === 'string' ? status.detail : null);

    let start: number | null = null;
    if (state === 'connected') {
      const reported = status.connectedAtMs;
      start = isFiniteNumber(reported) && reported > 0 ? reported : (connectedAtRef.current ?? Date.now());
    }
    connectedAtRef.current = start;
    setConnectedAtMs(start);

    const { pauseStartedAtMs: from, pauseUntilMs: until } = status;
    let pause: PauseWindow | null = null;
    if (isFiniteNumber(from) && isFiniteNumber(until) && from > 0 && until > from) {
      pause = { startedAtMs: from, untilMs: until };
    } else if (state === 'connecting') {
      // A reconnect after a pause keeps the ring of the pause it ends.
      pause = pauseWindowRef.current;
    }
    pauseWindowRef.current = pause;
    setPauseWindow(pause);
  }, []);

  const runAction = useCallback(
    async (invoke: () => Promise<IpcInvokeResponse>) => {
      if (actionRef.current) return false;
      actionRef.current = true;
      setIsVpnActionInFlight(true);
      try {
        const reply = await invoke();
        if (!isMountedRef.current) return false;
        if (reply.ok) {
          applyVpnStatus(reply.data);
          return true;
        }
        applyVpnStatus({ state: 'error', detail: formatIpcError(reply.error, { t: tRef.current }) });
        return false;
      } catch {
        if (isMountedRef.current) {
          applyVpnStatus({ state: 'error', detail: tRef.current('app.error.vpnActionFailed') });
        }
        return false;
      } finally {
        actionRef.current = false;
        if (isMountedRef.current) setIsVpnActionInFlight(false);
      }
    },
    [applyVpnStatus, isMountedRef],
  );

  const startVpnConnection = useCallback(
    (automatic = false) => runAction(() => appBridge().vpn.start({ automatic })),
    [runAction],
  );

  const toggleVpnConnection = useCallback(() => {
    void runAction(() => appBridge().vpn.toggle());
  }, [runAction]);

  const clearTraffic = useCallback(() => {
    previousSnapshotRef.current = null;
    setTrafficSnapshot(emptySnapshot(Date.now()));
    setTrafficSamples([]);
  }, []);

  // A detail that is no longer current: its next occurrence is news again.
  useEffect(() => {
    if (dismissedVpnDetail !== null && vpnDetail !== dismissedVpnDetail) setDismissedVpnDetail(null);
  }, [vpnDetail, dismissedVpnDetail]);

  const dismissVpnDetail = useCallback((detail: string | null) => setDismissedVpnDetail(detail), []);

  const resetVpnState = useCallback(() => {
    actionRef.current = false;
    connectedAtRef.current = null;
    pauseWindowRef.current = null;
    setVpnState('disconnected');
    setVpnDetail(null);
    setDismissedVpnDetail(null);
    setIsVpnActionInFlight(false);
    setConnectedAtMs(null);
    setConnectedDurationSeconds(0);
    setPauseWindow(null);
    clearTraffic();
  }, [clearTraffic]);

  // Subscribed again at every change of visibility, with a fresh read.
  useEffect(() => {
    let current = true;
    const unsubscribe = appBridge().vpn.onStatus((payload) => {
      if (current && isMountedRef.current) applyVpnStatus(payload);
    });
    appBridge()
      .vpn.getStatus()
      .then(
        (reply) => {
          if (current && isMountedRef.current && reply.ok) applyVpnStatus(reply.data);
        },
        () => {},
      );
    return () => {
      current = false;
      unsubscribe();
    };
  }, [applyVpnStatus, isMountedRef, isRendererVisible]);

  useEffect(() => {
    if (vpnState !== 'connected' || connectedAtMs === null) {
      setConnectedDurationSeconds(0);
      return undefined;
    }
    const update = () =>
      setConnectedDurationSeconds(Math.max(0, Math.floor((Date.now() - connectedAtMs) / 1000)));
    update();
    const timer = setInterval(update, TICK_MS);
    return () => clearInterval(timer);
  }, [vpnState, connectedAtMs]);

  useEffect(() => {
    let current = true;
    const applyDownload = (value: unknown) => {
      if (!current || !isMountedRef.current || typeof value !== 'object' || value === null) return;
      const status = value as StatusRecord;
      const downloading = status.isDownloading === true;
      setIsSingboxDownloadDialogOpen(downloading);
      setSingboxDownloadProgress(
        downloading
          ? { downloadedBytes: readCounter(status.downloadedBytes), totalBytes: readCounter(status.totalBytes) }
          : null,
      );
    };
    const unsubscribe = appBridge().singboxDownload.onStatus(applyDownload);
    appBridge()
      .singboxDownload.getStatus()
      .then(
        (reply) => {
          if (reply.ok) applyDownload(reply.data);
        },
        () => {},
      );
    return () => {
      current = false;
      unsubscribe();
    };
  }, [isMountedRef]);

  useEffect(() => {
    if (vpnState !== 'connected') {
      clearTraffic();
      return undefined;
    }
    if (!isHomeView || !isRendererVisible) {
      // The series goes on from the next reading after the home view is back.
      previousSnapshotRef.current = null;
      return undefined;
    }
    let current = true;
    const poll = () => {
      if (trafficInFlightRef.current) return;
      trafficInFlightRef.current = true;
      appBridge()
        .vpn.getTraffic()
        .then((reply) => {
          if (!current || !isMountedRef.current || !reply.ok) return;
          const data = (typeof reply.data === 'object' && reply.data !== null ? reply.data : {}) as StatusRecord;
          const ts = Number(data.ts);
          const snapshot: TrafficSnapshot = {
            uploadTotalBytes: readCounter(data.uploadTotalBytes),
            downloadTotalBytes: readCounter(data.downloadTotalBytes),
            ts: Number.isFinite(ts) && ts !== 0 ? ts : Date.now(),
          };
          const previous = previousSnapshotRef.current;
          previousSnapshotRef.current = snapshot;
          setTrafficSnapshot(snapshot);
          if (!previous || snapshot.ts <= previous.ts) return;
          // Never less than a second, so two close readings cannot make a spike.
          const elapsed = Math.max((snapshot.ts - previous.ts) / 1000, 1);
          const sample: TrafficSample = {
            uploadRateBytes: Math.max(0, (snapshot.uploadTotalBytes - previous.uploadTotalBytes) / elapsed),
            downloadRateBytes: Math.max(0, (snapshot.downloadTotalBytes - previous.downloadTotalBytes) / elapsed),
            ts: snapshot.ts,
          };
          setTrafficSamples((samples) => [...samples, sample].slice(-TRAFFIC_SAMPLE_LIMIT));
        })
        .catch(() => {
          // The next tick tries again.
        })
        .finally(() => {
          trafficInFlightRef.current = false;
        });
    };
    poll();
    const timer = setInterval(poll, TICK_MS);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [vpnState, isHomeView, isRendererVisible, isMountedRef, clearTraffic]);

  useDiscordPresenceFeed({
    vpnState,
    selectedModeKey,
    selectedNode,
    selectedNodeId,
    connectedAtMs,
    affiliateInviteUrl,
    t,
  });

  return {
    vpnState,
    vpnDetail,
    dismissedVpnDetail,
    dismissVpnDetail,
    connectedDurationSeconds,
    pauseStartedAtMs: pauseWindow?.startedAtMs ?? null,
    pauseUntilMs: pauseWindow?.untilMs ?? null,
    isVpnActionInFlight,
    isSingboxDownloadDialogOpen,
    singboxDownloadProgress,
    trafficSnapshot,
    trafficSamples,
    startVpnConnection,
    toggleVpnConnection,
    resetVpnState,
  };
}

export type VpnRuntime = ReturnType<typeof useVpnRuntime>;

import type { AuthenticatedSessionPackages } from '../session/normalizeSession';
import type { ByteSize, VpnDialogs } from '../notices/NoticeLayer';

// Stand-ins for the selection, VPN state and latency containers until those land: they accept
// the session's packages and report nothing. AppViews wires the real ones in their place.

export type PendingSelection = {
  applyAuthenticatedSelectionState: (
    packages: AuthenticatedSessionPackages,
    options: { isConnected: boolean },
  ) => Promise<boolean>;
  flushPendingAuthenticatedSelectionState: () => Promise<boolean>;
  resetSelectionState: () => void;
};

export type PendingVpnRuntime = VpnDialogs & {
  vpnState: 'disconnected' | 'connecting' | 'connected' | 'disconnecting';
  startVpnConnection: (options: { automatic: boolean }) => Promise<void>;
  resetVpnState: () => void;
};

export type PendingLatencyTest = { invalidate: () => void; resetLatencyState: () => void };

const SELECTION: PendingSelection = {
  applyAuthenticatedSelectionState: async () => false,
  flushPendingAuthenticatedSelectionState: async () => false,
  resetSelectionState: () => {},
};

const VPN: PendingVpnRuntime = {
  vpnState: 'disconnected',
  startVpnConnection: async () => {},
  resetVpnState: () => {},
  isSingboxDownloadDialogOpen: false,
  singboxDownloadProgress: null,
};

const LATENCY: PendingLatencyTest = { invalidate: () => {}, resetLatencyState: () => {} };

export function usePendingSelectionState(): PendingSelection {
  return SELECTION;
}

export function usePendingVpnRuntime(_options: {
  affiliateInviteUrl: string | null;
  isHomeView: boolean;
}): PendingVpnRuntime {
  return VPN;
}

export function usePendingNodeLatencyTest(): PendingLatencyTest {
  return LATENCY;
}

// The download dialog is never open here, so sizes are never shown.
export function pendingFormatBytes(bytes: number): ByteSize {
  return { value: String(bytes), unit: 'B' };
}
